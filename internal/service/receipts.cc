#include "internal/service/receipts.h"

#include <algorithm>
#include <utility>

#include "pkg/sys/thread.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// The records and receipts one write to the store carries: up to kBatch
// from the queue's front, and when the queue is longer than kBatch for
// every worker, an equal share of it for each, up to kMaxBatch. A write of
// a few hundred commands costs the store little more than one of a few
// (its cost is mostly the round trip), so a tracker that fell behind
// catches up in fewer, bigger writes.
constexpr size_t kBatch = 64;
constexpr size_t kMaxBatch = 1024;

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// From half a second to a day: receipts come within seconds on a healthy
// route, and within the validity period (hours) on a slow one.
std::vector<double> DeliveryBuckets() {
  return {0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600, 21600, 86400};
}

// How bad each state is for a message in parts (the enum's order): the
// message takes its worst part's state.
constexpr int kBadness[] = {
    0,  // delivered
    3,  // expired
    4,  // deleted
    5,  // undeliverable
    1,  // accepted
    2,  // unknown
    6,  // rejected
};
static_assert(std::size(kBadness) == std::size(smpp::kReceiptStates));

// The worst of the states named (as ReceiptStateName writes them); a name
// it does not know counts as unknown.
smpp::ReceiptState Worst(const std::vector<std::string>& names) {
  smpp::ReceiptState worst = smpp::ReceiptState::kDelivered;
  for (const std::string& name : names) {
    smpp::ReceiptState state = smpp::ReceiptState::kUnknown;
    for (smpp::ReceiptState s : smpp::kReceiptStates) {
      if (smpp::ReceiptStateName(s) == name) state = s;
    }
    if (kBadness[static_cast<size_t>(state)] >
        kBadness[static_cast<size_t>(worst)]) {
      worst = state;
    }
  }
  return worst;
}

}  // namespace

ReceiptTracker::ReceiptTracker(
    std::shared_ptr<repository::ReceiptRepository> store,
    logger::Loggers loggers, metrics::Instruments instruments,
    ReceiptOptions options)
    : store_(std::move(store)),
      loggers_(std::move(loggers)),
      options_(std::move(options)) {
  if (metrics::Registry* r = instruments.registry()) {
    auto& states = r->NewCounterFamily(
        "larkspur_sms_receipts_total",
        "Delivery receipts matched with a sent message, by the message's "
        "final state.",
        {"state"});
    for (smpp::ReceiptState s : smpp::kReceiptStates) {
      by_state_[static_cast<size_t>(s)] =
          &states.Child({smpp::ReceiptStateName(s)});
    }
    unmatched_ = &r->NewCounter(
        "larkspur_sms_receipts_unmatched_total",
        "Delivery receipts that could not be read or matched no sent "
        "message within the receipt window.");
    delivery_ = &r->NewHistogram(
        "larkspur_sms_delivery_seconds",
        "Time from a message's send to its matched delivery receipt.",
        DeliveryBuckets());
  }
  for (int i = 0; i < std::max(options_.workers, 1); ++i) {
    workers_.push_back(sys::SpawnWithSignalsBlocked(
        "sms-receipts", [this](std::stop_token st) { Work(st); }));
  }
}

ReceiptTracker::~ReceiptTracker() {
  for (std::jthread& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins
}

void ReceiptTracker::Sent(const std::string& number,
                          const std::string& message_id) {
  Sent(number, std::vector<std::string>{message_id});
}

void ReceiptTracker::Sent(const std::string& number,
                          const std::vector<std::string>& message_ids) {
  // Canonical, and each once: a group waits for as many parts as it has
  // records.
  std::vector<std::string> ids;
  for (const std::string& given : message_ids) {
    std::string id = smpp::CanonicalMessageID(given);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) return;
  const int64_t at_ms = WallMillis();
  const std::string group = ids.size() > 1 ? ids.front() : "";
  for (std::string& id : ids) {
    Job job;
    job.number = number;
    job.message_id = std::move(id);
    job.at_ms = at_ms;
    job.parts = static_cast<int64_t>(ids.size());
    job.group = group;
    Queue(std::move(job));
  }
}

void ReceiptTracker::OnPDU(const smpp::PDU& p) {
  if (!smpp::IsReceipt(p)) return;
  errors::Result<smpp::Receipt> r = smpp::ReadReceipt(p);
  if (!r.ok()) {
    Unmatched();
    return;
  }
  Job job;
  job.is_receipt = true;
  job.message_id = std::move(r->message_id);
  job.state = r->state;
  job.at_ms = WallMillis();
  Queue(std::move(job));
}

smpp::UnsolicitedHandler ReceiptTracker::Handler(
    std::shared_ptr<ReceiptTracker> t) {
  return [t = std::move(t)](const smpp::PDU& p) { t->OnPDU(p); };
}

void ReceiptTracker::Queue(Job job) {
  // Only the first job in an empty queue wakes a worker: the one it wakes
  // takes whatever has come meanwhile, and wakes another if it leaves some
  // behind, so the sending and reading threads rarely pay for a wake.
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (ready_.size() >= options_.max_queued) {
      if (job.is_receipt) Unmatched();
      return;
    }
    wake = ready_.empty();
    ready_.push_back(std::move(job));
  }
  if (wake) cv_.notify_one();
}

void ReceiptTracker::Work(std::stop_token st) {
  const size_t workers = static_cast<size_t>(std::max(options_.workers, 1));
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    const Clock::time_point now = Clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      ready_.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    if (ready_.empty()) {
      if (later_.empty()) {
        cv_.wait(l, st, [this] { return !ready_.empty() || !later_.empty(); });
      } else {
        // A copy: another worker may take the entry while this one waits.
        const Clock::time_point due = later_.begin()->first;
        cv_.wait_until(l, st, due, [this] { return !ready_.empty(); });
      }
      continue;
    }
    // A batch from the front: its records go to the store in one write
    // with its receipts after them, so a receipt queued just after its
    // record finds it.
    const size_t batch = std::clamp(ready_.size() / workers, kBatch, kMaxBatch);
    std::vector<repository::ReceiptRepository::Sent> records;
    std::vector<Job> receipts;
    while (!ready_.empty() && records.size() + receipts.size() < batch) {
      Job& j = ready_.front();
      if (j.is_receipt) {
        receipts.push_back(std::move(j));
      } else {
        records.push_back({std::move(j.message_id), std::move(j.number),
                           j.at_ms, j.parts, std::move(j.group)});
      }
      ready_.pop_front();
    }
    const bool more = !ready_.empty();
    l.unlock();
    if (more) cv_.notify_one();
    Settle(records, std::move(receipts));
    l.lock();
  }
}

void ReceiptTracker::Settle(
    const std::vector<repository::ReceiptRepository::Sent>& records,
    std::vector<Job> jobs) {
  using Outcome = repository::Settled::Outcome;
  std::vector<std::vector<std::string>> candidates;
  candidates.reserve(jobs.size());
  for (const Job& job : jobs) {
    candidates.push_back(smpp::ReceiptIDCandidates(job.message_id));
  }
  // Whether each receipt is done with: matched, repeated, or (the store
  // failed) due for another try.
  std::vector<bool> done(jobs.size(), false);
  std::vector<bool> failed(jobs.size(), false);
  // The receipts of parts of several whose record was found, for their
  // groups: which receipt, the part, and what its record held.
  std::vector<size_t> part_of;
  std::vector<repository::ReceiptRepository::Part> parts;
  std::vector<repository::Settled> part_records;
  // The k-th candidate id of every receipt still open, in one write; the
  // first write carries the records before them. A record that could not
  // be written leaves its receipt unmatched; the send itself has long been
  // answered.
  for (size_t k = 0;; ++k) {
    std::vector<repository::ReceiptRepository::Receipt> ask;
    std::vector<size_t> whose;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (done[i] || failed[i] || candidates[i].size() <= k) continue;
      ask.push_back({candidates[i][k],
                     std::string(smpp::ReceiptStateName(jobs[i].state))});
      whose.push_back(i);
    }
    if (ask.empty() && (k > 0 || records.empty())) break;
    std::vector<errors::Result<repository::Settled>> found =
        k == 0 ? store_->RecordAndSettle(records, ask).settled
               : store_->Settle(ask);
    for (size_t n = 0; n < whose.size(); ++n) {
      const size_t i = whose[n];
      if (!found[n].ok()) {
        failed[i] = true;
      } else if (found[n]->outcome != Outcome::kNotFound) {
        done[i] = true;
        if (found[n]->parts > 1) {
          // Settled now or before: the group step adds a part once, and
          // runs again for a receipt whose first run of it failed.
          part_of.push_back(i);
          parts.push_back({found[n]->group, candidates[i][k],
                           std::string(smpp::ReceiptStateName(jobs[i].state)),
                           found[n]->parts});
          part_records.push_back(std::move(*found[n]));
        } else if (found[n]->outcome == Outcome::kSettled) {
          Matched(jobs[i], *found[n], jobs[i].state);
        }
      }
    }
  }
  if (!parts.empty()) {
    std::vector<errors::Result<repository::GroupSettled>> grouped =
        store_->SettleParts(parts);
    for (size_t n = 0; n < part_of.size(); ++n) {
      const size_t i = part_of[n];
      if (!grouped[n].ok()) {
        done[i] = false;
        failed[i] = true;
      } else if (grouped[n]->outcome ==
                 repository::GroupSettled::Outcome::kComplete) {
        Matched(jobs[i], part_records[n], Worst(grouped[n]->states));
      }
    }
  }
  std::vector<Job> again;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (done[i]) continue;
    if (jobs[i].tries >= options_.retries.size()) {
      Unmatched();
      continue;
    }
    again.push_back(std::move(jobs[i]));
  }
  if (again.empty()) return;
  // Receipts awaiting a try are held apart from the work waiting its
  // turn, so that they never take a record's place: a record dropped for
  // them would leave its own receipt to wait in turn, and a tracker behind
  // its sends would then drop records for good.
  size_t refused = 0;
  {
    std::lock_guard l(mu_);
    for (Job& job : again) {
      if (later_.size() >= options_.max_queued) {
        ++refused;
        continue;
      }
      const Clock::time_point due = Clock::now() + options_.retries[job.tries];
      ++job.tries;
      later_.emplace(due, std::move(job));
    }
  }
  cv_.notify_one();
  for (size_t i = 0; i < refused; ++i) Unmatched();
}

void ReceiptTracker::Matched(const Job& job, const repository::Settled& s,
                             smpp::ReceiptState state) {
  const int64_t took_ms = std::max<int64_t>(job.at_ms - s.sent_ms, 0);
  loggers_.InfoLogger->Info("Delivery receipt for " + s.number + ": " +
                            std::string(smpp::ReceiptStateName(state)) +
                            " after " + std::to_string(took_ms / 1000) + " s");
  if (metrics::Counter* c = by_state_[static_cast<size_t>(state)]) {
    c->Inc();
  }
  if (delivery_) delivery_->Observe(static_cast<double>(took_ms) / 1000.0);
}

void ReceiptTracker::Unmatched() {
  if (unmatched_) unmatched_->Inc();
}

}  // namespace service
