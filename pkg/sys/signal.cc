#include "pkg/sys/signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sys {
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
  const uint32_t old = state_.fetch_or(bits & kBits, std::memory_order_acq_rel);
  if ((old & kSleeping) != 0) {
    syscall(SYS_futex, Word(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
}

uint32_t Signal::Sleep(const Clock::time_point* deadline) {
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
                     kSleeping, deadline != nullptr ? &until : nullptr, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) return Peek();
  }
}

}  // namespace sys
