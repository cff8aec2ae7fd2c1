// Event loops and the user-space threads they run, and the waits that
// every blocking step of a request goes through, in either serving model.
//
// A Loop is one kernel thread's readiness set (epoll), a queue of runnable
// user-space threads (stackful contexts on pooled stacks, stacks.h),
// deadlines, and an eventfd through which other threads hand it work. A
// user-space thread ("fiber" below) runs until it waits, and then the loop
// runs the next one: switching costs a few nanoseconds in user space, not
// a trip through the kernel's scheduler.
//
// The waits (WaitFd, SleepUntil, OffLoop, and the types of sync.h built on
// Park) ask which model the calling code runs in. On a plain thread they
// wait as the thread-per-connection server always has: poll(2), a
// condition variable, a sleep. On a fiber they register with the fiber's
// loop and switch away; the loop switches back on readiness, a wake-up or
// the deadline. The code that waits is the same in both models.
//
// Threads: a Loop is driven by the one thread that calls Run. Spawn and
// Watch are for that thread (code running on the loop, its fibers
// included); Post and Wake may be called from any thread while the loop
// lives. A fiber never moves to another loop.
#ifndef LARKSPUR_PKG_RUNTIME_LOOP_H_
#define LARKSPUR_PKG_RUNTIME_LOOP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/runtime/stacks.h"
#include "pkg/sys/deadline.h"
#include "pkg/sys/fd.h"

namespace runtime {

using Clock = sys::Clock;
using Deadline = sys::Deadline;

class Loop;
struct Fiber;

// Something a loop calls back when a descriptor it watches is ready, or its
// deadline has passed: a parked fiber, or a connection that waits for its
// next request without one. Owned by whoever registered it; a loop keeps a
// pointer only while it is registered. Loop thread only.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called once per registration, from the loop itself (not on a fiber),
  // after the waiter has been taken out of every set. timed_out: the
  // deadline passed before the descriptor was ready.
  virtual void Fire(bool timed_out) = 0;

 private:
  friend class Loop;
  int fd_ = -1;  // watched descriptor, or -1
  uint32_t events_ = 0;
  bool timed_ = false;
  bool soon_ = false;
  Waiter* next_ = nullptr;  // the next waiter on the same descriptor
  std::multimap<Clock::time_point, Waiter*>::iterator timer_;
};

// A handle on one wait of one fiber, which any thread may use to end that
// wait (Wake). A handle whose wait has ended already wakes nothing.
struct Ticket {
  Loop* loop = nullptr;
  Fiber* fiber = nullptr;
  uint64_t gen = 0;
  explicit operator bool() const { return fiber != nullptr; }
};

class Loop {
 public:
  struct Options {
    size_t stack_size = kDefaultStackSize;
    // Free stacks kept for reuse; those beyond are unmapped.
    size_t kept_stacks = 64;
  };

  // Opens the epoll set and the wake-up descriptor. Fails with
  // "epoll_create1: <cause>" or "eventfd: <cause>".
  static errors::Result<std::unique_ptr<Loop>> New(Options options);
  static errors::Result<std::unique_ptr<Loop>> New() { return New(Options{}); }
  // After Run has returned (or before it was called).
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fibers, watched descriptors, deadlines and posted work on the
  // calling thread until Stop has been called and no fiber is left.
  void Run();
  // Any thread: makes Run return once the work posted before has run and
  // every fiber has ended.
  void Stop();

  // Any thread: runs fn on the loop's thread, outside any fiber (it must
  // not wait), on the loop's next turn.
  void Post(std::function<void()> fn);

  // Loop thread: starts fn on a new fiber, run on the loop's next turn.
  // Fails when no stack can be mapped ("mmap: <cause>"); fn is dropped.
  errors::Error Spawn(std::function<void()> fn);

  // Loop thread: calls w->Fire once fd is ready for events (EPOLLIN,
  // EPOLLOUT; an error or hang-up counts as ready) or deadline has passed.
  // w must not be registered already.
  void Watch(Waiter* w, int fd, uint32_t events, Deadline deadline);
  // Loop thread: takes w out without firing it; nothing if not registered.
  void Unwatch(Waiter* w);

  // Loop thread: fd belongs to this loop until Forget: it stays in the
  // epoll set, edge-triggered, from now on, and the loop remembers the
  // readiness each event shows until a wait takes it, so that waiting on
  // it costs no system call. For a descriptor that only this loop waits
  // on and that is closed only after Forget (an accepted connection);
  // any other descriptor is registered for each wait, one-shot. Fails
  // with "epoll_ctl: <cause>"; fd is then waited on as any other.
  errors::Error Own(int fd);
  // Loop thread: before fd is closed; nothing may wait on it then.
  void Forget(int fd);
  // Loop thread: whether an event has shown fd (owned) ready for events
  // since a wait last took that; takes it. It may be stale: the bytes
  // that made it may have been read already.
  bool TakeReady(int fd, uint32_t events);

  // Fibers started and not yet ended; loop thread.
  size_t fibers() const { return live_; }

  // The loop running the calling code (a fiber or the loop itself), or
  // null on a plain thread.
  static Loop* Current();

 private:
  friend struct Fiber;
  friend bool InFiber();
  friend Ticket Prepare();
  friend bool Park(Deadline deadline, int fd, uint32_t events);
  friend void Wake(const Ticket& t);
  friend void Yield();

  struct FdEntry {
    uint32_t armed = 0;         // events registered and not yet fired
    bool registered = false;    // in the epoll set (maybe disarmed)
    bool owned = false;         // Own: registered for good, edge-triggered
    uint32_t ready = 0;         // owned: readiness not yet taken by a wait
    Waiter* waiters = nullptr;  // linked through Waiter::next_
  };

  explicit Loop(Options options);
  void Arm(int fd, FdEntry& e);
  FdEntry* Entry(int fd);
  void FireSoon(Waiter* w);
  void FireFd(int fd, uint32_t revents);
  void TakeOut(Waiter* w);
  void RunReady();
  void RunPosted();
  void Resume(Fiber* f);
  void WakeHere(const Ticket& t);
  int TimeoutMs() const;

  const Options options_;
  sys::Fd epoll_;
  sys::Fd wake_fd_;
  StackPool stacks_;
  // Fiber records are kept for the life of the loop and reused, so that a
  // late Wake always finds one (and, by its generation, leaves it alone).
  std::vector<std::unique_ptr<Fiber>> all_;
  std::vector<Fiber*> free_;
  std::vector<Fiber*> ready_;
  size_t live_ = 0;
  // Only the descriptors waited on (or owned): a loop among many holds
  // nothing for the connections of the others.
  std::unordered_map<int, FdEntry> fds_;
  std::multimap<Clock::time_point, Waiter*> timers_;
  std::vector<Waiter*> soon_;  // to fire on the next turn, not timed out

  void Notify();  // needs post_mu_

  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;  // guarded by post_mu_
  std::vector<Ticket> woken_;                  // guarded by post_mu_
  std::atomic<bool> wake_pending_{false};      // the eventfd was written
  bool stop_ = false;                          // loop thread
};

// Whether the calling code runs on a fiber.
bool InFiber();

// Waits until fd is ready for events (POLLIN or POLLOUT; an error or
// hang-up counts as ready) or deadline passes; false on a passed deadline.
// A passed deadline asks whether fd is ready now. On a plain thread:
// poll(2). On a fiber: the loop's epoll set.
bool WaitFd(int fd, short events, Deadline deadline);

// Sleeps until t (on a fiber: parks it).
void SleepUntil(Clock::time_point t);
inline void SleepFor(Clock::duration d) { SleepUntil(Clock::now() + d); }

// On a fiber: lets the loop run the other fibers ready now and take the
// readiness events it has (without waiting for more) before this one goes
// on, so that work they queue meanwhile joins this one's (a pipeline's
// batch). On a plain thread: nothing.
void Yield();

// Runs fn, which may block in the kernel with no way to wait otherwise (a
// name lookup): on a plain thread, right here; on a fiber, on a helper
// thread while the fiber is parked, so that the loop goes on.
void OffLoop(const std::function<void()>& fn);

// The parking step under every fiber-aware wait (sync.h). Fiber only.
// Prepare starts a wait and returns the ticket that ends it; Park then
// switches away until Wake(ticket) or the deadline, and returns whether it
// was woken (true) or timed out. A Wake that comes between Prepare and
// Park makes Park return at once. With fd and events (epoll's), the
// descriptor's readiness ends the wait too, as a Wake (WaitFd's use).
Ticket Prepare();
bool Park(Deadline deadline, int fd = -1, uint32_t events = 0);
// Any thread: ends the wait t was prepared for, if it has not ended.
void Wake(const Ticket& t);

}  // namespace runtime

#endif  // LARKSPUR_PKG_RUNTIME_LOOP_H_
