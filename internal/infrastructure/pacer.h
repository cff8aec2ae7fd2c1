// Pacer: admission of submit_sm to the SMSC under a contracted rate and a
// window of unanswered requests per bind, and the choice of bind.
//
// A send takes a token from one token bucket shared by every bind (max_rate
// tokens a second, holding at most one second's worth) and a place in the
// window of a bound bind (the one with the most free places; between equals,
// the one given the fewest sends so far) before its submit_sm is written, and
// gives the place back once its exchange has ended. Sends are admitted in the
// order in which they began waiting; each waits at most max_wait and then fails
// with "smpp: send queue full". Nothing is retried: a paced send is written
// once, later.
//
// An ESME_RTHROTTLED answer means the SMSC's real rate is below max_rate:
// Throttled halves the bucket's rate (not below 1 a second), holds it there
// for throttle_hold, then lets it climb back by a tenth of max_rate a
// second (additive increase). Answers to sends admitted before a halving
// do not halve it again within the first second.
//
// With no rate, no window and one bind, Acquire admits at once and never
// looks at the binds, so the session's own errors reach the caller
// unchanged. Thread-safe.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_PACER_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_PACER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/runtime/sync.h"

namespace smpp {

struct PacerOptions {
  // submit_sm a second over all binds; 0: no cap.
  double max_rate = 0;
  // Unanswered submit_sm per bind; 0: no cap.
  int64_t window = 0;
  // How long a send may wait for a token and a place.
  std::chrono::milliseconds max_wait{0};
  // After a halving, how long the rate stays halved before it climbs.
  std::chrono::milliseconds throttle_hold = std::chrono::seconds(3);
  // How often a send at the head of the queue looks again at which binds
  // are bound, while it waits for a place.
  std::chrono::milliseconds bound_poll = std::chrono::milliseconds(50);
};

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Paces sends over `binds` binds; bound(i) says whether bind i takes
  // requests now (it is called under the pacer's lock and must not call
  // back in).
  Pacer(PacerOptions options, size_t binds, std::function<bool(size_t)> bound);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Waits for a token and a place and returns the bind to use; the caller
  // must Release it once the exchange has ended. Fails with "not connected"
  // when no bind is bound (at once, as an unbound session does), or with
  // "smpp: send queue full" when max_wait passed first (and then sets
  // *queue_full, when given).
  errors::Result<size_t> Acquire(bool* queue_full = nullptr);
  // Gives back the place taken on bind.
  void Release(size_t bind);
  // An ESME_RTHROTTLED answer came.
  void Throttled();

  // Whether any cap applies: without one, Acquire never waits.
  bool Paces() const { return rate_cap_ > 0 || window_ > 0; }
  // The rate now, in submit_sm a second (0 without a cap).
  double Rate();
  // Unanswered sends on bind i.
  int64_t InFlight(size_t i);
  // Sends waiting to be admitted.
  size_t Waiting();

 private:
  struct Waiter {
    runtime::CondVar cv;
  };

  // The rate at now, following a halving's hold and climb.
  double RateAt(Clock::time_point now) const;  // requires mu_
  void Refill(Clock::time_point now);          // requires mu_
  // The bound bind with the most free places, or -1.
  long PickBind(bool* any_bound);              // requires mu_
  void Leave(std::list<Waiter>::iterator me);  // requires mu_

  const PacerOptions options_;
  const double rate_cap_;
  const int64_t window_;
  const std::function<bool(size_t)> bound_;

  std::mutex mu_;
  std::vector<int64_t> in_flight_;  // guarded by mu_
  std::vector<uint64_t> admitted_;  // guarded by mu_: sends given, per bind
  size_t next_ = 0;                 // guarded by mu_: round-robin start
  std::list<Waiter> queue_;         // guarded by mu_: in arrival order
  double tokens_ = 0;               // guarded by mu_
  Clock::time_point refilled_;      // guarded by mu_
  // The last halving: the rate it set and when.
  double halved_rate_ = 0;       // guarded by mu_; 0: none
  Clock::time_point halved_at_;  // guarded by mu_
};

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_PACER_H_
