// Connections that wait for their next request without a thread of their
// own, and the reused threads that serve them when it arrives.
//
// A parked connection's descriptor (net::Stream::fd) sits in one epoll set. The
// set's threads wait on it together; when bytes (or the client's close) arrive,
// one of them takes the connection out of the set and hands it to `ready` on
// its own thread, which serves what has arrived and parks the connection again
// or closes it. Each socket is watched with EPOLLONESHOT, so that one
// arrival wakes one thread once. When a parked connection's deadline
// passes first, a thread hands it to `expired` instead.
//
// Threads: whenever a thread leaves the wait to serve and no other is
// left waiting, it starts one more first, so that a handler that blocks
// (on the store, say) never holds other connections back. A thread that
// has waited `keep_idle` with nothing to do ends, as long as another still
// waits. Threads are started detached through SpawnDetached; Stop waits
// until they have all ended.
//
// Park, Forget and Stop may be called from any thread.
#ifndef LARKSPUR_PKG_HTTP_PARKING_H_
#define LARKSPUR_PKG_HTTP_PARKING_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"
#include "pkg/sys/fd.h"

namespace http {

class ParkingSet {
 public:
  // What the set keeps of a connection; embedded in the owner's record.
  // The owner sets fd (its stream's descriptor) and owner; the rest
  // belongs to the set. The set learns of input from the descriptor
  // alone: the owner parks a stream only once the stream itself has said
  // it is not readable (net::Stream::WaitReadable), so that no input
  // buffered inside the stream waits unseen.
  struct Slot {
    int fd = -1;
    void* owner = nullptr;  // the record the slot belongs to
    uint32_t generation = 0;
    bool watched = false;  // registered in the epoll set
    bool parked = false;
    net::Deadline deadline;
  };
  using Callback = std::function<void(Slot*)>;

  ParkingSet(Callback ready, Callback expired,
             std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
  // Stop.
  ~ParkingSet();
  ParkingSet(const ParkingSet&) = delete;
  ParkingSet& operator=(const ParkingSet&) = delete;

  // Creates the epoll set and starts the first thread, which inherits the
  // caller's signal mask (as do the threads it starts). Fails with
  // "epoll_create1: <cause>" and the like.
  errors::Error Start();

  // Parks slot until bytes arrive or `deadline` passes. The caller gives up
  // the connection until a callback hands it back. Fails when the socket
  // cannot be watched ("epoll_ctl: <cause>"); the caller keeps it then.
  errors::Error Park(Slot* slot, net::Deadline deadline);

  // Before the owner of a slot that is not parked closes its socket and
  // frees it: the set forgets it.
  void Forget(Slot* slot);

  // Whether a thread waits for parked connections now: a new connection
  // parked then is taken up at once; with none, the caller had better serve
  // it on a thread of its own and Join afterwards.
  bool HasWaitingThread();

  // The calling thread becomes one of the set's threads, until it is not
  // needed any more (see keep_idle) or Stop; returns at once after Stop.
  void Join();

  // Lets every thread end once it has finished what it serves, and waits
  // for them. Connections still parked stay as they are: their owner
  // closes them. Later calls do nothing.
  void Stop();

  // Threads that exist now.
  size_t threads();

 private:
  // The loop of each thread.
  void Run();
  // Starts one more thread; false when that failed.
  bool Spawn();
  static uint64_t Key(const Slot* s) {
    return uint64_t{s->generation} << 32 | static_cast<uint32_t>(s->fd);
  }

  const Callback ready_;
  const Callback expired_;
  const std::chrono::milliseconds keep_idle_;
  sys::Fd epoll_;
  sys::Fd wake_;  // in the set: a new earliest deadline
  sys::Fd stop_;  // in the set, never drained once written: Stop

  std::mutex mu_;
  std::condition_variable ended_;
  // Slots by descriptor, so that an event names a slot only while it
  // lives; guarded by mu_.
  std::vector<Slot*> by_fd_;
  uint32_t generations_ = 0;  // guarded by mu_
  // Parked slots with a deadline, earliest first; guarded by mu_.
  std::set<std::pair<net::Clock::time_point, Slot*>> deadlines_;
  size_t threads_ = 0;     // guarded by mu_
  size_t waiting_ = 0;     // guarded by mu_; threads in epoll_wait
  bool started_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_PARKING_H_
