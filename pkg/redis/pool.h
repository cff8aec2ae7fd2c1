// The client's bounded pool of connections.
//
// The pool has `size` slots; a command holds one from obtaining a
// connection until it releases or drops it, so at most `size` connections
// are open at once (besides a dial probe's short-lived one). Idle
// connections form a last-in, first-out list: the most recently released is
// reused first, so connections beyond what the load needs stay idle at the
// far end of the list and are retired by the housekeeping thread once they
// have gone unused for the idle time-out.
//
// Failed dials are counted (a successful dial does not lower the count).
// When the count reaches `size`, requests for a new connection fail at once
// with the most recent dial error and a single background probe dials every
// probe_interval until it gets through; then the count goes back to 0.
//
// Thread safety: every method may be called from any thread. The lists and
// counts are guarded by one mutex, held only while they change and never
// across dialling or socket I/O; only Close closes sockets while holding it.
#ifndef LARKSPUR_PKG_REDIS_POOL_H_
#define LARKSPUR_PKG_REDIS_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/conn.h"
#include "pkg/runtime/sync.h"

namespace redis {

inline constexpr std::string_view kErrClosed = "redis: client is closed";
// "redis: client is closed", of kind kClosed.
errors::Error ClosedError();
inline constexpr std::string_view kErrPoolTimeout =
    "redis: connection pool timeout";

struct PoolOptions {
  int size = 10;
  std::chrono::milliseconds pool_timeout{4000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds idle_check_frequency{60'000};
  std::chrono::milliseconds probe_interval{1000};
};

struct PoolStats {
  int open = 0;             // connections open, idle or in use
  int idle = 0;             // connections in the idle list
  int in_use = 0;           // open connections held by commands
  int free_slots = 0;       // slots not held by a command
  int64_t dial_errors = 0;  // failed dials counted since the last reset
  bool probing = false;     // a dial probe is running
  // Totals since the pool was made; they never go down.
  int64_t timeouts = 0;       // Get calls that failed with the pool time-out
  int64_t dial_failures = 0;  // failed dials, the probe's included
};

// Adds b's figures to a's, for a client of several nodes.
PoolStats& operator+=(PoolStats& a, const PoolStats& b);
// Only b's totals (timeouts, dial_failures): what a node's pool leaves
// behind when it is retired.
void AddTotals(PoolStats& a, const PoolStats& b);

class Pool {
 public:
  // Opens a new connection: the dial with its time-out and socket options.
  using Dialer = std::function<errors::Result<std::unique_ptr<Conn>>()>;

  // Starts the housekeeping thread; opens no connection.
  Pool(PoolOptions options, Dialer dialer);
  // Stops the background threads (waiting for a probe's dial in progress)
  // and closes the idle connections. Every connection obtained must have
  // been put back or removed.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a slot (waiting at most pool_timeout) and the most recently
  // released idle connection that is still fresh, or dials a new one. Fails
  // with "redis: client is closed", "redis: connection pool timeout", the
  // dial error, or at once with the most recent dial error while failed
  // dials have reached the pool size. On failure no slot is held.
  errors::Result<std::unique_ptr<Conn>> Get();

  // Returns a usable connection to the idle list and frees its slot (closes
  // it instead when the pool has been closed meanwhile).
  void Put(std::unique_ptr<Conn> conn);

  // Drops a connection from the pool, frees its slot and closes it.
  void Remove(std::unique_ptr<Conn> conn);

  // Marks the pool closed, closes the idle connections, shuts down the
  // sockets of the connections in use (their commands then fail with a
  // network error and close them on release) and stops the background
  // threads. Returns the first error met closing a socket; a second call
  // fails with "redis: client is closed".
  errors::Error Close();

  PoolStats Stats() const;

  // Adds n slots, for a pipeline lane that holds one for good (see
  // Pipeline on event loops). The count of failed dials that makes Get fail
  // at once stays the size the pool was made with.
  void AddSlots(int n);

  // Counts a wait for a connection that ended with the pool time-out
  // elsewhere: a pipelined command that no connection took in time.
  void CountTimeout();

 private:
  bool Stale(const Conn& conn, Clock::time_point now) const {
    return now - conn.used() >= options_.idle_timeout;
  }
  // Gives a slot back and wakes one waiter for it. Needs mu_.
  void FreeSlot();
  void Housekeep();
  void ReapStale(std::unique_lock<std::mutex>& lock);
  void Probe();

  const PoolOptions options_;
  const Dialer dialer_;
  // Ends the housekeeping thread and the probe; requested by Close and by
  // the destructor.
  std::stop_source stop_;

  mutable std::mutex mu_;
  runtime::CondVar slot_cv_;             // a slot was freed, or closed
  std::condition_variable_any tick_cv_;  // background waits; woken by stop_
  bool closed_ = false;                  // guarded by mu_
  int free_slots_;                       // guarded by mu_
  // Idle connections, the least recently released first.
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  // Every open connection, idle or in use; changes only when one is opened
  // or closed, so that commands cost no allocation here.
  std::unordered_set<Conn*> open_;  // guarded by mu_
  int waiters_ = 0;                 // commands waiting for a slot; by mu_
  int64_t dial_errors_ = 0;         // guarded by mu_
  int64_t timeouts_ = 0;            // guarded by mu_
  int64_t dial_failures_ = 0;       // guarded by mu_
  errors::Error last_dial_error_;   // guarded by mu_
  bool probing_ = false;            // guarded by mu_
  bool reaping_ = false;  // housekeeping waits for a slot; guarded by mu_

  // Last, so that they are joined before the state above goes away.
  std::jthread probe_;  // assigned under mu_
  std::jthread housekeeping_;
};

// 10 times the number of processors this process may run on
// (sched_getaffinity), at least 10.
int DefaultPoolSize();

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_POOL_H_
