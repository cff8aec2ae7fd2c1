// Runs the SMSC simulator binary (tools/smsc-sim) as a child process on a
// free loopback port and collects its standard output line by line, with
// the time each line arrived, for tests and benchmarks.
#ifndef LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_
#define LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace simtest {

using Clock = std::chrono::steady_clock;

struct Line {
  std::string text;
  Clock::time_point at;
};

class SimProcess {
 public:
  // Starts the simulator with args (plus --port=0) and waits for its
  // "listening on" line. Returns null when it does not come up.
  static std::unique_ptr<SimProcess> Start(std::vector<std::string> args) {
    return Start(std::string(LARKSPUR_BUILD_DIR) + "/tools/smsc-sim/smsc-sim",
                 std::move(args));
  }

  static std::unique_ptr<SimProcess> Start(const std::string& binary,
                                           std::vector<std::string> args) {
    std::unique_ptr<SimProcess> p(new SimProcess);
    args.insert(args.begin(), "--port=0");
    if (!p->Spawn(binary, args)) return nullptr;
    auto first = p->WaitLine("listening on ", std::chrono::seconds(10));
    if (!first) return nullptr;
    p->addr_ = first->text.substr(std::string_view("listening on ").size());
    return p;
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  ~SimProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // "127.0.0.1:PORT".
  const std::string& addr() const { return addr_; }
  pid_t pid() const { return pid_; }

  // Waits for the next line, not yet returned by WaitLine, that starts
  // with prefix; lines before it with other prefixes are skipped for this
  // prefix but kept for others.
  std::optional<Line> WaitLine(std::string_view prefix,
                               std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && lines_[i].text.rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return lines_[i];
        }
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        // one last look below
        for (size_t i = 0; i < lines_.size(); ++i) {
          if (!taken_[i] && lines_[i].text.rfind(prefix, 0) == 0) {
            taken_[i] = true;
            return lines_[i];
          }
        }
        return std::nullopt;
      }
    }
  }

  // Every line with prefix so far.
  std::vector<Line> Lines(std::string_view prefix = "") {
    std::lock_guard l(mu_);
    std::vector<Line> out;
    for (const Line& line : lines_) {
      if (line.text.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  // Waits for the process to end and returns its wait status.
  int Wait() {
    if (reaped_) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
    return st;
  }

  // Waits at most timeout for the process to end.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  SimProcess() = default;

  bool Spawn(const std::string& binary, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc =
        ::posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    int rfd = fds[0];
    reader_ = std::thread([this, rfd] { ReadOutput(rfd); });
    return true;
  }

  void ReadOutput(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard l(mu_);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back({partial.substr(0, nl), now});
        taken_.push_back(false);
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string addr_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;  // guarded by mu_
  std::vector<bool> taken_;  // guarded by mu_
  bool eof_ = false;         // guarded by mu_
};

}  // namespace simtest

#endif  // LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_
