// Signal: bits that other threads post to one waiting thread.
//
// The waiter sleeps in the kernel on the signal's own word (a futex), so
// posting wakes it directly: no mutex is handed from one thread to the
// other, and posting to a waiter that is not asleep costs no system call.
// Bits stay set until the waiter clears them.
//
// Lifetime: the waiter may destroy the signal as soon as a wait has shown
// it the bit it waited for, even while Post is still returning. Post
// touches the object only by one atomic operation; the wake-up that may
// follow is a system call on the signal's address, which wakes nobody once
// the waiter has gone.
#ifndef LARKSPUR_PKG_SYS_SIGNAL_H_
#define LARKSPUR_PKG_SYS_SIGNAL_H_

#include <atomic>
#include <cstdint>

#include "pkg/sys/deadline.h"

namespace sys {

class Signal {
 public:
  // The bits a caller may post: all but the top one.
  static constexpr uint32_t kBits = 0x7fffffff;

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
    state_.fetch_and(~(bits & kBits) & kBits, std::memory_order_relaxed);
  }

  // Waits until a bit is set or deadline has passed, and returns the bits
  // set (0 on a time-out). One thread waits at a time; everything written
  // before a Post is visible after a wait that shows its bits.
  uint32_t WaitUntil(Clock::time_point deadline) { return Sleep(&deadline); }
  uint32_t Wait() { return Sleep(nullptr); }

 private:
  static constexpr uint32_t kSleeping = 0x80000000;  // the waiter may sleep

  uint32_t Sleep(const Clock::time_point* deadline);

  std::atomic<uint32_t> state_{0};
};

}  // namespace sys

#endif  // LARKSPUR_PKG_SYS_SIGNAL_H_
