// A condition variable and a mutex for code that runs on plain threads and
// on user-space threads (loop.h) alike: the waits of a request's path.
//
// CondVar has the shape of std::condition_variable_any, so that code
// written against the standard one changes a type, not its logic. On a
// plain thread every wait is the standard condition variable's own; on a
// fiber the wait parks it on its loop, and a notify from any thread hands
// it back to that loop. Waiters of both kinds may wait at once; a
// notify_one then ends the wait of one of them (a fiber first), and as
// with the standard type a wait may end without a notify, so callers
// wait for a predicate.
//
// Mutex is for a lock held across a wait (a write to a socket): a fiber
// that finds it taken parks instead of blocking its loop's thread, which
// would stop the fiber that holds it. A std::mutex stays the right lock
// for a few instructions' work that never waits.
//
// Thread safety: every member may be called from any thread.
#ifndef LARKSPUR_PKG_RUNTIME_SYNC_H_
#define LARKSPUR_PKG_RUNTIME_SYNC_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "pkg/runtime/loop.h"

namespace runtime {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one();
  void notify_all();

  template <class Lock>
  void wait(Lock& lock) {
    if (!InFiber()) return threads_.wait(lock);
    ParkUnlocked(lock, std::nullopt);
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  template <class Lock, class Duration>
  std::cv_status wait_until(Lock& lock,
                            std::chrono::time_point<Clock, Duration> until) {
    if (!InFiber()) return threads_.wait_until(lock, until);
    return ParkUnlocked(lock,
                        std::chrono::time_point_cast<Clock::duration>(until))
               ? std::cv_status::no_timeout
               : std::cv_status::timeout;
  }
  template <class Lock, class Duration, class Pred>
  bool wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> until,
                  Pred pred) {
    if (!InFiber()) return threads_.wait_until(lock, until, pred);
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    if (!InFiber()) return threads_.wait_for(lock, d, pred);
    return wait_until(lock, Clock::now() + d, pred);
  }
  // With a stop token: for background threads, which are plain threads.
  template <class Lock, class Pred>
  bool wait(Lock& lock, std::stop_token st, Pred pred) {
    return threads_.wait(lock, std::move(st), pred);
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, std::stop_token st,
                std::chrono::duration<Rep, Period> d, Pred pred) {
    return threads_.wait_for(lock, std::move(st), d, pred);
  }

 private:
  // A fiber's wait, in the list while it waits; on the fiber's stack.
  struct Node {
    Ticket ticket;
    Node* next = nullptr;
    Node* prev = nullptr;
    bool notified = false;  // taken off the list by a notify
  };

  template <class Lock>
  bool ParkUnlocked(Lock& lock, Deadline until) {
    Node n;
    n.ticket = Prepare();
    Enqueue(&n);
    lock.unlock();
    bool woken = Park(until);
    lock.lock();
    return Dequeue(&n) || woken;
  }
  void Enqueue(Node* n);
  // Takes n off the list if a notify has not; returns whether one had.
  bool Dequeue(Node* n);

  std::condition_variable_any threads_;
  std::mutex mu_;  // guards the list
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  // Fibers in the list; read without mu_ by notifiers, who change the
  // waited-for state under the waiters' lock before they notify.
  std::atomic<size_t> fibers_{0};
};

class Mutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  CondVar cv_;
  bool locked_ = false;  // guarded by mu_
  size_t waiting_ = 0;   // guarded by mu_
};

}  // namespace runtime

#endif  // LARKSPUR_PKG_RUNTIME_SYNC_H_
