// The HTTP/1.1 server: accepts TCP connections and serves each on a
// thread of its own, by default with no time limits and no cap on
// connections (see ServerOptions for both).
//
// Threads. Serve runs the accept loop on the calling thread. Each accepted
// connection gets a new thread with a 256 KiB stack, created detached, which
// owns the connection's socket and serves its requests one after another.
// With park_idle, a connection that waits for its next request holds no
// thread: it is parked in one epoll set (parking.h), and when bytes arrive
// a thread of a pool (workers.h) takes it up, serves what has arrived and
// parks it again. With threads, no connection has a thread: the accept
// loop hands each to one of that many event loops (pkg/runtime), which
// serve its requests on user-space threads (see ServerOptions::threads);
// the loops' threads block the stop signals. New threads inherit the
// signal mask of the thread that
// runs Serve: the entry point blocks SIGINT and SIGTERM before serving, so
// that only its signal watcher receives them, and the server's threads keep
// them blocked.
//
// Close may be called from any thread. The handler must stay valid until
// Close has returned (or for the life of the process).
#ifndef LARKSPUR_PKG_HTTP_SERVER_H_
#define LARKSPUR_PKG_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/conn.h"
#include "pkg/http/response.h"
#include "pkg/net/net.h"

namespace http {

// What a server does beyond serving; the zero values serve every
// connection, for as long as it lasts, on a thread of its own.
struct ServerOptions {
  ConnLimits limits;
  // Open connections in all, and per client IP address; 0: no cap. A
  // connection beyond either is accepted and closed at once, so that the
  // listen queue never fills and other clients can still connect.
  size_t max_connections = 0;
  size_t max_connections_per_client = 0;
  // Connections waiting for their next request give up their thread once
  // they have been quiet for park_after since their last reply. The short
  // wait keeps a busy keep-alive client on its thread: its next request
  // typically comes within a fraction of a millisecond, and taking it up
  // again from the parking set would cost a wake-up of another thread and
  // two more system calls per request.
  // Without effect when threads is set: no connection holds a thread then.
  bool park_idle = false;
  std::chrono::milliseconds park_after{20};
  // Event-loop threads serving every connection; 0: a thread per
  // connection. A connection lives on one loop, taken in turn as it is
  // accepted; while it waits for its next request it holds its descriptor
  // in the loop's epoll set and a few hundred bytes, and when bytes arrive
  // a user-space thread of the loop (pkg/runtime) serves the requests that
  // have arrived, with the same code as a connection thread: every wait of
  // a request switches to the loop's next user-space thread.
  size_t threads = 0;
  // Called on the accept thread for each connection refused by a cap.
  std::function<void()> on_refused;
  // The transport over each accepted TCP connection (TLS); null: plain
  // TCP. Its opening exchange runs on the connection's thread within the
  // first read, so it is bound by the time limits of a first request's
  // head; one that fails closes the connection without a reply.
  std::shared_ptr<const net::Upgrader> tls;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server; Serve must have returned before.
  ~Server();

  // Listens on address ("host:port"; an empty host means every interface,
  // an empty address port 80 on every interface) and serves. Fails at once
  // when listening fails ("listen tcp 127.0.0.1:8080: bind: address already
  // in use"); otherwise as Serve.
  errors::Error ListenAndServe(std::string_view address);

  // Serves connections accepted from listener until Close, then returns
  // success. A temporary accept failure (for example running out of file
  // descriptors) is logged on the process log as
  //   http: Accept error: <text>; retrying in 5ms
  // and retried after a wait that doubles with each failure in a row, from
  // 5 ms up to 1 s. Any other accept failure ends serving and is returned.
  errors::Error Serve(net::Listener listener);

  // For a process about to end with requests in flight: shuts down every
  // open connection, so that no reply that is not yet written reaches its
  // client, and closes each connection accepted from now on before reading
  // from it. Returns at once: the connection threads finish by themselves,
  // their writes failing. Serving goes on until Close.
  void CutConnections();

  // Stops accepting, shuts down every open connection and waits until they
  // are closed and the server's threads have finished. Later calls do
  // nothing.
  void Close();

  // What the accept loop shares with the connection threads.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The waits of the accept loop after temporary failures in a row: 5 ms,
// doubling with each further failure, at most 1 s; a successful accept
// starts the sequence over.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { wait_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds wait_{0};
};

// "5ms", "640ms", "1s": a back-off wait as the accept log line shows it.
std::string FormatBackoff(std::chrono::milliseconds d);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_SERVER_H_
