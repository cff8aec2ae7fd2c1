#include "pkg/redis/pool.h"

#include <sched.h>

#include <utility>

#include "pkg/sys/thread.h"

namespace redis {
namespace {

using errors::Error;

}  // namespace

Error ClosedError() {
  return Error::New(errors::Kind::kClosed, std::string(kErrClosed));
}

PoolStats& operator+=(PoolStats& a, const PoolStats& b) {
  a.open += b.open;
  a.idle += b.idle;
  a.in_use += b.in_use;
  a.free_slots += b.free_slots;
  a.dial_errors += b.dial_errors;
  a.probing = a.probing || b.probing;
  AddTotals(a, b);
  return a;
}

void AddTotals(PoolStats& a, const PoolStats& b) {
  a.timeouts += b.timeouts;
  a.dial_failures += b.dial_failures;
}

int DefaultPoolSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return 10 * (cpus > 0 ? cpus : 1);
}

Pool::Pool(PoolOptions options, Dialer dialer)
    : options_(options),
      dialer_(std::move(dialer)),
      free_slots_(options.size > 0 ? options.size : 1) {
  // Background threads leave SIGINT and SIGTERM to the thread that waits
  // for them, so that the default action applies until the service watches
  // them.
  housekeeping_ = sys::SpawnWithSignalsBlocked(
      nullptr, [this](std::stop_token) { Housekeep(); });
}

Pool::~Pool() {
  stop_.request_stop();
  // The jthreads join as members; a probe may still be dialling.
  if (probe_.joinable()) probe_.join();
  if (housekeeping_.joinable()) housekeeping_.join();
  idle_.clear();  // closes the sockets
}

errors::Result<std::unique_ptr<Conn>> Pool::Get() {
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_lock lock(mu_);
  if (closed_) return ClosedError();
  if (free_slots_ == 0) {
    ++waiters_;
    bool got = slot_cv_.wait_for(lock, options_.pool_timeout,
                                 [&] { return free_slots_ > 0 || closed_; });
    --waiters_;
    if (!got) {
      ++timeouts_;
      return Error::New(errors::Kind::kTimeout, std::string(kErrPoolTimeout));
    }
  }
  if (closed_) return ClosedError();
  --free_slots_;

  Clock::time_point now = Clock::now();
  while (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    if (Stale(*conn, now)) {
      open_.erase(conn.get());
      stale.push_back(std::move(conn));
      continue;
    }
    lock.unlock();
    stale.clear();  // closes them outside the lock
    return conn;
  }

  if (dial_errors_ >= options_.size) {
    Error err = last_dial_error_;
    FreeSlot();
    return err;
  }
  lock.unlock();
  stale.clear();
  auto dialled = dialer_();
  lock.lock();
  if (!dialled.ok()) {
    last_dial_error_ = dialled.error();
    ++dial_failures_;
    if (++dial_errors_ == options_.size && !probing_ && !closed_) {
      probing_ = true;
      // A previous probe has finished (probing_ was false); joining it here
      // waits at most for its return.
      probe_ = sys::SpawnWithSignalsBlocked(
          nullptr, [this](std::stop_token) { Probe(); });
    }
    FreeSlot();
    return dialled.error();
  }
  if (closed_) {
    FreeSlot();
    lock.unlock();
    (*dialled)->Close();
    return ClosedError();
  }
  open_.insert(dialled->get());
  return std::move(*dialled);
}

void Pool::AddSlots(int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) FreeSlot();
}

void Pool::FreeSlot() {
  ++free_slots_;
  // The housekeeping thread may wait for a slot too, uncounted; it only
  // does so for a moment every idle_check_frequency.
  if (waiters_ > 0 || reaping_) slot_cv_.notify_one();
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  FreeSlot();
  if (!closed_) {
    idle_.push_back(std::move(conn));
    return;
  }
  open_.erase(conn.get());
  lock.unlock();
  conn->Close();
}

void Pool::Remove(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    open_.erase(conn.get());
    FreeSlot();
  }
  conn->Close();
}

errors::Error Pool::Close() {
  Error first;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    for (auto& conn : idle_) {
      open_.erase(conn.get());
      Error err = conn->Close();
      if (first.ok() && !err.ok()) first = err;
    }
    idle_.clear();
    // What is left is in use. Closing a socket that another thread is
    // using could hand its number to an unrelated file; shutting it down
    // fails that thread's I/O, and the thread closes the socket when it
    // releases the connection.
    for (Conn* conn : open_) conn->Shutdown();
    slot_cv_.notify_all();
  }
  stop_.request_stop();
  // The process usually ends right after Close: join the background threads
  // that end at once, so that none is left finished but never joined. A
  // probe still dialling ends at its next step and is joined by the
  // destructor; waiting for its dial here would delay the caller.
  if (housekeeping_.joinable()) housekeeping_.join();
  bool probing;
  {
    std::lock_guard lock(mu_);
    probing = probing_;
  }
  if (!probing && probe_.joinable()) probe_.join();
  return first;
}

void Pool::CountTimeout() {
  std::lock_guard lock(mu_);
  ++timeouts_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.idle = static_cast<int>(idle_.size());
  s.open = static_cast<int>(open_.size());
  s.in_use = s.open - s.idle;
  s.free_slots = free_slots_;
  s.dial_errors = dial_errors_;
  s.probing = probing_;
  s.timeouts = timeouts_;
  s.dial_failures = dial_failures_;
  return s;
}

void Pool::Housekeep() {
  std::stop_token token = stop_.get_token();
  std::unique_lock lock(mu_);
  for (;;) {
    tick_cv_.wait_for(lock, token, options_.idle_check_frequency,
                      [] { return false; });
    if (token.stop_requested() || closed_) return;
    ReapStale(lock);
  }
}

// Retires idle connections, the longest idle first, while they are stale.
// Each look holds a slot, as a command would, waiting for one as long as it
// takes.
void Pool::ReapStale(std::unique_lock<std::mutex>& lock) {
  std::stop_token token = stop_.get_token();
  for (;;) {
    reaping_ = true;
    bool got =
        slot_cv_.wait(lock, token, [&] { return free_slots_ > 0 || closed_; });
    reaping_ = false;
    if (!got || closed_) return;
    // The slot is taken and given back within this hold of the lock.
    if (idle_.empty() || !Stale(*idle_.front(), Clock::now())) {
      if (waiters_ > 0) slot_cv_.notify_one();  // pass on a wake we took
      return;
    }
    std::unique_ptr<Conn> conn = std::move(idle_.front());
    idle_.erase(idle_.begin());
    open_.erase(conn.get());
    if (waiters_ > 0) slot_cv_.notify_one();
    lock.unlock();
    conn->Close();
    lock.lock();
  }
}

void Pool::Probe() {
  std::stop_token token = stop_.get_token();
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ || token.stop_requested()) break;
    lock.unlock();
    auto dialled = dialer_();
    lock.lock();
    if (dialled.ok()) {
      dial_errors_ = 0;
      probing_ = false;
      lock.unlock();
      (*dialled)->Close();  // unused: it only proved the server is back
      return;
    }
    last_dial_error_ = dialled.error();
    ++dial_failures_;
    if (tick_cv_.wait_for(lock, token, options_.probe_interval,
                          [&] { return closed_; })) {
      break;
    }
  }
  probing_ = false;
}

}  // namespace redis
