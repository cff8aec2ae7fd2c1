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
// that a receipt sent again is known as a repeat.
//
// A message in several parts has one record per part, each under its
// part's id, whose value also names the message's group (its first part's
// canonical id, written with its length so that it may hold any byte) and
// its number of parts: "<sent>:<parts>:<length>:<group> <number>". The
// group's own record is a hash, one field per part settled (the part's
// canonical id) holding the part's state, under
//   0xFF "receiptparts" "{" <2 bytes> "}" <group>
// (the first part's slot); it is made by the first part settled and lives
// for the receipt window from then. Settling a part is two atomic steps,
// each on one key so that a cluster takes them: its record (Settle, as for
// a message in one part), then its field in the group (SettleParts), which
// alone tells whether this part was the message's last. The second step
// may be run again for a part whose record is settled already (its first
// run failed): it adds nothing twice, so a message is complete only once.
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
  // kSettled, kRepeated: the message's number of parts, and for more than
  // one the name of its group.
  int64_t parts = 1;
  std::string group;
};

// What settling a part in its message's group found.
struct GroupSettled {
  enum class Outcome {
    kOpen,      // the part is in; other parts are still awaited
    kComplete,  // the part was the message's last one settled
    kRepeated,  // the part was in before: nothing changed
  };
  Outcome outcome = Outcome::kOpen;
  // kComplete: every part's state, in no particular order.
  std::vector<std::string> states;
};

class ReceiptRepository {
 public:
  // window: the record's lifetime, at least one second.
  ReceiptRepository(std::shared_ptr<redis::Client> client,
                    std::chrono::seconds window);

  // A record to write: the message's canonical id, its number and when it
  // was sent; for a part of a message in several, their number and the
  // message's group (its first part's canonical id).
  struct Sent {
    std::string message_id;
    std::string number;
    int64_t sent_ms = 0;
    int64_t parts = 1;
    std::string group;  // with parts > 1
  };

  // A receipt to settle: the canonical id it names and its state.
  struct Receipt {
    std::string message_id;
    std::string state;
  };

  // For each receipt, in one atomic step: finds the record of its id and,
  // unless it is settled already, marks it settled with the state. One
  // result per receipt, in order: what was found, or the client's error or
  // "redis: unexpected script reply <reply>". All in one write when the
  // store is one server, one at a time on a cluster.
  std::vector<errors::Result<Settled>> Settle(
      const std::vector<Receipt>& receipts);

  // What RecordAndSettle did: how many records failed (the client's
  // errors) and one result per receipt (as Settle gives them).
  struct Written {
    size_t failed = 0;
    std::vector<errors::Result<Settled>> settled;
  };

  // Writes each record, replacing any earlier one (an id that the SMSC
  // used again), with the full window as its lifetime: "set" <key>
  // "<sent> <number>" "ex" <window> each; the record of a message's first
  // part of several comes after a "del" of the group's key, which an id
  // used again may have left. A record that fails leaves whatever was
  // there. Then Settle's commands for receipts. All in one write when the
  // store is one server (so a receipt after its record in the same write
  // finds it), one at a time in that order on a cluster, whose keys live on
  // many nodes.
  Written RecordAndSettle(const std::vector<Sent>& records,
                          const std::vector<Receipt>& receipts);

  // A part whose record a receipt settled (or found settled), to add to
  // its message's group: the group, the part's canonical id, its state and
  // the message's number of parts.
  struct Part {
    std::string group;
    std::string message_id;
    std::string state;
    int64_t parts = 0;
  };

  // For each part, in one atomic step: adds it with its state to its
  // group unless it is there already, and tells whether the group now
  // holds every part. The first part in gives the group the window as its
  // lifetime. One result per part, in order, as Settle's.
  std::vector<errors::Result<GroupSettled>> SettleParts(
      const std::vector<Part>& parts);

 private:
  // The replies to cmds: in one write on one server, one at a time on a
  // cluster.
  std::vector<redis::Reply> ExchangeEach(
      const std::vector<redis::Command>& cmds) const;

  const std::shared_ptr<redis::Client> client_;
  const std::string window_;  // seconds, as "ex" takes it
  const bool one_node_;       // not a cluster: records go in one write
  const redis::Script settle_script_;
  const redis::Script parts_script_;
};

}  // namespace repository

#endif  // LARKSPUR_INTERNAL_REPOSITORY_RECEIPTS_H_
