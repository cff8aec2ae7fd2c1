#include "internal/infrastructure/pacer.h"

#include <algorithm>
#include <utility>

namespace smpp {
namespace {

const char kNotConnected[] = "not connected";
const char kQueueFull[] = "smpp: send queue full";

// Answers to sends admitted before a halving arrive for about a round trip
// after it; they must not halve the rate again.
constexpr auto kThrottleEcho = std::chrono::seconds(1);
// After the hold, the rate climbs back by this share of max_rate a second.
constexpr double kClimbPerSecond = 0.1;
// Floating-point slack when a token has just been earned.
constexpr double kTokenSlack = 1e-9;

}  // namespace

Pacer::Pacer(PacerOptions options, size_t binds,
             std::function<bool(size_t)> bound)
    : options_(options),
      rate_cap_(std::max(0.0, options.max_rate)),
      window_(std::max<int64_t>(0, options.window)),
      bound_(std::move(bound)),
      in_flight_(std::max<size_t>(1, binds), 0),
      admitted_(in_flight_.size(), 0),
      tokens_(rate_cap_),  // a full second's worth at start
      refilled_(Clock::now()) {}

double Pacer::RateAt(Clock::time_point now) const {
  if (halved_rate_ <= 0) return rate_cap_;
  const auto since = now - halved_at_;
  if (since < options_.throttle_hold) return halved_rate_;
  const double climbing =
      std::chrono::duration<double>(since - options_.throttle_hold).count();
  return std::min(rate_cap_,
                  halved_rate_ + rate_cap_ * kClimbPerSecond * climbing);
}

void Pacer::Refill(Clock::time_point now) {
  const double rate = RateAt(now);
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  // The bucket holds at most one second's worth at the rate now.
  tokens_ = std::min(std::max(rate, 1.0), tokens_ + rate * elapsed);
  refilled_ = now;
}

long Pacer::PickBind(bool* any_bound) {
  const size_t n = in_flight_.size();
  *any_bound = false;
  long best = -1;
  int64_t best_free = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_ + k) % n;
    if (!bound_(i)) continue;
    *any_bound = true;
    // Without a window every bind has room without end: all are equal.
    const int64_t free = window_ > 0 ? window_ - in_flight_[i] : INT64_MAX;
    if (free <= 0) continue;
    // The most free places; between equals, the bind that was given the
    // fewest sends, so that binds share the rate evenly (an SMSC that caps
    // each bind would throttle one that was given more than its share).
    const size_t b = static_cast<size_t>(best);
    if (best < 0 || free > best_free ||
        (free == best_free && admitted_[i] < admitted_[b])) {
      best = static_cast<long>(i);
      best_free = free;
    }
  }
  if (best >= 0) next_ = (static_cast<size_t>(best) + 1) % n;
  return best;
}

void Pacer::Leave(std::list<Waiter>::iterator me) {
  const bool was_head = me == queue_.begin();
  queue_.erase(me);
  if (was_head && !queue_.empty()) queue_.front().cv.notify_one();
}

errors::Result<size_t> Pacer::Acquire(bool* queue_full) {
  std::unique_lock l(mu_);
  if (!Paces()) {
    // Nothing caps: the least busy bound bind, or (none bound) the next
    // one, whose session then answers "not connected" itself.
    bool any = false;
    long b = PickBind(&any);
    size_t bind = b >= 0 ? static_cast<size_t>(b) : next_;
    ++in_flight_[bind];
    ++admitted_[bind];
    return bind;
  }
  const Clock::time_point deadline = Clock::now() + options_.max_wait;
  auto me = queue_.emplace(queue_.end());
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (me != queue_.begin()) {
      // Behind others: only the head is admitted, so wait to become it.
      if (now >= deadline) break;
      me->cv.wait_until(l, deadline);
      continue;
    }
    bool any = false;
    const long bind = PickBind(&any);
    if (!any) {
      Leave(me);
      return errors::Error::New(kNotConnected);
    }
    bool token = true;
    Clock::time_point token_at = now;
    if (rate_cap_ > 0) {
      Refill(now);
      if (tokens_ < 1 - kTokenSlack) {
        token = false;
        token_at =
            now +
            std::chrono::ceil<Clock::duration>(
                std::chrono::duration<double>((1 - tokens_) / RateAt(now)));
      }
    }
    if (bind >= 0 && token) {
      if (rate_cap_ > 0) tokens_ = std::max(0.0, tokens_ - 1);
      ++in_flight_[static_cast<size_t>(bind)];
      ++admitted_[static_cast<size_t>(bind)];
      Leave(me);
      return static_cast<size_t>(bind);
    }
    if (now >= deadline) break;
    // Woken by a Release (a place), the next token, a change of the binds'
    // state (looked at again every bound_poll), or the deadline.
    Clock::time_point wake = deadline;
    if (!token) wake = std::min(wake, token_at);
    if (bind < 0) wake = std::min(wake, now + options_.bound_poll);
    me->cv.wait_until(l, wake);
  }
  Leave(me);
  if (queue_full) *queue_full = true;
  return errors::Error::New(kQueueFull);
}

void Pacer::Release(size_t bind) {
  std::lock_guard l(mu_);
  if (bind < in_flight_.size() && in_flight_[bind] > 0) --in_flight_[bind];
  if (!queue_.empty()) queue_.front().cv.notify_one();
}

void Pacer::Throttled() {
  std::lock_guard l(mu_);
  if (rate_cap_ <= 0) return;  // no bucket to slow down
  const Clock::time_point now = Clock::now();
  if (halved_rate_ > 0 && now - halved_at_ < kThrottleEcho) return;
  Refill(now);
  halved_rate_ = std::max(1.0, RateAt(now) / 2);
  halved_at_ = now;
  tokens_ = std::min(tokens_, halved_rate_);
}

double Pacer::Rate() {
  std::lock_guard l(mu_);
  return RateAt(Clock::now());
}

int64_t Pacer::InFlight(size_t i) {
  std::lock_guard l(mu_);
  return i < in_flight_.size() ? in_flight_[i] : 0;
}

size_t Pacer::Waiting() {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace smpp
