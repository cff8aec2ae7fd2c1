#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

Process::~Process() {
  if (pid_ > 0 && !Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    Wait(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

errors::Error Process::Start(const std::vector<std::string>& argv,
                             const std::string& cwd,
                             const std::vector<std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return errors::Error::FromErrno("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return errors::Error::FromErrno("pipe", errno);
  }
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork: the child may only exec.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return errors::Error::FromErrno("fork", errno);
  if (pid == 0) {
    // The child: default signal handling and an empty mask, whatever the
    // test runner set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pid_ = pid;
  out_thread_ = std::thread([this, fd = out[0]] { Pump(fd, false); });
  err_thread_ = std::thread([this, fd = err[0]] { Pump(fd, true); });
  return {};
}

void Process::Pump(int fd, bool is_stderr) {
  std::vector<Line>& lines = is_stderr ? err_ : out_;
  // Carries an unfinished line between reads: "ab\ncd" then "ef\n" gives ab and cdef.
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken before locking, so waiting for mu_ does not skew it.
    auto now = std::chrono::steady_clock::now();
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back({pending.substr(0, nl), now});
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!pending.empty()) {
    lines.push_back({pending, std::chrono::steady_clock::now()});
  }
  (is_stderr ? err_ended_ : out_ended_) = true;
  // The end flag is set after the last line under the same lock, so a waiter that sees it has
  // every line.
  cv_.notify_all();
}

void Process::Signal(int sig) {
  // Never signal a child already reaped: its PID may belong to another
  // process by now.
  if (pid_ <= 0 || Wait(std::chrono::milliseconds(0))) return;
  ::kill(pid_, sig);
}

// Returns the raw wait status, as DescribeStatus expects, or nothing on timeout or error.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // waitpid reports an exit only once, so later calls need the stored value.
      if (status_) return status_;
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mu_);
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after polling, so a zero limit still polls once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<size_t> Process::WaitLineIndex(
    const std::function<bool(size_t, const Line&)>& pred,
    std::chrono::milliseconds limit, bool from_stderr) {
  std::unique_lock lock(mu_);
  const std::vector<Line>& lines = from_stderr ? err_ : out_;
  const bool& ended = from_stderr ? err_ended_ : out_ended_;
  std::optional<size_t> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (pred(i, lines[i])) {
        found = i;
        return true;
      }
    }
    return ended;
  });
  return found;
}

std::optional<std::string> Process::WaitLine(
    const std::function<bool(const std::string&)>& pred,
    std::chrono::milliseconds limit, bool from_stderr) {
  std::optional<std::string> text;
  WaitLineIndex(
      [&](size_t, const Line& line) {
        if (!pred(line.text)) return false;
        // Copied under the lock, as later output may move the lines.
        text = line.text;
        return true;
      },
      limit, from_stderr);
  return text;
}

std::optional<std::string> Process::WaitFor(const std::string& needle,
                                            std::chrono::milliseconds limit,
                                            bool from_stderr) {
  return WaitLine(
      [&](const std::string& l) { return l.find(needle) != std::string::npos; },
      limit, from_stderr);
}

namespace {

// The caller must hold mu_.
std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const Line& l : lines) texts.push_back(l.text);
  return texts;
}

}  // namespace

std::vector<std::string> Process::StdoutLines() {
  std::lock_guard lock(mu_);
  return Texts(out_);
}

std::vector<std::string> Process::StderrLines() {
  std::lock_guard lock(mu_);
  return Texts(err_);
}

std::vector<Line> Process::StdoutTimedLines() {
  std::lock_guard lock(mu_);
  return out_;
}

Line Process::StdoutLine(size_t i) {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range if that line has not arrived. Lines are only appended, so an index
  // from WaitLineIndex stays valid.
  return out_.at(i);
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace testsupport
