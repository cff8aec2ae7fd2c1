#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using errors::Error;

// Forks and execs argv with standard output on out_fd (or /dev/null when
// -1) and standard error on /dev/null. Everything the child needs is built
// before fork, which is all it may safely do in a threaded process.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  // execvp may allocate; resolve the program in PATH before forking.
  std::string program = argv[0];
  // When no PATH entry has the program, the bare name is kept; execv then looks for it in the
  // current directory, and if that fails the child exits with 127.
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string candidate =
          std::string(dirs.substr(0, colon)) + "/" + argv[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      // "/usr/bin:/bin" leaves "/bin" after the first pass; that one has no colon, so dirs becomes
      // empty and the loop ends.
      dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    }
  }
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The signal mask survives both fork and exec. If the calling thread had SIGTERM blocked, the
  // server would inherit that and Stop would have to wait for its SIGKILL.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR);
  // dup2 leaves close-on-exec off on the copy, so descriptor 1 survives the exec although
  // RunCommand's pipe ends were opened with O_CLOEXEC.
  dup2(out_fd >= 0 ? out_fd : null, 1);
  dup2(null, 2);
  setpgid(0, 0);  // a terminal's ^C reaches the test, not the server
  execv(program.c_str(), args.data());
  // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(127);
}

// Connects to 127.0.0.1:port and sends PING; true once any reply arrives
// (+PONG, or -NOAUTH from a server that wants a password).
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    ok = poll(&p, 1, 1000) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  close(fd);
  return ok;
}

// Length of the complete RESP command (an array of bulk strings) at the
// start of buf, or 0 when more bytes are needed.
size_t CommandLength(std::string_view buf) {
  // "*1\r\n$4\r\nPING\r\n" moves pos to 4, then to 8 past "$4\r\n", then by 4 + 2 to 14, the whole
  // length. With only 12 of those bytes present, 14 exceeds the size and the result is 0. Input
  // that does not begin with '*' also gives 0, so Serve records it but sends no reply.
  size_t pos = 0;
  auto line = [&](long* n) {
    size_t end = buf.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) return false;
    *n = std::strtol(std::string(buf.substr(pos + 1, end - pos - 1)).c_str(),
                     nullptr, 10);
    pos = end + 2;
    return true;
  };
  long count;
  if (buf.empty() || buf[0] != '*' || !line(&count)) return 0;
  for (long i = 0; i < count; ++i) {
    long len;
    if (!line(&len)) return 0;
    pos += static_cast<size_t>(len) + 2;
    if (pos > buf.size()) return 0;
  }
  return pos;
}

// Binds a socket to 127.0.0.1:port (0: any free port), closes it and
// returns the port it was bound to, or 0 when the bind failed.
int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound = ntohs(sa.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int FreePort() {
  // The kernel would pick from the ephemeral range, from which it also picks
  // the local port of every outgoing connection on the machine: with many
  // tests connecting at once, one of those sometimes took the port before
  // the server could bind it. So a port between 20000 and the start of that
  // range is tried first.
  int low = 0, high = 0;
  if (std::FILE* f =
          std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  constexpr int kFirst = 20000;
  std::mt19937 gen(std::random_device{}());
  // If the range starts at 32768, ports 20000 to 32767 are drawn. With a start of 21000 or less,
  // or an unreadable file (low is 0), the loop is skipped and the kernel chooses. A failed bind
  // returns 0, which cannot equal a drawn port.
  for (int attempt = 0; low > kFirst + 1000 && attempt < 100; ++attempt) {
    int port = std::uniform_int_distribution<int>(kFirst, low - 1)(gen);
    if (BindLoopback(port) == port) return port;
  }
  return BindLoopback(0);
}

std::string RunCommand(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = Spawn(argv, p[1]);
  // The parent must drop its own write end before reading, or read would not report end of file
  // after the child exits.
  close(p[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(p[0]);
  // Reaping comes after the output is drained, since a child blocked on a full pipe would not
  // exit. The exit status is dropped, so callers judge success by the output. If fork failed, the
  // result is empty.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

RedisServer::RedisServer(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "redis-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Stop has
    // run first, so the server no longer writes into the folder.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Error RedisServer::Start() {
  if (pid_ > 0) return Error::New("redis-server is already running");
  if (dir_.empty()) return Error::New("no temporary folder for redis-server");
  bool fixed_port = port_ != 0;
  Error err;
  // A port found free may be taken before the server binds it; try others.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // On the first start each attempt draws a new port, up to five. Once port_ is set it is kept,
    // and the same port gets at most three attempts.
    if (!fixed_port) port_ = FreePort();
    err = StartOnce();
    if (err.ok()) return err;
    if (fixed_port && attempt >= 2) break;  // TIME_WAIT is not the issue
  }
  return err;
}

Error RedisServer::StartOnce() {
  std::vector<std::string> argv = {"redis-server"};
  if (!config_.empty()) {
    std::string path = dir_ + "/redis.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return Error::FromErrno("open " + path, errno);
    bool written =
        std::fwrite(config_.data(), 1, config_.size(), f) == config_.size();
    if (std::fclose(f) != 0 || !written) {
      return Error::New("cannot write " + path);
    }
    argv.push_back(path);
  }
  // With TLS, no plain port: the TLS one takes its number.
  std::string plain_port = tls_ ? "0" : std::to_string(port_);
  std::vector<std::string> flags = {
      "--save",      "",          "--appendonly", "no",
      "--bind",      "127.0.0.1", "--port",       plain_port,
      "--dir",       dir_,        "--logfile",    dir_ + "/redis.log",
      "--daemonize", "no"};
  if (tls_) {
    flags.insert(flags.end(),
                 {"--tls-port", std::to_string(port_), "--tls-cert-file",
                  tls_->cert_file, "--tls-key-file", tls_->key_file,
                  "--tls-ca-cert-file", tls_->ca_file, "--tls-auth-clients",
                  tls_->auth_clients ? "yes" : "no"});
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  pid_ = Spawn(argv, -1);
  if (pid_ < 0) return Error::FromErrno("fork", errno);
  return WaitReady();
}

Error RedisServer::WaitReady() {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::New("redis-server exited during start-up (see " + dir_ +
                        "/redis.log)");
    }
    // Over TLS, a reply to redis-cli's PING (a server that wants a
    // password answers too).
    if (tls_ ? !Cli({"ping"}).empty() : Answers(port_)) return {};
    usleep(10'000);
  }
  Stop();
  return Error::New("redis-server did not answer within 5 s");
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A stopped process does not act on SIGTERM until it is continued. Sending SIGTERM first means
  // it is already pending when the server wakes.
  if (paused_) kill(pid_, SIGCONT);
  paused_ = false;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(5'000);
  }
  // port_ and dir_ are kept, so a later Start uses the same port and folder.
  pid_ = -1;
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a process stopped by Pause, so no SIGCONT is needed here.
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  paused_ = false;
}

void RedisServer::Pause() {
  if (pid_ > 0 && kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void RedisServer::Resume() {
  if (pid_ > 0 && kill(pid_, SIGCONT) == 0) paused_ = false;
}

std::vector<std::string> RedisServer::CliFlags() const {
  std::vector<std::string> flags = {"-h", "127.0.0.1", "-p",
                                    std::to_string(port_)};
  if (tls_) {
    flags.insert(flags.end(), {"--tls", "--cacert", tls_->ca_file, "--cert",
                               tls_->cert_file, "--key", tls_->key_file});
  }
  return flags;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli"};
  std::vector<std::string> flags = CliFlags();
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = RunCommand(argv);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

RespRecorder::RespRecorder() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(listen_fd_, 64);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The thread starts last because Serve uses the listening socket and the pipe. Clients can
  // connect as soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

RespRecorder::~RespRecorder() {
  if (write(wake_[1], "x", 1) < 0) {
    // The pipe cannot fail here; nothing else would wake the thread.
  }
  // Serve must have returned before the descriptors it polls are closed.
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(listen_fd_);
}

void RespRecorder::Script(std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

std::vector<std::string> RespRecorder::Chunks(size_t conn, size_t min_bytes) {
  std::unique_lock lock(mu_);
  // The wait's result is ignored: after 5 s the caller gets whatever has arrived, possibly fewer
  // than min_bytes, or an empty list if the connection was never accepted.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    if (conn >= chunks_.size()) return false;
    size_t n = 0;
    for (const auto& c : chunks_[conn]) n += c.size();
    return n >= min_bytes;
  });
  return conn < chunks_.size() ? chunks_[conn] : std::vector<std::string>{};
}

std::string RespRecorder::Received(size_t conn, size_t min_bytes) {
  std::string all;
  for (const std::string& c : Chunks(conn, min_bytes)) all += c;
  return all;
}

void RespRecorder::HoldReplies() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void RespRecorder::ReleaseReplies() {
  std::lock_guard lock(mu_);
  holding_ = false;
  for (const auto& [fd, replies] : held_) {
    send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
  }
  held_.clear();
}

size_t RespRecorder::Connections() {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

bool RespRecorder::Closed(size_t conn, int wait_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
    return conn < peer_closed_.size() && peer_closed_[conn];
  });
}

void RespRecorder::Serve() {
  struct Peer {
    int fd;
    size_t index;
    std::string pending;
  };
  std::vector<Peer> peers;
  // Ends a connection, with the replies held for it; needs mu_.
  auto end = [&](Peer& peer) {
    peer_closed_[peer.index] = true;
    std::erase_if(held_, [&](const auto& h) { return h.first == peer.fd; });
    close(peer.fd);
    peer.fd = -1;
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mu_);
        peers.push_back({fd, chunks_.size(), {}});
        chunks_.emplace_back();
        peer_closed_.push_back(false);
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Peer& peer = peers[i - 2];
      char buf[65536];
      ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        end(peer);
        cv_.notify_all();
        continue;
      }
      chunks_[peer.index].emplace_back(buf, static_cast<size_t>(n));
      peer.pending.append(buf, static_cast<size_t>(n));
      while (size_t len = CommandLength(peer.pending)) {
        peer.pending.erase(0, len);
        std::string reply = "+OK\r\n";
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
        if (reply == "<close>") {
          end(peer);
          break;
        }
        if (holding_) {
          auto it =
              std::find_if(held_.begin(), held_.end(),
                           [&](const auto& h) { return h.first == peer.fd; });
          if (it == held_.end()) it = held_.insert(held_.end(), {peer.fd, ""});
          it->second += reply;
        } else if (!reply.empty()) {
          send(peer.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      cv_.notify_all();
    }
    std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
  }
  for (const Peer& p : peers) close(p.fd);
}

}  // namespace testsupport
