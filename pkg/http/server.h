// The HTTP/1.1 server: accepts TCP connections and serves each on a
// thread of its own, with no time limits.
//
// Threads. Serve runs the accept loop on the calling thread. Each accepted
// connection gets a new thread with a 256 KiB stack, created detached, which
// owns the connection's socket and serves its requests one after another.
// New threads inherit the signal mask of the thread that runs Serve: the
// entry point blocks SIGINT and SIGTERM before serving, so that only its
// signal watcher receives them, and connection threads keep them blocked.
//
// Close may be called from any thread. The handler must stay valid until
// Close has returned (or for the life of the process).
#ifndef LARKSPUR_PKG_HTTP_SERVER_H_
#define LARKSPUR_PKG_HTTP_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/response.h"
#include "pkg/net/net.h"

namespace http {

// The stack size of connection threads.
inline constexpr size_t kConnThreadStack = 256 * 1024;

class Server {
 public:
  explicit Server(Handler handler);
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

  // Stops accepting, shuts down every open connection and waits until their
  // threads have finished. Later calls do nothing.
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
