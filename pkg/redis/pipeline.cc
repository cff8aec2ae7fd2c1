#include "pkg/redis/pipeline.h"

#include <algorithm>
#include <utility>

#include "pkg/net/net.h"
#include "pkg/runtime/loop.h"
#include "pkg/runtime/signal.h"
#include "pkg/sys/thread.h"

namespace redis {
namespace {

using errors::Error;

// How long a reader waits at a time while the oldest command in flight is
// still being written, so that it picks up that command's own deadline soon
// after the write completes.
constexpr std::chrono::milliseconds kUnwrittenSlice{50};

}  // namespace

// The commands of one Exchange and their caller, who waits on them; it
// lives on the caller's stack until it is completed.
struct Pipeline::Call {
  // The caller's signal bits.
  static constexpr uint32_t kDone = 1;  // the replies are in
  static constexpr uint32_t kLead = 2;  // nobody reads: read for everyone

  std::string commands;  // encoded
  size_t expected = 0;   // replies to read
  Clock::time_point queued;

  // Guarded by the lane's mutex while the call is queued or in flight;
  // owned by whoever took it off the lists afterwards.
  bool taken = false;    // a connection took it: it is in flight
  bool written = false;  // its write completed; read_deadline is set
  uint64_t batch = 0;
  Clock::time_point read_deadline;
  std::vector<Reply> replies;  // those read so far

  runtime::Signal signal;

  bool done() const { return (signal.Peek() & kDone) != 0; }

  // Hands the replies to the caller, the missing ones failed with err.
  void Complete(const Error& err = {}) {
    while (replies.size() < expected) replies.push_back(FailedReply(err));
    signal.Post(kDone);
  }
};

class Pipeline::Lane {
 public:
  Lane(const PipelineOptions& options, Pool& pool,
       const Initializer& initialize)
      : options_(options), pool_(pool), initialize_(initialize) {
    keeper_ = sys::SpawnWithSignalsBlocked(
        "redis-keeper", [this](std::stop_token t) { KeepLoop(t); });
  }

  ~Lane() {
    keeper_.request_stop();
    keeper_.join();
    if (conn_) pool_.Remove(std::move(conn_));
  }

  bool up() const { return up_.load(std::memory_order_relaxed); }

  // Queues call and, when the connection is ready and nothing is in flight
  // on it, writes what is queued on the calling thread, then reads the
  // replies. Otherwise the command waits in the queue, to go out with the
  // others queued meanwhile in one write once the replies in flight are in
  // (see Lead). False once the lane is closed. *busy tells whether other
  // commands were being written or awaited their replies on it.
  //
  // With gather (a lane of one loop's callers), the caller who would write
  // first lets the loop run its other ready callers (runtime::Yield), so
  // that the commands they queue in that turn go out in its write; the
  // lane counts as being written meanwhile.
  bool Submit(Call* call, bool* busy, bool gather) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    *busy = writing_ || !flight_.empty();
    queue_.push_back(call);
    if (Writable()) {
      if (reading_ && flight_.empty()) return true;  // the reader writes it
      if (gather) {
        writing_ = true;
        lock.unlock();
        runtime::Yield();
        lock.lock();
        writing_ = false;
      }
      Write(lock);
      if (call->taken) Lead(lock, call);
      Settle();
    } else if (!conn_) {
      keeper_cv_.notify_one();  // to dial
    }
    return true;
  }

  // Reads replies for everyone until call's are in, unless somebody else is
  // reading or nothing is in flight.
  void Lead(Call* call) {
    std::unique_lock lock(mu_);
    Lead(lock, call);
    Settle();
  }

  // Asks the keeper to open a connection when the lane has none, so that
  // every lane comes up once commands flow, not only the first one chosen.
  void Prod() {
    std::lock_guard lock(mu_);
    if (conn_ || wanted_ || closed_) return;
    wanted_ = true;
    keeper_cv_.notify_one();
  }

  // Takes call off the queue unless a connection has taken it already.
  bool Withdraw(Call* call) {
    std::lock_guard lock(mu_);
    if (call->taken) return false;
    auto it = std::find(queue_.begin(), queue_.end(), call);
    if (it == queue_.end()) return false;  // failed meanwhile
    queue_.erase(it);
    return true;
  }

  void Close() {
    std::deque<Call*> queued;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queued.swap(queue_);
    }
    FailAll(queued, ClosedError());
  }

 private:
  static void FailAll(std::deque<Call*>& calls, const Error& err) {
    for (Call* c : calls) c->Complete(err);
    calls.clear();
  }

  // The connection takes new commands. Needs mu_.
  bool Ready() const { return conn_ && !broken_ && !draining_; }

  // Commands are queued and may be written now. One batch is in flight at a
  // time: what is queued while it is written or its replies are awaited goes
  // out together once they are in, or once the batch has waited options.hold
  // for them. Under load the server thus reads the commands of many callers
  // at once, and over TLS in one record: a server that decrypts one record
  // per connection per turn of its event loop would otherwise spend a turn
  // on each command. Needs mu_.
  bool Writable() const {
    if (!Ready() || writing_ || queue_.empty()) return false;
    return flight_.empty() || Clock::now() >= written_at_ + options_.hold;
  }

  // When commands are in flight and nobody reads their replies, asks the
  // caller of the oldest to. Needs mu_ (the call cannot complete meanwhile).
  void Promote() {
    if (!reading_ && !flight_.empty() && conn_ && !broken_) {
      flight_.front()->signal.Post(Call::kLead);
    }
  }

  // Fails everything queued and in flight with err (into *failed, to be
  // completed outside the lock) and shuts the connection down, which wakes
  // whichever thread is blocked on it; the keeper closes it once neither a
  // reader nor a writer uses it. Needs mu_.
  void Break(const Error& err, std::deque<Call*>* failed) {
    broken_ = true;
    up_.store(false, std::memory_order_relaxed);
    failed->insert(failed->end(), flight_.begin(), flight_.end());
    failed->insert(failed->end(), queue_.begin(), queue_.end());
    flight_.clear();
    queue_.clear();
    failed_with_ = err;
    if (conn_) conn_->Shutdown();
    keeper_cv_.notify_one();
  }

  // Completes failed outside the lock with the error of the last Break.
  void Fail(std::unique_lock<std::mutex>& lock, std::deque<Call*>& failed) {
    if (failed.empty()) return;
    Error why = failed_with_;
    lock.unlock();
    FailAll(failed, why);
    lock.lock();
  }

  // Hands what is queued to the keeper when nobody is there to write it:
  // no writer, no reader, and no caller asked to read (see Promote). Needs
  // mu_.
  void Settle() {
    if (queue_.empty() || writing_ || reading_) return;
    if (flight_.empty() || !Ready()) keeper_cv_.notify_one();
  }

  // Writes everything queued in one write, when Writable; commands queued
  // meanwhile stay queued. The commands join the list in flight first, so
  // that replies that come back before the write returns find them. The
  // write's deadline is write_timeout from its start. Needs mu_; releases it
  // while writing.
  void Write(std::unique_lock<std::mutex>& lock) {
    if (!Writable()) return;
    std::deque<Call*> failed;
    writing_ = true;
    const uint64_t batch = ++batches_;
    std::string& buf = conn_->WriteBuffer();
    for (Call* c : queue_) {
      buf.append(c->commands);
      c->taken = true;
      c->batch = batch;
      flight_.push_back(c);
    }
    queue_.clear();
    const Clock::time_point deadline = Clock::now() + options_.write_timeout;
    Conn* conn = conn_.get();
    lock.unlock();
    Error err = conn->Flush(deadline);
    const Clock::time_point written = Clock::now();
    lock.lock();
    if (!err.ok()) {
      if (!broken_) Break(err, &failed);
    } else {
      written_at_ = written;
      // This batch's commands still in flight are the last ones.
      for (auto it = flight_.rbegin();
           it != flight_.rend() && (*it)->batch == batch; ++it) {
        (*it)->written = true;
        (*it)->read_deadline = written + options_.read_timeout;
      }
    }
    writing_ = false;
    if (!conn_ || broken_ || draining_) keeper_cv_.notify_one();
    Fail(lock, failed);
  }

  // Reads replies and hands them to their callers, in the order their
  // commands were written, until own's replies are in, the connection
  // fails, or nothing is left in flight; then asks the next caller to take
  // over if commands are still in flight. Only one thread reads at a time;
  // the one whose reply comes back reads it itself, without a hand-over.
  // When it stops with nothing left in flight, it writes what was queued
  // meanwhile, in one write (see Writable). Needs mu_; releases it while
  // reading and writing.
  void Lead(std::unique_lock<std::mutex>& lock, const Call* own) {
    if (reading_ || !conn_ || broken_ || flight_.empty() || own->done()) {
      return;
    }
    reading_ = true;
    std::deque<Call*> failed;
    std::vector<Reply> replies;
    std::vector<Call*> answered;
    while (!flight_.empty() && !broken_ && !own->done()) {
      Write(lock);  // what waits behind a batch past options.hold
      if (flight_.empty() || broken_) break;
      const Call* head = flight_.front();
      const Clock::time_point now = Clock::now();
      net::Deadline deadline =
          head->written ? head->read_deadline : now + kUnwrittenSlice;
      // Awake when the batch has waited options.hold, to write what waits.
      if (const Clock::time_point hold = written_at_ + options_.hold;
          hold > now && hold < deadline) {
        deadline = hold;
      }
      Conn* conn = conn_.get();
      lock.unlock();

      Error err = conn->Receive(deadline);
      if (err.ok()) {
        Reply r;
        while (conn->reader().Next(&r)) {
          replies.push_back(std::move(r));
          if (replies.back().type == ReplyType::kBroken) break;
        }
      }

      lock.lock();
      if (broken_) break;  // failed meanwhile, with its commands
      if (!err.ok()) {
        // A time-out fails the connection only when the oldest command in
        // flight has had its time.
        const bool late = !flight_.empty() && flight_.front()->written &&
                          Clock::now() >= flight_.front()->read_deadline;
        if (late || !net::IsTimeout(err)) Break(err, &failed);
      } else {
        for (Reply& r : replies) {
          if (r.type != ReplyType::kBroken) {
            r = flight_.empty()
                    ? FailedReply(Error::New("redis: reply without a command"))
                    : SingleValue(std::move(r));
          }
          if (r.type == ReplyType::kBroken) {
            // The failed reply is its command's; later ones get the error.
            if (!flight_.empty()) flight_.front()->replies.push_back(r);
            Break(r.err, &failed);
            break;
          }
          if (IsReadOnly(r)) {
            draining_ = true;  // nothing more is written on it
            up_.store(false, std::memory_order_relaxed);
          }
          Call* c = flight_.front();
          c->replies.push_back(std::move(r));
          if (c->replies.size() == c->expected) {
            flight_.pop_front();
            answered.push_back(c);
          }
        }
      }
      replies.clear();
      if (!answered.empty() || !failed.empty()) {
        Error why = failed_with_;
        lock.unlock();
        for (Call* c : answered) c->Complete();
        answered.clear();
        FailAll(failed, why);
        lock.lock();
      }
    }
    Write(lock);
    reading_ = false;
    if (broken_ || (draining_ && flight_.empty())) keeper_cv_.notify_one();
    Promote();
  }

  // The keeper: dials when needed, writes what the callers left queued,
  // retires broken, drained and idle connections.
  void KeepLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    auto retire = [&] {
      return conn_ && !reading_ && !writing_ &&
             (broken_ || (draining_ && flight_.empty()));
    };
    auto work = [&] {
      if (retire()) return true;
      if (!conn_) return wanted_ || !queue_.empty();
      return !reading_ && Writable();
    };
    while (!stop.stop_requested()) {
      bool woke =
          keeper_cv_.wait_for(lock, stop, options_.idle_check_frequency, work);
      if (stop.stop_requested()) break;
      if (!woke) {
        if (Ready() && flight_.empty() && queue_.empty() && !writing_ &&
            !reading_ &&
            Clock::now() - conn_->used() >= options_.idle_timeout) {
          broken_ = true;
          up_.store(false, std::memory_order_relaxed);
        }
        continue;
      }
      if (retire()) {
        std::unique_ptr<Conn> conn = std::move(conn_);
        broken_ = draining_ = false;
        up_.store(false, std::memory_order_relaxed);
        lock.unlock();
        pool_.Remove(std::move(conn));
        lock.lock();
        continue;
      }
      if (!conn_ && !Connect(lock)) continue;
      if (!reading_ && Writable()) {
        Write(lock);
        Promote();
      }
    }
    // Stopped: only the destructor stops the lane, when nobody calls Do.
    std::deque<Call*> rest;
    rest.swap(queue_);
    lock.unlock();
    FailAll(rest, ClosedError());
  }

  // Gets a connection from the pool and initialises it, for the commands
  // queued. On failure fails them all and returns false. Needs mu_, which
  // it releases while dialling.
  bool Connect(std::unique_lock<std::mutex>& lock) {
    wanted_ = false;
    Error err;
    std::unique_ptr<Conn> conn;
    if (closed_) {
      err = ClosedError();
    } else {
      lock.unlock();
      auto got = pool_.Get();
      if (!got.ok()) {
        err = got.error();
      } else {
        conn = std::move(*got);
        if (!conn->initialized()) {
          err = initialize_(*conn);
          if (err.ok()) conn->set_initialized();
        }
      }
      lock.lock();
    }
    if (!err.ok()) {
      // The commands that waited fail before the connection closes, so
      // that none queued after it sees its error.
      std::deque<Call*> queued;
      queued.swap(queue_);
      lock.unlock();
      FailAll(queued, err);
      if (conn) pool_.Remove(std::move(conn));
      lock.lock();
      return false;
    }
    conn_ = std::move(conn);
    up_.store(true, std::memory_order_relaxed);
    return true;
  }

  const PipelineOptions& options_;
  Pool& pool_;
  const Initializer& initialize_;

  std::mutex mu_;
  std::condition_variable_any keeper_cv_;  // work for the keeper
  std::deque<Call*> queue_;   // not yet taken, oldest first; guarded by mu_
  std::deque<Call*> flight_;  // taken, awaiting replies; guarded by mu_
  // Set and cleared only by the keeper, while neither a reader nor a
  // writer uses it; written by the one writer, read by the one reader.
  std::unique_ptr<Conn> conn_;    // guarded by mu_
  bool broken_ = false;           // conn_ must be closed; guarded by mu_
  bool draining_ = false;         // "READONLY " seen: conn_ takes nothing more
  bool reading_ = false;          // a caller reads conn_; guarded by mu_
  bool writing_ = false;          // a writer uses conn_; guarded by mu_
  bool closed_ = false;           // guarded by mu_
  bool wanted_ = false;           // Prod asked for a connection; by mu_
  uint64_t batches_ = 0;          // guarded by mu_
  Clock::time_point written_at_;  // the last batch's; guarded by mu_
  Error failed_with_;             // the error of the last Break; guarded by mu_
  std::atomic<bool> up_{false};   // conn_ takes commands

  // Last, so that it is stopped before the state above goes away.
  std::jthread keeper_;
};

Pipeline::Pipeline(PipelineOptions options, Pool& pool, Initializer initialize)
    : options_(options), pool_(pool), initialize_(std::move(initialize)) {
  const int n = std::max(options_.connections, 1);
  for (int i = 0; i < n; ++i) {
    lanes_.push_back(std::make_unique<Lane>(options_, pool_, initialize_));
  }
}

Pipeline::~Pipeline() = default;

Pipeline::Lane* Pipeline::LoopLane(const runtime::Loop* loop) {
  // The lane of loop among the first used entries, if it has one yet.
  auto find = [&](size_t used) -> Lane* {
    for (size_t i = 0; i < used; ++i) {
      if (loop_lanes_[i].loop == loop) return loop_lanes_[i].lane;
    }
    return nullptr;
  };
  size_t used = loops_used_.load(std::memory_order_acquire);
  if (Lane* lane = find(used)) return lane;
  if (used == loop_lanes_.size()) return nullptr;
  std::lock_guard lock(loops_mu_);
  used = loops_used_.load(std::memory_order_relaxed);
  if (Lane* lane = find(used)) return lane;
  if (used == loop_lanes_.size()) return nullptr;
  pool_.AddSlots(1);
  owned_lanes_.push_back(std::make_unique<Lane>(options_, pool_, initialize_));
  Lane* lane = owned_lanes_.back().get();
  if (closed_) lane->Close();
  loop_lanes_[used] = LoopEntry{loop, lane};
  loops_used_.store(used + 1, std::memory_order_release);
  return lane;
}

Pipeline::Lane& Pipeline::Choose(bool* own) {
  if (runtime::InFiber()) {
    if (Lane* lane = LoopLane(runtime::Loop::Current())) {
      *own = true;
      return *lane;
    }
  }
  *own = false;
  const unsigned start = next_.fetch_add(1, std::memory_order_relaxed);
  const size_t n = lanes_.size();
  for (size_t i = 0; i < n; ++i) {
    Lane& lane = *lanes_[(start + i) % n];
    if (lane.up()) return lane;
  }
  return *lanes_[start % n];
}

std::vector<Reply> Pipeline::Exchange(std::span<const Command> cmds) {
  if (cmds.empty()) return {};
  Call call;
  for (const Command& cmd : cmds) AppendCommand(&call.commands, cmd);
  call.expected = cmds.size();
  call.replies.reserve(cmds.size());
  call.queued = Clock::now();
  bool own = false;
  Lane& lane = Choose(&own);
  bool busy = false;
  if (!lane.Submit(&call, &busy, own)) {
    return FailedReplies(cmds.size(), ClosedError());
  }
  if (busy && !own) {
    // Commands overlap: the lanes still without a connection open one.
    for (auto& other : lanes_) {
      if (!other->up()) other->Prod();
    }
  }
  // Waits for the replies, reading them when asked to. A command no
  // connection has taken by the pool time-out is withdrawn; one in flight
  // is bounded by its own deadlines, whoever reads, and the wait wakes
  // every read_timeout only as a safeguard.
  bool withdrawable = true;
  Clock::time_point until = call.queued + options_.pool_timeout;
  for (;;) {
    const uint32_t bits = call.signal.WaitUntil(until);
    if ((bits & Call::kDone) != 0) break;
    if ((bits & Call::kLead) == 0) {  // timed out
      if (withdrawable && lane.Withdraw(&call)) {
        pool_.CountTimeout();
        return FailedReplies(cmds.size(),
                             Error::New(std::string(kErrPoolTimeout)));
      }
      withdrawable = false;
      until = Clock::now() + options_.read_timeout;
    }
    call.signal.Clear(Call::kLead);
    lane.Lead(&call);
  }
  return std::move(call.replies);
}

void Pipeline::Close() {
  for (auto& lane : lanes_) lane->Close();
  std::lock_guard lock(loops_mu_);
  closed_ = true;
  for (auto& lane : owned_lanes_) lane->Close();
}

}  // namespace redis
