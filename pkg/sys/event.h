// A one-shot event: one thread waits until another sets it.
//
// The waiter sleeps in the kernel on the event's own word (a futex), so
// setting it wakes the waiter directly: no mutex is handed from one thread
// to the other, and a waiter that has not gone to sleep yet costs the
// setter no system call at all.
//
// Lifetime: the waiter may destroy the event as soon as a wait has seen it
// set, even while Set is still returning. Set touches the object only by
// one atomic exchange; the wake-up that may follow is a system call on the
// event's address, which wakes nobody once the waiter has gone.
#ifndef LARKSPUR_PKG_SYS_EVENT_H_
#define LARKSPUR_PKG_SYS_EVENT_H_

#include <atomic>
#include <cstdint>

#include "pkg/sys/deadline.h"

namespace sys {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes its waiter. Call it at most once.
  void Set();
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

  // Waits until the event is set (true) or deadline has passed (false).
  // Only one thread waits at a time; everything written before Set is
  // visible after a wait that returned true.
  bool WaitUntil(Clock::time_point deadline) { return Sleep(&deadline); }
  void Wait() { Sleep(nullptr); }

 private:
  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;  // clear, and the waiter may sleep

  bool Sleep(const Clock::time_point* deadline);

  std::atomic<uint32_t> state_{kClear};
};

}  // namespace sys

#endif  // LARKSPUR_PKG_SYS_EVENT_H_
