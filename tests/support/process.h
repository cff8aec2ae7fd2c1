// A child process for end-to-end tests: started with its own working
// directory, its standard output and error captured line by line, ended by
// its PID. Thread-safe.
#ifndef LARKSPUR_TESTS_SUPPORT_PROCESS_H_
#define LARKSPUR_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace testsupport {

// One line of output and when it arrived.
struct Line {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class Process {
 public:
  Process() = default;
  ~Process();  // SIGKILLs a child still running, then reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path) with argv, in directory cwd (empty: ours),
  // with our environment and the "NAME=value" entries of env besides.
  errors::Error Start(const std::vector<std::string>& argv,
                      const std::string& cwd = "",
                      const std::vector<std::string>& env = {});

  // Sends sig to the child.
  void Signal(int sig);

  // Waits up to `limit` for the child to end. Returns its wait status, or
  // nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Waits up to `limit` for a line of standard output (or, with
  // from_stderr, standard error) for which pred(index, line) holds, and
  // returns its index; gives up early once the stream has ended without
  // one. pred runs under the process's lock and must not call back in.
  std::optional<size_t> WaitLineIndex(
      const std::function<bool(size_t, const Line&)>& pred,
      std::chrono::milliseconds limit, bool from_stderr = false);
  // The same for pred(text); returns the line's text.
  std::optional<std::string> WaitLine(
      const std::function<bool(const std::string&)>& pred,
      std::chrono::milliseconds limit, bool from_stderr = false);
  // Shorthand: the first line containing `needle`.
  std::optional<std::string> WaitFor(const std::string& needle,
                                     std::chrono::milliseconds limit,
                                     bool from_stderr = false);

  std::vector<std::string> StdoutLines();
  std::vector<std::string> StderrLines();
  // Every line of standard output so far, with its arrival time.
  std::vector<Line> StdoutTimedLines();
  // Line i of standard output, which must exist.
  Line StdoutLine(size_t i);
  pid_t pid() const { return pid_; }

 private:
  void Pump(int fd, bool is_stderr);

  pid_t pid_ = -1;
  std::optional<int> status_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> out_, err_;                 // guarded by mu_
  bool out_ended_ = false, err_ended_ = false;  // guarded by mu_
  std::thread out_thread_, err_thread_;
};

// "exited N" or "killed by signal N", for test messages.
std::string DescribeStatus(int status);

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_PROCESS_H_
