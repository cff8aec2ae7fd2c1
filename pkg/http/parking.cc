#include "pkg/http/parking.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "pkg/http/workers.h"

namespace http {
namespace {

using errors::Error;

// Event keys of the two eventfds; no slot has generation 0.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kStopKey = 1;

// Milliseconds for epoll_wait until `when`, at least 0.
int WaitMs(net::Clock::time_point when) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(when - net::Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

ParkingSet::ParkingSet(Callback ready, Callback expired,
                       std::chrono::milliseconds keep_idle)
    : ready_(std::move(ready)),
      expired_(std::move(expired)),
      keep_idle_(keep_idle) {}

ParkingSet::~ParkingSet() { Stop(); }

Error ParkingSet::Start() {
  epoll_ = sys::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error::FromErrno("epoll_create1", errno);
  for (auto [fd, key] : {std::pair{&wake_, kWakeKey}, {&stop_, kStopKey}}) {
    *fd = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd->valid()) return Error::FromErrno("eventfd", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd->get(), &ev) != 0) {
      return Error::FromErrno("epoll_ctl", errno);
    }
  }
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  if (!Spawn()) return Error::New("http: cannot start a thread");
  return {};
}

bool ParkingSet::Spawn() {
  {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  if (SpawnDetached([this] { Run(); }).ok()) return true;
  std::lock_guard lock(mu_);
  if (--threads_ == 0) ended_.notify_all();
  return false;
}

Error ParkingSet::Park(Slot* slot, net::Deadline deadline) {
  bool first = false;  // earlier than any deadline the threads wait for
  bool was_watched;
  int fd;
  uint64_t key;
  {
    // Everything the slot says is written under the lock, so that the
    // thread that takes the event, and the lock after it, sees it.
    std::lock_guard lock(mu_);
    fd = slot->fd;
    if (slot->generation == 0) {
      if (++generations_ < 2) generations_ = 2;  // 0 and 1 name the eventfds
      slot->generation = generations_;
    }
    if (by_fd_.size() <= static_cast<size_t>(fd)) {
      by_fd_.resize(std::max(by_fd_.size() * 2, static_cast<size_t>(fd) + 1));
    }
    by_fd_[static_cast<size_t>(fd)] = slot;
    key = Key(slot);
    was_watched = slot->watched;
    slot->watched = true;
    slot->parked = true;
    slot->deadline = deadline;
    if (deadline) {
      deadlines_.emplace(*deadline, slot);
      first = deadlines_.begin()->second == slot;
    }
  }
  // Once armed, the slot may belong to another thread at once: nothing of
  // it is touched here afterwards.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), was_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd,
                  &ev) != 0) {
    Error err = Error::FromErrno("epoll_ctl", errno);
    std::lock_guard lock(mu_);
    // Never armed, so no thread can have taken it.
    slot->watched = was_watched;
    slot->parked = false;
    if (deadline) deadlines_.erase({*deadline, slot});
    return err;
  }
  if (first) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;  // a full counter means a wake-up is pending already
  }
  return {};
}

void ParkingSet::Forget(Slot* slot) {
  std::lock_guard lock(mu_);
  size_t fd = static_cast<size_t>(slot->fd);
  if (fd < by_fd_.size() && by_fd_[fd] == slot) by_fd_[fd] = nullptr;
}

void ParkingSet::Stop() {
  std::unique_lock lock(mu_);
  if (!started_) return;
  stopping_ = true;
  uint64_t one = 1;
  ssize_t n = ::write(stop_.get(), &one, sizeof one);
  (void)n;
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool ParkingSet::HasWaitingThread() {
  std::lock_guard lock(mu_);
  return waiting_ > 0;
}

void ParkingSet::Join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !started_) return;
    ++threads_;
  }
  Run();
}

size_t ParkingSet::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void ParkingSet::Run() {
  std::vector<Slot*> expired;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    net::Clock::time_point until = net::Clock::now() + keep_idle_;
    bool for_deadline = false;
    if (!deadlines_.empty() && deadlines_.begin()->first < until) {
      until = deadlines_.begin()->first;
      for_deadline = true;
    }
    ++waiting_;
    lock.unlock();
    // One event at a time: a thread that took several would serve them
    // one after another.
    epoll_event ev{};
    int n = ::epoll_wait(epoll_.get(), &ev, 1, WaitMs(until));
    int wait_errno = errno;
    lock.lock();
    --waiting_;
    if (n < 0 && wait_errno != EINTR) break;

    Slot* ready = nullptr;
    if (n == 1 && ev.data.u64 == kWakeKey) {
      uint64_t count;
      ssize_t got = ::read(wake_.get(), &count, sizeof count);
      (void)got;
    } else if (n == 1 && ev.data.u64 != kStopKey) {
      size_t fd = static_cast<uint32_t>(ev.data.u64);
      Slot* slot = fd < by_fd_.size() ? by_fd_[fd] : nullptr;
      // The slot may have expired, been closed, or its descriptor reused
      // since the event was queued.
      if (slot != nullptr && Key(slot) == ev.data.u64 && slot->parked) {
        slot->parked = false;
        if (slot->deadline) deadlines_.erase({*slot->deadline, slot});
        ready = slot;
      }
    }
    expired.clear();
    net::Clock::time_point now = net::Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Slot* slot = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      slot->parked = false;
      by_fd_[static_cast<size_t>(slot->fd)] = nullptr;
      expired.push_back(slot);
    }
    if (n == 0 && !for_deadline && ready == nullptr && expired.empty() &&
        waiting_ > 0) {
      break;  // idle for keep_idle, and another thread still waits
    }
    bool spawn = ready != nullptr && waiting_ == 0 && !stopping_;
    lock.unlock();
    if (spawn) Spawn();
    for (Slot* slot : expired) {
      // Still armed: out of the set before its owner closes it.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, slot->fd, nullptr);
      slot->watched = false;
      expired_(slot);
    }
    if (ready != nullptr) ready_(ready);
    lock.lock();
  }
  if (--threads_ == 0) ended_.notify_all();
}

}  // namespace http
