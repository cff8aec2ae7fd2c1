#include "pkg/redis/pipeline.h"

#include <algorithm>
#include <utility>

#include "pkg/net/net.h"
#include "pkg/sys/thread.h"

namespace redis {
namespace {

using errors::Error;

Reply Failed(Error err) {
  return Reply{ReplyType::kBroken, {}, std::move(err), {}};
}

std::vector<Reply> AllFailed(size_t n, const Error& err) {
  return std::vector<Reply>(n, Failed(err));
}

// How long the reader waits at a time while the oldest command in flight is
// still being written, so that it picks up that command's own deadline soon
// after the write completes.
constexpr std::chrono::milliseconds kUnwrittenSlice{50};

}  // namespace

// The commands of one Exchange and their caller, who waits on them; it
// lives on the caller's stack until it is completed.
struct Pipeline::Call {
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

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  // Hands the replies to the caller, the missing ones failed with err.
  void Complete(const Error& err = {}) {
    while (replies.size() < expected) replies.push_back(Failed(err));
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  }
};

class Pipeline::Lane {
 public:
  Lane(const PipelineOptions& options, Pool& pool,
       const Initializer& initialize)
      : options_(options), pool_(pool), initialize_(initialize) {
    reader_ = sys::SpawnWithSignalsBlocked(
        "redis-reader", [this](std::stop_token t) { ReadLoop(t); });
    writer_ = sys::SpawnWithSignalsBlocked(
        "redis-writer", [this](std::stop_token t) { WriteLoop(t); });
  }

  ~Lane() {
    reader_.request_stop();
    writer_.request_stop();
    reader_.join();
    writer_.join();
    if (conn_) pool_.Remove(std::move(conn_));
  }

  bool up() const { return up_.load(std::memory_order_relaxed); }

  // Queues call; false once the lane is closed.
  bool Queue(Call* call) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(call);
      wake = writer_idle_;
    }
    if (wake) writer_cv_.notify_one();
    return true;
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
    FailAll(queued, Error::New(std::string(kErrClosed)));
  }

 private:
  static void FailAll(std::deque<Call*>& calls, const Error& err) {
    for (Call* c : calls) c->Complete(err);
    calls.clear();
  }

  // Fails everything queued and in flight with err (into *failed, to be
  // completed outside the lock) and shuts the connection down, which wakes
  // whichever of the two threads is blocked on it; the writer closes it
  // once the reader has let go. Needs mu_.
  void Break(const Error& err, std::deque<Call*>* failed) {
    broken_ = true;
    up_.store(false, std::memory_order_relaxed);
    failed->insert(failed->end(), flight_.begin(), flight_.end());
    failed->insert(failed->end(), queue_.begin(), queue_.end());
    flight_.clear();
    queue_.clear();
    failed_with_ = err;
    if (conn_) conn_->Shutdown();
    writer_cv_.notify_one();
  }

  // The writer: dials when needed, writes what is queued in one write,
  // retires broken, drained and idle connections.
  void WriteLoop(std::stop_token stop) {
    std::deque<Call*> failed;
    std::unique_lock lock(mu_);
    auto work = [&] {
      if (conn_ && (broken_ || draining_)) {
        return !reading_ && (broken_ || flight_.empty());
      }
      return !queue_.empty();
    };
    while (!stop.stop_requested()) {
      writer_idle_ = true;
      bool woke =
          writer_cv_.wait_for(lock, stop, options_.idle_check_frequency, work);
      writer_idle_ = false;
      if (stop.stop_requested()) break;
      if (!woke) {
        if (conn_ && !broken_ && flight_.empty() && queue_.empty() &&
            Clock::now() - conn_->used() >= options_.idle_timeout) {
          broken_ = true;
          up_.store(false, std::memory_order_relaxed);
        }
        continue;
      }
      if (conn_ && (broken_ || draining_)) {
        std::unique_ptr<Conn> conn = std::move(conn_);
        broken_ = draining_ = false;
        up_.store(false, std::memory_order_relaxed);
        lock.unlock();
        pool_.Remove(std::move(conn));
        lock.lock();
        continue;
      }
      if (!conn_ && !Connect(lock)) continue;
      if (queue_.empty()) continue;  // withdrawn meanwhile

      // Everything queued goes out in one write. The commands join the
      // list in flight first, so that replies that come back before the
      // write returns find them.
      const uint64_t batch = ++batches_;
      std::string& buf = conn_->WriteBuffer();
      Clock::time_point earliest = queue_.front()->queued;
      for (Call* c : queue_) {
        buf.append(c->commands);
        c->taken = true;
        c->batch = batch;
        earliest = std::min(earliest, c->queued);
        flight_.push_back(c);
      }
      queue_.clear();
      const Clock::time_point deadline =
          std::max(earliest, ready_at_) + options_.write_timeout;
      Conn* conn = conn_.get();
      const bool wake_reader = reader_idle_;
      lock.unlock();
      if (wake_reader) reader_cv_.notify_one();
      Error err = conn->Flush(deadline);
      const Clock::time_point written = Clock::now();
      lock.lock();
      if (!err.ok()) {
        if (!broken_) Break(err, &failed);
      } else {
        // This batch's commands still in flight are the last ones.
        for (auto it = flight_.rbegin();
             it != flight_.rend() && (*it)->batch == batch; ++it) {
          (*it)->written = true;
          (*it)->read_deadline = written + options_.read_timeout;
        }
      }
      if (!failed.empty()) {
        Error why = failed_with_;
        lock.unlock();
        FailAll(failed, why);
        lock.lock();
      }
    }
    // Stopped: only the destructor stops the lane, when nobody calls Do.
    std::deque<Call*> rest;
    rest.swap(queue_);
    lock.unlock();
    FailAll(rest, Error::New(std::string(kErrClosed)));
  }

  // Gets a connection from the pool and initialises it, for the commands
  // queued. On failure fails them all and returns false. Needs mu_, which
  // it releases while dialling.
  bool Connect(std::unique_lock<std::mutex>& lock) {
    Error err;
    std::unique_ptr<Conn> conn;
    if (closed_) {
      err = Error::New(std::string(kErrClosed));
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
    ready_at_ = Clock::now();
    up_.store(true, std::memory_order_relaxed);
    return true;
  }

  // The reader: receives replies while commands are in flight and hands
  // them to their callers in order.
  void ReadLoop(std::stop_token stop) {
    std::deque<Call*> failed;
    std::vector<Reply> replies;
    std::vector<Call*> answered;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      reader_idle_ = true;
      reader_cv_.wait(lock, stop,
                      [&] { return !flight_.empty() && conn_ && !broken_; });
      reader_idle_ = false;
      if (stop.stop_requested()) break;
      Call* head = flight_.front();
      const bool real = head->written;
      const net::Deadline deadline =
          real ? head->read_deadline : Clock::now() + kUnwrittenSlice;
      Conn* conn = conn_.get();
      reading_ = true;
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
      reading_ = false;
      if (broken_) {
        // The writer failed the connection meanwhile, and its commands.
        writer_cv_.notify_one();
      } else if (!err.ok()) {
        if (real || !net::IsTimeout(err)) Break(err, &failed);
      } else {
        for (Reply& r : replies) {
          if (r.type != ReplyType::kBroken) {
            r = flight_.empty()
                    ? Failed(Error::New("redis: reply without a command"))
                    : SingleValue(std::move(r));
          }
          if (r.type == ReplyType::kBroken) {
            // The failed reply is its command's; later ones get the error.
            if (!flight_.empty()) flight_.front()->replies.push_back(r);
            Break(r.err, &failed);
            break;
          }
          if (r.type == ReplyType::kErrorReply &&
              r.err.text().starts_with("READONLY ")) {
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
        if (draining_ && flight_.empty()) writer_cv_.notify_one();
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
  }

  const PipelineOptions& options_;
  Pool& pool_;
  const Initializer& initialize_;

  std::mutex mu_;
  std::condition_variable_any writer_cv_;  // work for the writer
  std::condition_variable_any reader_cv_;  // commands in flight
  std::deque<Call*> queue_;   // not yet taken, oldest first; guarded by mu_
  std::deque<Call*> flight_;  // taken, awaiting replies; guarded by mu_
  // Set and cleared only by the writer; the reader uses it while reading_.
  std::unique_ptr<Conn> conn_;   // guarded by mu_
  Clock::time_point ready_at_;   // when conn_ was ready; guarded by mu_
  bool broken_ = false;          // conn_ must be closed; guarded by mu_
  bool draining_ = false;        // "READONLY " seen: conn_ takes nothing more
  bool reading_ = false;         // the reader uses conn_; guarded by mu_
  bool closed_ = false;          // guarded by mu_
  bool writer_idle_ = false;     // guarded by mu_
  bool reader_idle_ = false;     // guarded by mu_
  uint64_t batches_ = 0;         // guarded by mu_
  Error failed_with_;            // the error of the last Break; guarded by mu_
  std::atomic<bool> up_{false};  // conn_ takes commands

  // Last, so that they are stopped before the state above goes away.
  std::jthread reader_;
  std::jthread writer_;
};

Pipeline::Pipeline(PipelineOptions options, Pool& pool, Initializer initialize)
    : options_(options), pool_(pool), initialize_(std::move(initialize)) {
  const int n = std::max(options_.connections, 1);
  for (int i = 0; i < n; ++i) {
    lanes_.push_back(std::make_unique<Lane>(options_, pool_, initialize_));
  }
}

Pipeline::~Pipeline() = default;

Pipeline::Lane& Pipeline::Choose() {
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
  Lane& lane = Choose();
  if (!lane.Queue(&call)) {
    return AllFailed(cmds.size(), Error::New(std::string(kErrClosed)));
  }
  std::unique_lock lock(call.mu);
  if (!call.cv.wait_until(lock, call.queued + options_.pool_timeout,
                          [&] { return call.done; })) {
    lock.unlock();
    if (lane.Withdraw(&call)) {
      pool_.CountTimeout();
      return AllFailed(cmds.size(), Error::New(std::string(kErrPoolTimeout)));
    }
    // In flight: its own deadlines bound the wait.
    lock.lock();
    call.cv.wait(lock, [&] { return call.done; });
  }
  return std::move(call.replies);
}

void Pipeline::Close() {
  for (auto& lane : lanes_) lane->Close();
}

}  // namespace redis
