// Test peers for the Redis client: a real redis-server in a temporary
// folder, and a raw-socket server that records what a client sends.
//
// RedisServer runs `redis-server --save "" --appendonly no --bind 127.0.0.1
// --port N --dir TMP` (plus any extra arguments) on a free loopback port,
// waits until it answers PING, and stops it by its PID. It can pause the
// server (SIGSTOP), resume it (SIGCONT), stop it and start it again on the
// same port. Cli runs redis-cli against it, as an independent client for
// checking what the server holds. With ServerTLS the server listens with
// TLS only, on that port (--port 0 --tls-port N), and Cli and the readiness
// check speak TLS to it.
//
// RespRecorder listens on a free loopback port, accepts connections one at
// a time, records every chunk of bytes it receives and answers each
// complete RESP command with the next scripted reply.
//
// Neither class is thread-safe except where noted; both stop their peers
// in their destructors.
#ifndef LARKSPUR_TESTS_SUPPORT_REDIS_SERVER_H_
#define LARKSPUR_TESTS_SUPPORT_REDIS_SERVER_H_

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace testsupport {

// The files a server listens with TLS with: its certificate and key, and
// the CA that peers' certificates are checked against (redis-cli trusts it
// and shows the same certificate).
struct ServerTLS {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool auth_clients = false;  // require a client certificate signed by ca
};

class RedisServer {
 public:
  // extra_args are appended to the command line, e.g. {"--requirepass",
  // "secret"}.
  explicit RedisServer(std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server on a free port (the first time) or on the port it
  // had before, and waits up to 5 s for it to answer. Fails with a text
  // that names what went wrong; the server's log is in dir()/redis.log.
  errors::Error Start();
  // Stops the server with SIGTERM (SIGKILL after 5 s) and reaps it.
  void Stop();
  // Ends the server at once with SIGKILL and reaps it: no shutdown save, no
  // goodbye to replicas or to the cluster bus.
  void Kill();
  // Stop, then Start on the same port.
  errors::Error Restart() {
    Stop();
    return Start();
  }
  // SIGSTOP / SIGCONT: the server keeps its sockets but stops answering;
  // the kernel still accepts new connections into its backlog.
  void Pause();
  void Resume();

  // Runs redis-cli -h 127.0.0.1 -p port ARGS... and returns its standard
  // output without the final line feed.
  std::string Cli(const std::vector<std::string>& args) const;

  // A configuration file to write into dir() and pass before the command
  // line's flags (sentinels need one they can rewrite). Call before Start.
  void set_config(std::string text) { config_ = std::move(text); }
  // TLS only, from the next Start on.
  void set_tls(ServerTLS tls) { tls_ = std::move(tls); }

  // redis-cli's flags that reach this server: -h, -p and, with TLS, --tls
  // and its files.
  std::vector<std::string> CliFlags() const;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

 private:
  errors::Error StartOnce();
  errors::Error WaitReady();

  std::vector<std::string> extra_args_;
  std::string config_;
  std::optional<ServerTLS> tls_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A loopback TCP port that was free a moment ago (bound, then released):
// below the ephemeral range when there is room, so that outgoing
// connections do not take it meanwhile; otherwise one the kernel chose.
int FreePort();

// Runs argv (argv[0] looked up in PATH), waits for it, and returns its
// standard output; standard error is discarded.
std::string RunCommand(const std::vector<std::string>& argv);

class RespRecorder {
 public:
  RespRecorder();
  ~RespRecorder();
  RespRecorder(const RespRecorder&) = delete;
  RespRecorder& operator=(const RespRecorder&) = delete;

  // Replies to send, in order, one per complete command received (across
  // connections). A reply of "" sends nothing (the client then waits);
  // "<close>" closes the connection instead of replying. Once the script
  // runs out, each command gets "+OK\r\n". Thread-safe.
  void Script(std::vector<std::string> replies);

  // Bytes received on connection `conn` (0 is the first accepted), split
  // into the chunks that recv returned. Waits up to 5 s for at least
  // min_bytes of them. Thread-safe.
  std::vector<std::string> Chunks(size_t conn, size_t min_bytes = 1);
  // The chunks joined.
  std::string Received(size_t conn, size_t min_bytes = 1);
  // While held, replies are kept instead of sent (bytes go on being
  // received and recorded); Release sends what each connection was kept,
  // in one send, and replies are sent again as they come. Thread-safe.
  void HoldReplies();
  void ReleaseReplies();
  // Connections accepted so far. Thread-safe.
  size_t Connections();
  // Whether connection conn has ended: the client closed it (an EOF was
  // read) or a "<close>" reply did. Waits up to wait_ms for that.
  bool Closed(size_t conn, int wait_ms = 2000);

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Serve
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> script_;                 // guarded by mu_
  std::vector<std::vector<std::string>> chunks_;   // guarded by mu_
  std::vector<bool> peer_closed_;                  // guarded by mu_
  bool holding_ = false;                           // guarded by mu_
  std::vector<std::pair<int, std::string>> held_;  // fd, replies; by mu_
  std::thread thread_;
};

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_REDIS_SERVER_H_
