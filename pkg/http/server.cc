#include "pkg/http/server.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/http/conn.h"
#include "pkg/http/parking.h"
#include "pkg/http/workers.h"
#include "pkg/log/log.h"
#include "pkg/runtime/loop.h"
#include "pkg/sys/thread.h"

namespace http {
namespace {

using errors::Error;
using std::chrono::milliseconds;

// Accept failures that say nothing about the listener itself: the process
// or the system is short of descriptors or memory, or the connection being
// accepted failed on its way in.
bool IsTemporary(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

struct Connection;

// With loop threads: a connection waiting for its next request, with no
// user-space thread, only its descriptor in its loop's epoll set.
struct Waiting : runtime::Waiter {
  explicit Waiting(Connection* conn) : c(conn) {}
  void Fire(bool timed_out) override;
  Connection* c;
  Server::State* st = nullptr;
  runtime::Loop* loop = nullptr;
};

// One accepted connection and everything kept of it between requests.
struct Connection {
  Connection(std::unique_ptr<net::Stream> s, std::string client_ip,
             const ConnLimits& limits)
      : stream(std::move(s)),
        state(*stream, limits),
        client(std::move(client_ip)),
        waiting(this) {
    slot.fd = stream->fd();
    slot.owner = this;
  }

  std::unique_ptr<net::Stream> stream;
  ConnState state;
  std::string client;  // the IP address, when connections per client count
  ParkingSet::Slot slot;
  Waiting waiting;
  bool owned = false;  // its descriptor belongs to its loop (Loop::Own)
};

Connection* FromSlot(ParkingSet::Slot* slot) {
  return static_cast<Connection*>(slot->owner);
}

// "10.0.0.1" of "10.0.0.1:5000", "[::1]" of "[::1]:5000".
std::string HostOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

}  // namespace

struct Server::State {
  State(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        parking([this](ParkingSet::Slot* s) { Serve(FromSlot(s)); },
                [this](ParkingSet::Slot* s) { Finish(FromSlot(s)); }) {}

  // Serves c on the calling thread: all its requests, or with parking
  // those that have arrived, and then parks it again.
  void Serve(Connection* c);
  // Parks c until its next request; closes it when that fails.
  void Park(Connection* c);
  // Closes c and forgets it.
  void Finish(Connection* c);

  // With loop threads. Starts the loops, once; under mu.
  Error StartLoops();
  // On c's loop, once: makes c's descriptor the loop's, and waits.
  void Adopt(Connection* c);
  // On c's loop: waits for c's next request without a user-space thread.
  void Wait(Connection* c);
  // On a fiber of c's loop: serves the requests that have arrived, then
  // waits again.
  void ServeOnLoop(Connection* c);
  // Stops the loops and joins their threads; once no connection is left.
  void StopLoops();

  const Handler handler;
  const ServerOptions options;
  // The parking set serves idle connections only in the thread model.
  const bool parks = options.park_idle && options.threads == 0;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                // guarded by mu
  bool cut = false;                   // guarded by mu; no reply goes out
  net::Listener* listener = nullptr;  // guarded by mu; set while serving
  // The streams of open connections; guarded by mu.
  std::unordered_set<net::Stream*> open;
  size_t conns = 0;  // guarded by mu; open connections
  // Open connections per client IP, when they are capped; guarded by mu.
  std::unordered_map<std::string, size_t> per_client;
  ParkingSet parking;
  // With options.threads: the loops and their threads; set up by the first
  // Serve (under mu), stopped by Close.
  std::vector<std::unique_ptr<runtime::Loop>> loops;
  std::vector<std::jthread> loop_threads;
  size_t next_loop = 0;  // accept thread only: round-robin
};

void Waiting::Fire(bool timed_out) {
  // Its time for a next request has run out: closed without a reply, as
  // a request that never came is in the other models.
  if (timed_out) {
    st->Finish(c);
    return;
  }
  Server::State* s = st;
  Connection* conn = c;
  if (Error err = loop->Spawn([s, conn] { s->ServeOnLoop(conn); }); !err.ok())
    st->Finish(c);
}

Error Server::State::StartLoops() {
  if (!loops.empty()) return {};
  for (size_t i = 0; i < options.threads; ++i) {
    errors::Result<std::unique_ptr<runtime::Loop>> l = runtime::Loop::New();
    if (!l.ok()) {
      loops.clear();  // none runs yet
      return l.error();
    }
    loops.push_back(std::move(*l));
  }
  for (auto& l : loops) {
    runtime::Loop* loop = l.get();
    loop_threads.push_back(sys::SpawnWithSignalsBlocked(
        "http-loop", [loop](std::stop_token) { loop->Run(); }));
  }
  return {};
}

void Server::State::StopLoops() {
  std::vector<std::unique_ptr<runtime::Loop>> stopping;
  std::vector<std::jthread> joining;
  {
    std::lock_guard lock(mu);
    stopping.swap(loops);
    joining.swap(loop_threads);
  }
  for (auto& l : stopping) l->Stop();
  joining.clear();  // joins, before the loops go
}

void Server::State::Adopt(Connection* c) {
  // Edge-triggered for good, so that no wait of a request costs a system
  // call; left to one-shot waits if epoll refuses.
  c->owned = c->waiting.loop->Own(c->stream->fd()).ok();
  Wait(c);
}

void Server::State::Wait(Connection* c) {
  runtime::Loop* loop = c->waiting.loop;
  const int fd = c->stream->fd();
  constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
  // An event that came while a request was served may have been for bytes
  // that request read already: served only if something is there.
  if (loop->TakeReady(fd, kReadable)) {
    char byte;
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      c->waiting.Fire(false);
      return;
    }
  }
  loop->Watch(&c->waiting, fd, kReadable, c->state.NextRequestDeadline());
}

void Server::State::ServeOnLoop(Connection* c) {
  // Requests already buffered (pipelined) are served in turn; a TLS stream
  // may hold input that its descriptor does not show.
  do {
    if (!c->state.ServeNext(handler)) {
      Finish(c);
      return;
    }
  } while (c->state.HasBufferedInput() ||
           (options.tls && c->stream->WaitReadable(net::Clock::now()).ok()));
  c->state.Release();
  Wait(c);
}

void Server::State::Serve(Connection* c) {
  if (!options.park_idle) {
    while (c->state.ServeNext(handler)) {
    }
    Finish(c);
    return;
  }
  // Requests already buffered (pipelined), or arriving soon, are served on
  // this thread; then the connection waits for the next one without it.
  do {
    if (!c->state.ServeNext(handler)) {
      Finish(c);
      return;
    }
  } while (c->state.HasBufferedInput() ||
           c->stream->WaitReadable(net::After(options.park_after)).ok());
  c->state.Release();
  Park(c);
}

void Server::State::Park(Connection* c) {
  errors::Error err = parking.Park(&c->slot, c->state.NextRequestDeadline());
  if (!err.ok()) Finish(c);
}

void Server::State::Finish(Connection* c) {
  if (parks) parking.Forget(&c->slot);
  // On its loop: out of the loop's set before the descriptor closes.
  if (c->owned) c->waiting.loop->Forget(c->stream->fd());
  {
    std::lock_guard lock(mu);
    open.erase(c->stream.get());
    if (!c->client.empty()) {
      auto it = per_client.find(c->client);
      if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    }
    // Closed under the lock, so that Close and CutConnections never shut
    // down a stream while it closes; freed there too, so that Close returns
    // only once every connection's state (a TLS session, say) is gone, and
    // a client that has seen its connection close finds it uncounted.
    c->stream->Close();
    delete c;
    if (--conns == 0) cv.notify_all();
  }
}

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(options))) {}

Server::~Server() { Close(); }

errors::Error Server::ListenAndServe(std::string_view address) {
  errors::Result<net::Listener> listener = net::Listener::Listen(address);
  if (!listener.ok()) return listener.error();
  return Serve(std::move(*listener));
}

errors::Error Server::Serve(net::Listener listener) {
  State& st = *state_;
  const ServerOptions& opt = st.options;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return {};
    // Started here, not earlier: the poller inherits this thread's signal
    // mask.
    if (st.parks) {
      if (Error err = st.parking.Start(); !err.ok()) return err;
    }
    if (opt.threads > 0) {
      if (Error err = st.StartLoops(); !err.ok()) return err;
    }
    st.listener = &listener;
  }
  auto stop_serving = [&](Error err) {
    std::lock_guard lock(st.mu);
    st.listener = nullptr;
    return st.closed ? Error() : err;
  };

  AcceptBackoff backoff;
  // Waits before the next accept after a temporary failure.
  auto back_off = [&](const Error& err) {
    milliseconds wait = backoff.Next();
    logging::Printf("http: Accept error: %v; retrying in %v",
                    {err.text(), FormatBackoff(wait)});
    std::unique_lock lock(st.mu);
    st.cv.wait_for(lock, wait, [&] { return st.closed; });
  };
  bool per_client = opt.max_connections_per_client > 0;

  for (;;) {
    int errnum = 0;
    errors::Result<net::Conn> conn = listener.Accept(&errnum);
    if (!conn.ok()) {
      {
        std::lock_guard lock(st.mu);
        if (st.closed) break;
      }
      if (!IsTemporary(errnum)) return stop_serving(conn.error());
      back_off(conn.error());
      continue;
    }
    backoff.Reset();
    auto tcp = std::make_unique<net::Conn>(std::move(*conn));
    std::string client = per_client ? HostOf(tcp->RemoteAddr()) : "";
    bool refused = false;
    Connection* c = nullptr;
    {
      std::lock_guard lock(st.mu);
      if (st.closed) break;
      if (st.cut) {
        tcp->Close();  // before it is read
        continue;
      }
      if (opt.max_connections > 0 && st.conns >= opt.max_connections) {
        refused = true;
      } else if (per_client) {
        size_t& n = st.per_client[client];
        if (n >= opt.max_connections_per_client) {
          refused = true;
        } else {
          ++n;
        }
      }
      if (!refused) {
        ++st.conns;
        st.open.insert(tcp.get());
      }
    }
    if (refused) {
      // Counted first, so that the count includes it by the time the
      // client sees the close.
      if (opt.on_refused) opt.on_refused();
      tcp->Close();
      continue;
    }
    // Replies are written whole; without this an interim "100 Continue"
    // would hold back the final reply until the client's delayed ACK.
    tcp->SetNoDelay(true);
    // Without time limits a connection thread has nothing else to do while
    // it waits: a blocking socket saves two system calls a read.
    // Not on a loop, whose waits need non-blocking sockets.
    if (!opt.limits.any() && opt.threads == 0) tcp->SetBlocking();
    std::unique_ptr<net::Stream> stream;
    if (!opt.tls) {
      stream = std::move(tcp);
    } else {
      // Shut down and closed through the TLS stream from here on.
      net::Stream* plain = tcp.get();
      stream = opt.tls->Accepted(std::move(tcp));
      std::lock_guard lock(st.mu);
      st.open.erase(plain);
      st.open.insert(stream.get());
    }
    c = new Connection(std::move(stream), std::move(client), opt.limits);
    if (opt.threads > 0) {
      // Each connection lives on one loop, taken in turn.
      runtime::Loop* loop = st.loops[st.next_loop++ % st.loops.size()].get();
      c->waiting.st = &st;
      c->waiting.loop = loop;
      loop->Post([s = &st, c] { s->Adopt(c); });
      continue;
    }
    if (st.parks && st.parking.HasWaitingThread()) {
      // A new connection waits for its first request like any other.
      st.Park(c);
      continue;
    }
    // With no thread free, a new one serves the connection at once (rather
    // than threads being started one after another as connections queue
    // up), and joins the parking set's threads afterwards.
    Error err = SpawnDetached([s = state_, c] {
      s->Serve(c);
      if (s->parks) s->parking.Join();
    });
    if (!err.ok()) {
      st.Finish(c);
      back_off(err);
    }
  }
  return stop_serving({});
}

void Server::CutConnections() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.cut = true;
  for (net::Stream* s : st.open) s->Shutdown();
}

void Server::Close() {
  State& st = *state_;
  {
    std::unique_lock lock(st.mu);
    st.closed = true;
    if (st.listener != nullptr) st.listener->Shutdown();
    // Parked connections wake up to the shutdown like the others, and end.
    for (net::Stream* s : st.open) s->Shutdown();
    st.cv.notify_all();
    st.cv.wait(lock, [&] { return st.conns == 0; });
  }
  st.parking.Stop();
  // No connection is left for a loop to serve.
  st.StopLoops();
}

milliseconds AcceptBackoff::Next() {
  wait_ = wait_.count() == 0 ? milliseconds(5)
                             : std::min(wait_ * 2, milliseconds(1000));
  return wait_;
}

std::string FormatBackoff(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace http
