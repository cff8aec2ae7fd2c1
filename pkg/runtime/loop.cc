#include "pkg/runtime/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <climits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/sys/thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define LARKSPUR_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define LARKSPUR_TSAN_FIBERS 1
#endif

namespace runtime {

namespace ctx = boost::context;

// One user-space thread. Records are owned by their loop and reused.
struct Fiber {
  // Ends a park: the loop calls it when the watched descriptor is ready or
  // the deadline passes.
  struct ParkWaiter : Waiter {
    Fiber* fiber = nullptr;
    void Fire(bool timed_out) override {
      fiber->Resolved(!timed_out);
      fiber->loop->ready_.push_back(fiber);
    }
  };

  Loop* loop = nullptr;
  ctx::fiber self;    // the suspended fiber, while it does not run
  ctx::fiber caller;  // the loop's context, while the fiber runs
  std::function<void()> fn;
  ParkWaiter waiter;
  // The wait in progress: Prepare starts the next generation, and the end
  // of the wait (or a Wake of it before Park) moves past it.
  uint64_t gen = 0;
  bool parked = false;   // switched away in Park
  bool pending = false;  // woken between Prepare and Park
  bool woken = false;    // how the last park ended
  Stack stack;
#if LARKSPUR_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#if LARKSPUR_TSAN_FIBERS
  void* tsan = nullptr;
#endif

  void Resolved(bool by_wake) {
    ++gen;
    parked = false;
    woken = by_wake;
  }
};

namespace {

thread_local Loop* tl_loop = nullptr;
thread_local Fiber* tl_fiber = nullptr;
#if LARKSPUR_TSAN_FIBERS
thread_local void* tl_tsan_loop = nullptr;
#endif

// A pooled stack, handed to Boost.Context, which places the fiber's record
// at its top and gives it back when the fiber has ended.
struct PooledStack {
  StackPool* pool;
  Stack stack;
  ctx::stack_context allocate() {
    ctx::stack_context sc;
    sc.size = stack.size();
    sc.sp = stack.top();
    return sc;
  }
  void deallocate(ctx::stack_context&) noexcept { pool->Put(stack); }
};

// Switches from the running fiber back to its loop.
void Suspend(Fiber* f) {
#if LARKSPUR_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&f->fake_stack, f->caller_bottom,
                                 f->caller_size);
#endif
#if LARKSPUR_TSAN_FIBERS
  __tsan_switch_to_fiber(tl_tsan_loop, 0);
#endif
  f->caller = std::move(f->caller).resume();
#if LARKSPUR_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->caller_bottom,
                                  &f->caller_size);
#endif
}

// Milliseconds left before t for poll(2) or epoll_wait(2), rounded up so
// that a wait never ends before t: 0 once passed.
int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// The thread model's wait: poll(2) for the time left.
bool PollWait(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = deadline ? MillisUntil(*deadline) : -1;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) {
      if (timeout == 0 || MillisUntil(*deadline) == 0) return false;
      continue;
    }
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

constexpr size_t kEvents = 256;

}  // namespace

errors::Result<std::unique_ptr<Loop>> Loop::New(Options options) {
  std::unique_ptr<Loop> l(new Loop(options));
  l->epoll_ = sys::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!l->epoll_.valid())
    return errors::Error::FromErrno("epoll_create1", errno);
  l->wake_fd_ = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->wake_fd_.valid()) return errors::Error::FromErrno("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l->wake_fd_.get();
  if (::epoll_ctl(l->epoll_.get(), EPOLL_CTL_ADD, l->wake_fd_.get(), &ev) != 0)
    return errors::Error::FromErrno("epoll_ctl", errno);
  return l;
}

Loop::Loop(Options options)
    : options_(options), stacks_(options.stack_size, options.kept_stacks) {}

Loop::~Loop() = default;

Loop* Loop::Current() { return tl_loop; }

bool InFiber() { return tl_fiber != nullptr; }

void Loop::Stop() {
  // Posted, so that work posted before runs first.
  Post([this] { stop_ = true; });
}

void Loop::Post(std::function<void()> fn) {
  std::lock_guard lock(post_mu_);
  posted_.push_back(std::move(fn));
  Notify();
}

// Called with post_mu_ held, so that a poster is done with the loop before
// the loop takes its work: the work may end the last connection, and with
// it the loop, before a poster outside the lock would have written.
void Loop::Notify() {
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) {
    uint64_t one = 1;
    ssize_t put = ::write(wake_fd_.get(), &one, sizeof one);
    (void)put;
  }
}

void Wake(const Ticket& t) {
  if (!t) return;
  Loop* l = t.loop;
  if (tl_loop == l) {
    l->WakeHere(t);
    return;
  }
  std::lock_guard lock(l->post_mu_);
  l->woken_.push_back(t);
  l->Notify();
}

void Loop::WakeHere(const Ticket& t) {
  Fiber* f = t.fiber;
  if (f->gen != t.gen) return;  // that wait has ended
  if (f->parked) {
    TakeOut(&f->waiter);
    f->Resolved(true);
    ready_.push_back(f);
  } else {
    ++f->gen;
    f->pending = true;
  }
}

errors::Error Loop::Spawn(std::function<void()> fn) {
  errors::Result<Stack> stack = stacks_.Get();
  if (!stack.ok()) return stack.error();
#if LARKSPUR_ASAN_FIBERS
  // A reused stack may still carry the poison of the frames of its last
  // fiber.
  __asan_unpoison_memory_region(stack->bottom(), stack->size());
#endif
  Fiber* f;
  if (!free_.empty()) {
    f = free_.back();
    free_.pop_back();
  } else {
    all_.push_back(std::make_unique<Fiber>());
    f = all_.back().get();
    f->loop = this;
    f->waiter.fiber = f;
  }
  f->fn = std::move(fn);
  f->stack = *stack;
  f->pending = false;
  f->parked = false;
#if LARKSPUR_TSAN_FIBERS
  f->tsan = __tsan_create_fiber(0);
#endif
  f->self = ctx::fiber(std::allocator_arg, PooledStack{&stacks_, *stack},
                       [f](ctx::fiber&& caller) {
#if LARKSPUR_ASAN_FIBERS
                         __sanitizer_finish_switch_fiber(
                             nullptr, &f->caller_bottom, &f->caller_size);
#endif
                         f->caller = std::move(caller);
                         f->fn();
                         f->fn = nullptr;
#if LARKSPUR_ASAN_FIBERS
                         // Null: this fiber's stack goes away.
                         __sanitizer_start_switch_fiber(
                             nullptr, f->caller_bottom, f->caller_size);
#endif
#if LARKSPUR_TSAN_FIBERS
                         __tsan_switch_to_fiber(tl_tsan_loop, 0);
#endif
                         return std::move(f->caller);
                       });
  ++live_;
  ready_.push_back(f);
  return {};
}

void Loop::Resume(Fiber* f) {
  tl_fiber = f;
#if LARKSPUR_ASAN_FIBERS
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.bottom(), f->stack.size());
#endif
#if LARKSPUR_TSAN_FIBERS
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  f->self = std::move(f->self).resume();
#if LARKSPUR_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tl_fiber = nullptr;
  if (!f->self) {  // it has ended, and its stack is back in the pool
#if LARKSPUR_TSAN_FIBERS
    __tsan_destroy_fiber(f->tsan);
    f->tsan = nullptr;
#endif
    ++f->gen;  // no late Wake reaches the record's next fiber
    --live_;
    free_.push_back(f);
  }
}

void Loop::Watch(Waiter* w, int fd, uint32_t events, Deadline deadline) {
  w->fd_ = fd;
  w->events_ = events;
  if (deadline) {
    w->timer_ = timers_.emplace(*deadline, w);
    w->timed_ = true;
  }
  if (fd < 0) return;
  FdEntry& e = fds_[fd];
  if (e.owned && (e.ready & events) != 0) {
    e.ready &= ~events;
    w->fd_ = -1;
    FireSoon(w);
    return;
  }
  w->next_ = e.waiters;
  e.waiters = w;
  if (!e.owned) Arm(fd, e);
}

void Loop::FireSoon(Waiter* w) {
  w->soon_ = true;
  soon_.push_back(w);
}

Loop::FdEntry* Loop::Entry(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

errors::Error Loop::Own(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  int rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  // A stale one-shot registration of a closed descriptor's number.
  if (rc != 0 && errno == EEXIST)
    rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) return errors::Error::FromErrno("epoll_ctl", errno);
  FdEntry& e = fds_[fd];
  e.owned = true;
  e.registered = true;
  e.armed = 0;
  e.ready = 0;
  return {};
}

void Loop::Forget(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end() || !it->second.owned) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  fds_.erase(it);
}

bool Loop::TakeReady(int fd, uint32_t events) {
  FdEntry* e = Entry(fd);
  if (e == nullptr || !e->owned || (e->ready & events) == 0) return false;
  e->ready &= ~events;
  return true;
}

void Loop::Unwatch(Waiter* w) { TakeOut(w); }

void Loop::Arm(int fd, FdEntry& e) {
  uint32_t want = 0;
  for (Waiter* w = e.waiters; w != nullptr; w = w->next_) want |= w->events_;
  if (want == e.armed) return;
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.fd = fd;
  int op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int rc = ::epoll_ctl(epoll_.get(), op, fd, &ev);
  // The registration may have gone with a closed descriptor whose number
  // came back, or be there already.
  if (rc != 0 && errno == ENOENT) {
    rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  } else if (rc != 0 && errno == EEXIST) {
    rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) {
    // Not a descriptor epoll can watch: the waiters go on at once, and
    // their next operation reports what is wrong.
    e.registered = false;
    e.armed = 0;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    FireFd(fd, EPOLLERR);
    return;
  }
  e.registered = true;
  e.armed = want;
}

void Loop::TakeOut(Waiter* w) {
  if (w->timed_) {
    timers_.erase(w->timer_);
    w->timed_ = false;
  }
  if (w->soon_) {
    soon_.erase(std::find(soon_.begin(), soon_.end(), w));
    w->soon_ = false;
  }
  if (w->fd_ < 0) return;
  const int fd = std::exchange(w->fd_, -1);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  FdEntry& e = it->second;
  for (Waiter** p = &e.waiters; *p != nullptr; p = &(*p)->next_) {
    if (*p == w) {
      *p = w->next_;
      break;
    }
  }
  if (e.waiters == nullptr && !e.owned) {
    // Out of the set, so that its descriptor may be closed and its number
    // reused without a stale registration.
    if (e.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    fds_.erase(it);
  }
}

void Loop::FireFd(int fd, uint32_t revents) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  FdEntry& e = it->second;
  e.armed = 0;  // one-shot: fired
  const bool all = (revents & (EPOLLERR | EPOLLHUP)) != 0;
  if (all) revents |= EPOLLIN | EPOLLRDHUP | EPOLLOUT;
  // What no waiter takes now is kept for the next wait on an owned one.
  uint32_t left = revents & (EPOLLIN | EPOLLRDHUP | EPOLLOUT);
  Waiter* fire = nullptr;
  for (Waiter** p = &e.waiters; *p != nullptr;) {
    Waiter* w = *p;
    if ((w->events_ & revents) != 0) {
      left &= ~w->events_;
      *p = w->next_;
      w->next_ = fire;
      fire = w;
    } else {
      p = &w->next_;
    }
  }
  if (e.owned) {
    e.ready |= left;
  } else if (e.waiters != nullptr) {
    Arm(fd, e);
  }
  // Firing may register again, and move or drop the entry: e is not used
  // from here on.
  while (fire != nullptr) {
    Waiter* w = fire;
    fire = w->next_;
    w->next_ = nullptr;
    w->fd_ = -1;
    if (w->timed_) {
      timers_.erase(w->timer_);
      w->timed_ = false;
    }
    w->Fire(false);
  }
}

int Loop::TimeoutMs() const {
  if (!soon_.empty()) return 0;
  if (timers_.empty()) return -1;
  return MillisUntil(timers_.begin()->first);
}

void Loop::RunReady() {
  std::vector<Fiber*> run;
  run.swap(ready_);
  for (Fiber* f : run) Resume(f);
}

void Loop::RunPosted() {
  uint64_t count;
  ssize_t got = ::read(wake_fd_.get(), &count, sizeof count);
  (void)got;
  wake_pending_.store(false, std::memory_order_release);
  std::vector<std::function<void()>> posted;
  std::vector<Ticket> woken;
  {
    std::lock_guard lock(post_mu_);
    posted.swap(posted_);
    woken.swap(woken_);
  }
  for (const Ticket& t : woken) WakeHere(t);
  for (auto& fn : posted) fn();
}

void Loop::Run() {
  tl_loop = this;
#if LARKSPUR_TSAN_FIBERS
  tl_tsan_loop = __tsan_get_current_fiber();
#endif
  epoll_event events[kEvents];
  for (;;) {
    RunReady();
    if (stop_ && live_ == 0) break;
    int timeout = ready_.empty() ? TimeoutMs() : 0;
    int n = ::epoll_wait(epoll_.get(), events, kEvents, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd_.get()) {
        RunPosted();
      } else {
        FireFd(events[i].data.fd, events[i].events);
      }
    }
    if (!soon_.empty()) {
      std::vector<Waiter*> soon;
      soon.swap(soon_);
      for (Waiter* w : soon) {
        w->soon_ = false;
        if (w->timed_) {
          timers_.erase(w->timer_);
          w->timed_ = false;
        }
        w->Fire(false);
      }
    }
    if (!timers_.empty()) {
      const Clock::time_point now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        Waiter* w = timers_.begin()->second;
        TakeOut(w);
        w->Fire(true);
      }
    }
  }
  tl_loop = nullptr;
}

Ticket Prepare() {
  Fiber* f = tl_fiber;
  ++f->gen;
  f->pending = false;
  return Ticket{f->loop, f, f->gen};
}

bool Park(Deadline deadline, int fd, uint32_t events) {
  Fiber* f = tl_fiber;
  if (f->pending) {
    f->pending = false;
    return true;
  }
  f->parked = true;
  // Watch may end the park at once (a descriptor epoll refuses); the fiber
  // is then queued to run again, and switching away is still right.
  f->loop->Watch(&f->waiter, fd, events, deadline);
  Suspend(f);
  return f->woken;
}

bool WaitFd(int fd, short events, Deadline deadline) {
  if (!InFiber()) return PollWait(fd, events, deadline);
  uint32_t ev = 0;
  if ((events & POLLIN) != 0) ev |= EPOLLIN | EPOLLRDHUP;
  if ((events & POLLOUT) != 0) ev |= EPOLLOUT;
  if (tl_fiber->loop->TakeReady(fd, ev)) return true;
  if (deadline && *deadline <= Clock::now()) {
    return PollWait(fd, events, Clock::now());  // ready now?
  }
  Prepare();
  return Park(deadline, fd, ev);
}

void SleepUntil(Clock::time_point t) {
  if (!InFiber()) {
    std::this_thread::sleep_until(t);
    return;
  }
  while (Clock::now() < t) {
    Prepare();
    Park(t);
  }
}

void Yield() {
  if (!InFiber()) return;
  Fiber* f = tl_fiber;
  // Not parked: a Wake meanwhile is taken as one between Prepare and Park.
  f->loop->ready_.push_back(f);
  Suspend(f);
}

void OffLoop(const std::function<void()>& fn) {
  if (!InFiber()) {
    fn();
    return;
  }
  Ticket t = Prepare();
  std::jthread helper = sys::SpawnWithSignalsBlocked("runtime-offloop",
                                                     [&fn, t](std::stop_token) {
                                                       fn();
                                                       Wake(t);
                                                     });
  // Only the helper's Wake ends this park.
  while (!Park(std::nullopt)) {
  }
  helper.join();
}

}  // namespace runtime
