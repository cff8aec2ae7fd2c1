// ReceiptRepository: the record of each sent message that awaits its
// delivery receipt, in Redis.
//
// One record per message id (in its canonical form, see
// smpp::CanonicalMessageID): a string holding the time the message was
// sent (milliseconds of the sender's wall clock) and the number it went
// to, "<sent> <number>", and once a receipt has settled it the same after
// a "=". Its key begins with the byte 0xFF like the limits' records (see
// AttemptsKey), so that no phone number's code key can be a record key,
// then "receipt", a hash tag of the id's own slot, and the id:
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
#include <vector>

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

  // A record to write: the message's canonical id, its number and when it
  // was sent.
  struct Sent {
    std::string message_id;
    std::string number;
    int64_t sent_ms = 0;
  };

  // Writes each record, replacing any earlier one (an id that the SMSC
  // used again), with the full window as its lifetime: "set" <key>
  // "<sent> <number>" "ex" <window> each, all in one write when the store
  // is one server (or one primary behind sentinels), one at a time on a
  // cluster, whose keys live on many nodes. Returns how many failed (the
  // client's errors), leaving whatever was there.
  size_t Record(const std::vector<Sent>& records);

  // A receipt to settle: the canonical id it names and its state.
  struct Receipt {
    std::string message_id;
    std::string state;
  };

  // For each receipt, in one atomic step: finds the record of its id and,
  // unless it is settled already, marks it settled with the state. One
  // result per receipt, in order: what was found, or the client's error or
  // "redis: unexpected script reply <reply>". All in one write when the
  // store is one server, one at a time on a cluster (as Record).
  std::vector<errors::Result<Settled>> Settle(
      const std::vector<Receipt>& receipts);

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::string window_;  // seconds, as "ex" takes it
  const bool one_node_;       // not a cluster: records go in one write
  const redis::Script settle_script_;
};

}  // namespace repository

#endif  // LARKSPUR_INTERNAL_REPOSITORY_RECEIPTS_H_
