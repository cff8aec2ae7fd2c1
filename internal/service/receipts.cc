#include "internal/service/receipts.h"

#include <algorithm>
#include <utility>

#include "pkg/sys/thread.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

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
  std::string id = smpp::CanonicalMessageID(message_id);
  if (id.empty()) return;
  Job job;
  job.number = number;
  job.message_id = std::move(id);
  job.at_ms = WallMillis();
  Queue(std::move(job));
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
  {
    std::lock_guard l(mu_);
    if (ready_.size() + later_.size() < options_.max_queued) {
      ready_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  if (job.is_receipt) Unmatched();
}

void ReceiptTracker::Work(std::stop_token st) {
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
    Job job = std::move(ready_.front());
    ready_.pop_front();
    l.unlock();
    Run(std::move(job));
    l.lock();
  }
}

void ReceiptTracker::Run(Job job) {
  if (!job.is_receipt) {
    // A record that could not be written leaves its receipt unmatched;
    // the send itself has long been answered.
    store_->Record(job.message_id, job.number, job.at_ms);
    return;
  }
  if (Match(job)) return;
  if (job.tries >= options_.retries.size()) {
    Unmatched();
    return;
  }
  const Clock::time_point due = Clock::now() + options_.retries[job.tries];
  ++job.tries;
  {
    std::lock_guard l(mu_);
    later_.emplace(due, std::move(job));
  }
  cv_.notify_one();
}

bool ReceiptTracker::Match(const Job& job) {
  const std::string_view state = smpp::ReceiptStateName(job.state);
  for (const std::string& id : smpp::ReceiptIDCandidates(job.message_id)) {
    errors::Result<repository::Settled> s = store_->Settle(id, state);
    if (!s.ok()) return false;  // the store failed: try again later
    using Outcome = repository::Settled::Outcome;
    if (s->outcome == Outcome::kNotFound) continue;
    if (s->outcome == Outcome::kRepeated) return true;
    const int64_t took_ms = std::max<int64_t>(job.at_ms - s->sent_ms, 0);
    loggers_.InfoLogger->Info("Delivery receipt for " + s->number + ": " +
                              std::string(state) + " after " +
                              std::to_string(took_ms / 1000) + " s");
    if (metrics::Counter* c = by_state_[static_cast<size_t>(job.state)]) {
      c->Inc();
    }
    if (delivery_) delivery_->Observe(static_cast<double>(took_ms) / 1000.0);
    return true;
  }
  return false;
}

void ReceiptTracker::Unmatched() {
  if (unmatched_) unmatched_->Inc();
}

}  // namespace service
