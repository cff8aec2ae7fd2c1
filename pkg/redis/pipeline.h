// Pipeline: commands from concurrent callers carried on a small fixed set of
// shared connections ("lanes"), instead of one command per pooled
// connection per round trip.
//
// A caller encodes its command and queues it on a lane. One batch of commands
// is in flight on a lane's connection at a time: when nothing is in flight, the
// caller writes everything queued itself, in one write; otherwise its command
// waits with the others queued while the batch in flight is written and its
// replies are awaited, and they all go out together, in one write, as soon as
// the last of those replies is in, written by the caller who read it (or, when
// replies are slow to come, once the newest batch has waited options.hold).
// Replies are read by the callers themselves, one at a time: when nobody is
// reading, the caller whose command is oldest in flight reads, hands each reply
// to its caller in the order the commands were written (each woken directly on
// its own futex) and, once its own reply is in, asks the caller of the next
// command in flight to read on. The reply of the one who reads wakes it
// straight from the socket, as a pooled command's does. The server thus reads
// and answers the commands of many callers at once instead of one command per
// read, which is where the time of a busy server goes; over TLS the batch is
// one record, where a command each would cost a server that decrypts one record
// per connection per turn of its event loop a turn each. A keeper thread per
// lane dials, writes what waited for the connection, and retires connections.
//
// Lanes are chosen round-robin among those with a connection; a lane
// without one opens it once commands overlap on the others, so a single
// caller at a time uses one connection.
//
// On an event loop (a caller on a user-space thread, runtime::Loop) the
// caller takes instead the lane of its own loop, made on the loop's first
// command with a pool slot of its own (Pool::AddSlots): every caller that
// shares a lane then runs on one loop, so that each hand-over (a reply, the
// reading) is a switch on that loop rather than a wake-up across threads,
// and the commands of one loop's requests during one turn go out in one
// write: the caller who finds nothing in flight lets the loop run its
// other ready fibers first (runtime::Yield) and writes theirs with its
// own. The reader parks on the loop while it waits for the socket. A
// client on N loops thus opens up to N connections (per node), besides
// those of the shared lanes, which serve plain threads only; from the
// kMaxLoopLanes-th loop on, loops share the plain threads' lanes.
//
// The lanes take their connections from the client's Pool (one slot each),
// so dialling, its time-out, the count of failed dials with its background
// probe, and closing work as they do for pooled commands:
// - A lane without a connection gets one when a command is queued on it or
//   commands overlap elsewhere (dialled on demand by its keeper) and runs the
//   initialisation exchange on it before it carries commands. When that fails,
//   every command queued on the lane fails with the error. A command that no
//   connection has taken within pool_timeout fails with "redis: connection pool
//   timeout".
// - Commands are written with a deadline of write_timeout from when their
//   write begins, and each waits at most read_timeout for its reply from
//   when its write completed. A command queued behind a batch in flight
//   waits for that batch's replies, each bound by its own read_timeout. When
//   a deadline passes, or the connection fails in any other way (a network
//   or protocol error), the connection is closed and every command queued or
//   in flight on it fails with the same error.
// - The commands of one Exchange go out together, in order, in one write
//   (a "set" and the "wait" that must follow it on the same connection).
// - An error reply fails only its own command. A reply beginning with
//   "READONLY " stops the lane from writing on that connection; it is
//   closed once the replies already in flight on it are read (or failed),
//   and the commands queued meanwhile go out on a fresh connection.
// - A connection left unused for idle_timeout is closed, checked every
//   idle_check_frequency.
// - Close fails every command in flight with the network error of its
//   connection, shut down by the pool, and every command not yet written
//   with "redis: client is closed".
//
// Thread safety: Exchange may be called from any number of threads at
// once. Each lane's queue and list of commands in flight are guarded by the
// lane's mutex, never held across socket I/O or dialling; a lane's
// connection is written by one writer at a time (a caller or the keeper)
// and read by one caller at a time.
#ifndef LARKSPUR_PKG_REDIS_PIPELINE_H_
#define LARKSPUR_PKG_REDIS_PIPELINE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/conn.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/resp.h"

namespace runtime {
class Loop;
}  // namespace runtime

namespace redis {

// Lanes per client unless the options say otherwise; see the README for
// the measurements behind it.
inline constexpr int kDefaultPipelineConnections = 4;
// Loops that get a lane of their own; see above.
inline constexpr int kMaxLoopLanes = 64;

struct PipelineOptions {
  int connections = kDefaultPipelineConnections;
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds pool_timeout{4000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds idle_check_frequency{60'000};
  // How long commands queued behind a batch in flight wait for its replies
  // before they go out as a batch of their own: well above a busy server's
  // turn, so that batches do not split under load, and short enough that a
  // slow command (a "wait", a stalled server) holds up little behind it.
  std::chrono::microseconds hold{2000};
};

class Pipeline {
 public:
  // Runs the initialisation exchange on a fresh connection; its error is
  // reported to the commands that waited for the connection.
  using Initializer = std::function<errors::Error(Conn&)>;

  // Starts each lane's threads; opens no connection. The pool must have at
  // least options.connections slots and outlive the pipeline.
  Pipeline(PipelineOptions options, Pool& pool, Initializer initialize);
  // Stops the lanes' threads (a lane that is dialling finishes its dial
  // first) and gives their connections back to the pool, closed.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues cmds on a lane, to be written together in one write, and waits
  // for one reply to each, in order: the server's reply (a value, the null
  // reply or an error reply), or kBroken with the error that failed the
  // connection for that reply and every later one. An array reply is a
  // protocol error (see SingleValue), which fails the connection as any
  // protocol error does.
  std::vector<Reply> Exchange(std::span<const Command> cmds);

  // Fails the commands not yet written with "redis: client is closed" and
  // makes later calls of Do fail the same way. Call it after the pool's
  // Close, which shuts down the lanes' connections: their commands in
  // flight then fail with the network error.
  void Close();

 private:
  struct Call;
  class Lane;

  // The calling loop's lane (*own true), or one of the shared lanes.
  Lane& Choose(bool* own);
  // The lane of loop, made on first use; null past kMaxLoopLanes loops.
  Lane* LoopLane(const runtime::Loop* loop);

  const PipelineOptions options_;
  Pool& pool_;
  const Initializer initialize_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<unsigned> next_{0};  // round-robin start for Choose

  // The loops' lanes. An entry below loops_used_ never changes once
  // published, so that Choose reads them without a lock; loops_mu_ guards
  // adding one, closed_ and owned_.
  struct LoopEntry {
    const runtime::Loop* loop = nullptr;
    Lane* lane = nullptr;
  };
  std::array<LoopEntry, kMaxLoopLanes> loop_lanes_{};
  std::atomic<size_t> loops_used_{0};
  std::mutex loops_mu_;
  bool closed_ = false;                             // guarded by loops_mu_
  std::vector<std::unique_ptr<Lane>> owned_lanes_;  // guarded by loops_mu_
};

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_PIPELINE_H_
