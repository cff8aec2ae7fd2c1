// ReceiptRepository: the record of each sent message that awaits its
// delivery receipt, in Redis.
//
// One record per message id (in its canonical form, see
// smpp::CanonicalMessageID): a hash with the number the message went to,
// the time it was sent (milliseconds of the sender's wall clock) and, once
// a receipt has settled it, that receipt's state. Its key begins with the
// byte 0xFF like the limits' records (see AttemptsKey), so that no phone
// number's code key can be a record key, then "receipt", a hash tag of the
// id's own slot, and the id:
//   0xFF "receipt" "{" <2 bytes> "}" <id>
// The record lives for the receipt window from its write; any instance
// sharing the store can settle it, and a settled record stays until then so
// that a receipt sent again is known as a repeat. A message in several
// parts would have one record per part, each under its part's id.
//
// The repository borrows the process's Redis client and keeps no state;
// any number of threads may call it at once.
#ifndef LARKSPUR_INTERNAL_REPOSITORY_RECEIPTS_H_
#define LARKSPUR_INTERNAL_REPOSITORY_RECEIPTS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/repository/larkspur-repository.h"
#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"
#include "pkg/redis/script.h"

namespace repository {

// What settling a record found.
struct Settled {
  enum class Outcome {
    kSettled,   // the record was waiting: it now holds the state
    kRepeated,  // the record was settled before: nothing changed
    kNotFound,  // no record (never written, not yet written, or expired)
  };
  Outcome outcome = Outcome::kNotFound;
  std::string number;   // kSettled, kRepeated: the message's number
  int64_t sent_ms = 0;  // kSettled, kRepeated: when it was sent
};

class ReceiptRepository {
 public:
  // window: the record's lifetime, at least one second.
  ReceiptRepository(std::shared_ptr<redis::Client> client,
                    std::chrono::seconds window);

  // Writes the record of message_id, replacing any earlier one (an id that
  // the SMSC used again), with the full window as its lifetime. One script
  // run; fails with the client's error, leaving whatever was there.
  errors::Error Record(std::string_view message_id, std::string_view number,
                       int64_t sent_ms);

  // In one atomic step: finds the record of message_id and, unless it is
  // settled already, marks it settled with state. Fails with the client's
  // error or "redis: unexpected script reply <reply>".
  errors::Result<Settled> Settle(std::string_view message_id,
                                 std::string_view state);

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::string window_;  // seconds, as the script takes it
  const redis::Script record_script_;
  const redis::Script settle_script_;
};

}  // namespace repository

#endif  // LARKSPUR_INTERNAL_REPOSITORY_RECEIPTS_H_
