// ReceiptTracker: matches the SMSC's delivery receipts with the messages
// sent, logs each match and counts what became of the messages.
//
// Two kinds of work reach it, and neither waits for the store: Sent, on the
// request thread once the SMSC has answered a submit_sm with its message
// id, queues the message's record; OnPDU, on an SMPP session's reader or
// dispatcher thread for every PDU that answered no request, reads a
// delivery receipt (smpp::ReadReceipt) and queues it. Worker threads of
// the tracker's own write the records and settle the receipts in the store
// (repository::ReceiptRepository), records before receipts in one write,
// 64 or more to a write as the queue grows, so a receipt is matched on
// whichever instance sharing the store it reaches. A receipt whose record is
// not found is tried again after each pause of ReceiptOptions::retries (its
// record may still be on its way: an SMSC can settle a message before its
// sender has written the record) and then counted unmatched; so is a receipt
// that cannot be read. A repeated receipt finds its record settled and counts
// nothing. A match writes the info log line
//   Delivery receipt for NUMBER: STATE after N s
// (N whole seconds from the send, on the wall clocks of the two instances).
//
// A message sent in several parts has a record per part, and a receipt per
// part, each matched and settled once as a message in one part is; the
// parts are grouped in the store (see repository::ReceiptRepository), so
// the message is logged and counted once, by whichever instance settles
// its last part, with its parts' worst state, in the order
//   delivered < accepted < unknown < expired < deleted < undeliverable
//     < rejected
// (delivered only when every part is: a code in a lost part is lost; a
// part refused outright is worse than one that timed out), and N from the
// send to that last part's receipt. A message with a part whose receipt
// never matches is never logged nor counted (that receipt is counted
// unmatched).
//
// With instruments the tracker registers larkspur_sms_receipts_total{state},
// larkspur_sms_receipts_unmatched_total and the histogram
// larkspur_sms_delivery_seconds; without, it counts nothing.
//
// Thread safety: every method may be called from any thread. The tracker
// owns its workers; destroying it stops them and drops the queued work.
#ifndef LARKSPUR_INTERNAL_SERVICE_RECEIPTS_H_
#define LARKSPUR_INTERNAL_SERVICE_RECEIPTS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/receipt.h"
#include "internal/infrastructure/session.h"
#include "internal/repository/receipts.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/metrics/metrics.h"

namespace service {

struct ReceiptOptions {
  // The pauses before each further try of a receipt whose record was not
  // found (or when the store failed).
  std::vector<std::chrono::milliseconds> retries = {
      std::chrono::milliseconds(250), std::chrono::seconds(1),
      std::chrono::seconds(2)};
  // Work waiting its turn beyond this is dropped: a record (its receipt
  // will be unmatched) or a receipt (counted unmatched at once). Receipts
  // waiting for a further try are held apart, up to as many again; one
  // beyond that is counted unmatched in place of its next try. A receipt
  // awaiting its try never takes a record's place.
  size_t max_queued = 100000;
  // Worker threads. Each takes a batch from the queue's front (a share of
  // the queue when it is long) and writes its records and receipts in
  // one round trip.
  int workers = 2;
};

class ReceiptTracker {
 public:
  ReceiptTracker(std::shared_ptr<repository::ReceiptRepository> store,
                 logger::Loggers loggers, metrics::Instruments instruments,
                 ReceiptOptions options = ReceiptOptions());
  ReceiptTracker(const ReceiptTracker&) = delete;
  ReceiptTracker& operator=(const ReceiptTracker&) = delete;
  ~ReceiptTracker();

  // Queues the record of the message that the SMSC accepted as message_id
  // for number, sent now. An empty id is ignored.
  void Sent(const std::string& number, const std::string& message_id);
  // Queues the records of the parts of one message, sent now, that the
  // SMSC accepted as message_ids (in the parts' order); empty ids are
  // ignored, and a message with one id left is recorded as above.
  void Sent(const std::string& number,
            const std::vector<std::string>& message_ids);

  // Queues the receipt in p when p is one (smpp::IsReceipt); ignores any
  // other PDU. Never blocks on the store.
  void OnPDU(const smpp::PDU& p);

  // OnPDU as an SMPP session's handler; it holds the tracker.
  static smpp::UnsolicitedHandler Handler(std::shared_ptr<ReceiptTracker> t);

 private:
  struct Job {
    bool is_receipt = false;
    std::string number;      // record
    std::string message_id;  // record: canonical; receipt: as given
    smpp::ReceiptState state = smpp::ReceiptState::kUnknown;
    int64_t at_ms = 0;  // record: sent; receipt: received
    size_t tries = 0;   // receipt: tries made
    // record of a message in several parts: their number and its group
    int64_t parts = 1;
    std::string group;
  };

  void Queue(Job job);
  void Work(std::stop_token st);
  // Writes records and settles receipts in one write (one more for each
  // further candidate id), then the parts of several among them in their
  // groups in another, and queues the next try of those not found (or
  // whose store failed), or counts them unmatched.
  void Settle(const std::vector<repository::ReceiptRepository::Sent>& records,
              std::vector<Job> jobs);
  // Logs and counts a message whose receipt (the last of its parts')
  // settled its record, as state.
  void Matched(const Job& job, const repository::Settled& s,
               smpp::ReceiptState state);
  void Unmatched();

  const std::shared_ptr<repository::ReceiptRepository> store_;
  const logger::Loggers loggers_;
  const ReceiptOptions options_;

  metrics::Counter* by_state_[std::size(smpp::kReceiptStates)] = {};
  metrics::Counter* unmatched_ = nullptr;
  metrics::Histogram* delivery_ = nullptr;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> ready_;  // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, Job>
      later_;  // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace service

#endif  // LARKSPUR_INTERNAL_SERVICE_RECEIPTS_H_
