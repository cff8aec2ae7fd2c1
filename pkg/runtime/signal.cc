#include "pkg/runtime/signal.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace runtime {
namespace {

// The futex word of an std::atomic<uint32_t>: the standard library keeps
// the value itself, with nothing around it, in a lock-free atomic of this
// size.
uint32_t* Word(std::atomic<uint32_t>* a) {
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(a);
}

}  // namespace

void Signal::Post(uint32_t bits) {
  // One poster takes a fiber waiter's registration, with the bits in the
  // same step: a later Post finds it gone and touches nothing more.
  uint32_t old = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(old, (old | (bits & kBits)) & ~kFiber,
                                       std::memory_order_acq_rel)) {
  }
  if ((old & kSleeping) != 0) {
    syscall(SYS_futex, Word(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
  if ((old & kFiber) != 0) {
    Ticket t = fiber_;
    // The last touch of the object: the waiter may go once it sees this.
    state_.fetch_or(kReleased, std::memory_order_release);
    Wake(t);
  }
}

uint32_t Signal::Park(const Clock::time_point* deadline) {
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if ((s & kBits) != 0) return s & kBits;
    if (deadline != nullptr && Clock::now() >= *deadline) return 0;
    fiber_ = Prepare();
    if (!state_.compare_exchange_weak(s, (s | kFiber) & ~kReleased,
                                      std::memory_order_acq_rel)) {
      continue;  // posted meanwhile, or a spurious failure: look again
    }
    runtime::Park(deadline != nullptr ? Deadline(*deadline) : std::nullopt);
    // Unregistered here unless a poster took the registration; then this
    // object is left alone only once that poster is done with it, which is
    // a few instructions away if it has not happened already.
    s = state_.load(std::memory_order_acquire);
    while ((s & kFiber) != 0 &&
           !state_.compare_exchange_weak(s, s & ~kFiber,
                                         std::memory_order_acq_rel)) {
    }
    if ((s & kFiber) == 0) {
      while ((state_.load(std::memory_order_acquire) & kReleased) == 0) {
        sched_yield();
      }
    }
  }
}

uint32_t Signal::Sleep(const Clock::time_point* deadline) {
  if (InFiber()) return Park(deadline);
  // An absolute deadline on the monotonic clock, which steady_clock reads.
  timespec until{};
  if (deadline != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline->time_since_epoch())
                        .count();
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if ((s & kBits) != 0) return s & kBits;
    if ((s & kSleeping) == 0 &&
        !state_.compare_exchange_weak(s, s | kSleeping,
                                      std::memory_order_acquire)) {
      continue;  // posted meanwhile, or a spurious failure: look again
    }
    if (deadline != nullptr && Clock::now() >= *deadline) return 0;
    // FUTEX_WAIT_BITSET takes an absolute time (FUTEX_WAIT a relative one).
    long r = syscall(SYS_futex, Word(&state_), FUTEX_WAIT_BITSET_PRIVATE,
                     s | kSleeping, deadline != nullptr ? &until : nullptr,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) return Peek();
  }
}

}  // namespace runtime
