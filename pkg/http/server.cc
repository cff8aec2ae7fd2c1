#include "pkg/http/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "pkg/http/conn.h"
#include "pkg/log/log.h"

namespace http {
namespace {

using errors::Error;
using std::chrono::milliseconds;

// How long a connection closed with unread input waits for the peer.
constexpr auto kLinger = std::chrono::milliseconds(500);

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

// A TCP connection as a Stream, with no deadlines.
class ConnStream : public Stream {
 public:
  // The socket is switched to blocking mode: a connection thread has
  // nothing else to do while it waits, and a blocking read costs one system
  // call where a non-blocking one costs three (read, poll, read).
  explicit ConnStream(net::Conn& conn) : conn_(conn) { SetBlocking(true); }

  errors::Result<size_t> Read(void* buf, size_t n) override {
    errors::Result<size_t> got = conn_.Read(buf, n);
    if (!got.ok() && got.error().Is(errors::Kind::kEOF)) return size_t{0};
    return got;
  }

  Error Write(std::string_view data) override { return conn_.Write(data); }

  void CloseWriteAndLinger() override {
    ::shutdown(conn_.fd(), SHUT_WR);
    SetBlocking(false);  // so that the deadline below applies
    net::Deadline deadline = net::After(kLinger);
    char buf[4096];
    for (size_t total = 0; total < kMaxDiscardBytes;) {
      errors::Result<size_t> got = conn_.Read(buf, sizeof buf, deadline);
      if (!got.ok()) break;
      total += *got;
    }
  }

 private:
  void SetBlocking(bool on) {
    int flags = ::fcntl(conn_.fd(), F_GETFL);
    if (flags < 0) return;
    flags = on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    ::fcntl(conn_.fd(), F_SETFL, flags);
  }

  net::Conn& conn_;
};

}  // namespace

struct Server::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  const Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                // guarded by mu
  bool cut = false;                   // guarded by mu; no reply goes out
  net::Listener* listener = nullptr;  // guarded by mu; set while serving
  std::unordered_set<int> open_fds;   // guarded by mu
  size_t threads = 0;                 // guarded by mu
};

namespace {

struct ConnStart {
  std::shared_ptr<Server::State> state;
  net::Conn conn;
};

}  // namespace

// The body of a connection thread.
static void* ServeConnThread(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  {
    ConnStream stream(start->conn);
    ServeConn(stream, start->state->handler);
  }
  Server::State& st = *start->state;
  std::lock_guard lock(st.mu);
  st.open_fds.erase(start->conn.fd());
  start->conn.Close();
  if (--st.threads == 0) st.cv.notify_all();
  return nullptr;
}

Server::Server(Handler handler)
    : state_(std::make_shared<State>(std::move(handler))) {}

Server::~Server() { Close(); }

errors::Error Server::ListenAndServe(std::string_view address) {
  errors::Result<net::Listener> listener = net::Listener::Listen(address);
  if (!listener.ok()) return listener.error();
  return Serve(std::move(*listener));
}

errors::Error Server::Serve(net::Listener listener) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return {};
    st.listener = &listener;
  }
  auto stop_serving = [&](Error err) {
    std::lock_guard lock(st.mu);
    st.listener = nullptr;
    return st.closed ? Error() : err;
  };

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnThreadStack);
  // The one place where connection threads are detached: requests in
  // flight are not drained at shutdown, so nothing joins them.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } attr_guard{&attr};

  AcceptBackoff backoff;
  // Waits before the next accept after a temporary failure.
  auto back_off = [&](const Error& err) {
    milliseconds wait = backoff.Next();
    logging::Printf("http: Accept error: %v; retrying in %v",
                    {err.text(), FormatBackoff(wait)});
    std::unique_lock lock(st.mu);
    st.cv.wait_for(lock, wait, [&] { return st.closed; });
  };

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
    // Replies are written whole; without this an interim "100 Continue"
    // would hold back the final reply until the client's delayed ACK.
    conn->SetNoDelay(true);
    int fd = conn->fd();
    auto* start = new ConnStart{state_, std::move(*conn)};
    {
      std::lock_guard lock(st.mu);
      if (st.closed) {
        delete start;
        break;
      }
      if (st.cut) {
        delete start;  // closes the connection before it is read
        continue;
      }
      st.open_fds.insert(fd);
      ++st.threads;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ServeConnThread, start);
    if (rc != 0) {
      {
        std::lock_guard lock(st.mu);
        st.open_fds.erase(fd);
        --st.threads;
      }
      delete start;  // closes the connection
      back_off(Error::FromErrno("pthread_create", rc));
    }
  }
  return stop_serving({});
}

void Server::CutConnections() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.cut = true;
  for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
}

void Server::Close() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.closed = true;
  if (st.listener != nullptr) st.listener->Shutdown();
  for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
  st.cv.notify_all();
  st.cv.wait(lock, [&] { return st.threads == 0; });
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
