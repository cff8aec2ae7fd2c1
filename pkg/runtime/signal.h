// Signal: bits that other threads post to one waiter, which is a plain
// thread or a user-space thread (loop.h).
//
// A thread waiter sleeps in the kernel on the signal's own word (a futex),
// so posting wakes it directly: no mutex is handed from one thread to the
// other, and posting to a waiter that is not asleep costs no system call.
// A fiber waiter parks on its loop, and posting wakes it through that loop.
// Bits stay set until the waiter clears them.
//
// Lifetime: the waiter may destroy the signal as soon as a wait has shown
// it the bit it waited for, even while Post is still returning. Post
// touches the object only by atomic operations that end before the waiter
// can see the bit (a fiber waiter waits for the last of them); the
// wake-up that may follow is a system call on the signal's address, which
// wakes nobody once the waiter has gone, or a hand-over to the fiber's
// loop, which outlives the signal.
#ifndef LARKSPUR_PKG_RUNTIME_SIGNAL_H_
#define LARKSPUR_PKG_RUNTIME_SIGNAL_H_

#include <atomic>
#include <cstdint>

#include "pkg/runtime/loop.h"
#include "pkg/sys/deadline.h"

namespace runtime {

class Signal {
 public:
  // The bits a caller may post: all but the top three.
  static constexpr uint32_t kBits = 0x1fffffff;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets bits and wakes the waiter.
  void Post(uint32_t bits);
  // The bits set now.
  uint32_t Peek() const {
    return state_.load(std::memory_order_acquire) & kBits;
  }
  // Clears bits; for the waiter.
  void Clear(uint32_t bits) {
    state_.fetch_and(~(bits & kBits), std::memory_order_relaxed);
  }

  // Waits until a bit is set or deadline has passed, and returns the bits
  // set (0 on a time-out). One waiter at a time; everything written before
  // a Post is visible after a wait that shows its bits.
  uint32_t WaitUntil(Clock::time_point deadline) { return Sleep(&deadline); }
  uint32_t Wait() { return Sleep(nullptr); }

 private:
  static constexpr uint32_t kSleeping = 0x80000000;  // a thread may sleep
  static constexpr uint32_t kFiber = 0x40000000;     // a fiber waits: fiber_
  static constexpr uint32_t kReleased = 0x20000000;  // its poster is done

  uint32_t Sleep(const Clock::time_point* deadline);
  uint32_t Park(const Clock::time_point* deadline);

  std::atomic<uint32_t> state_{0};
  Ticket fiber_;  // written by a fiber waiter before it sets kFiber
};

}  // namespace runtime

#endif  // LARKSPUR_PKG_RUNTIME_SIGNAL_H_
