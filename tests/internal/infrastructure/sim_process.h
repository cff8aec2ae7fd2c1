// Runs the SMSC simulator binary (tools/smsc-sim) as a child process on a
// free loopback port and follows its standard output line by line, with
// the time each line arrived, for tests and benchmarks.
#ifndef LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_
#define LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace simtest {

using Clock = std::chrono::steady_clock;
using testsupport::Line;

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
    args.insert(args.begin(), {binary, "--port=0"});
    if (!p->proc_.Start(args).ok()) return nullptr;
    auto first = p->WaitLine("listening on ", std::chrono::seconds(10));
    if (!first) return nullptr;
    p->addr_ = first->text.substr(std::string_view("listening on ").size());
    return p;
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // "127.0.0.1:PORT".
  const std::string& addr() const { return addr_; }
  pid_t pid() const { return proc_.pid(); }

  // Waits for the next line, not yet returned by WaitLine, that starts
  // with prefix; lines before it with other prefixes are skipped for this
  // prefix but kept for others.
  std::optional<Line> WaitLine(std::string_view prefix,
                               std::chrono::milliseconds timeout) {
    std::lock_guard l(mu_);
    std::optional<size_t> i = proc_.WaitLineIndex(
        [&](size_t index, const Line& line) {
          return (index >= taken_.size() || !taken_[index]) &&
                 line.text.starts_with(prefix);
        },
        timeout);
    if (!i) return std::nullopt;
    if (taken_.size() <= *i) taken_.resize(*i + 1, false);
    taken_[*i] = true;
    return proc_.StdoutLine(*i);
  }

  // Every line with prefix so far.
  std::vector<Line> Lines(std::string_view prefix = "") {
    std::vector<Line> out;
    for (Line& line : proc_.StdoutTimedLines()) {
      if (line.text.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

  void Signal(int sig) { proc_.Signal(sig); }

  // Waits for the process to end and returns its wait status.
  int Wait() {
    for (;;) {
      if (std::optional<int> st = proc_.Wait(std::chrono::hours(1))) return *st;
    }
  }

  // Waits at most timeout for the process to end.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    return proc_.Wait(timeout);
  }

 private:
  SimProcess() = default;

  testsupport::Process proc_;
  std::string addr_;
  std::mutex mu_;            // serialises WaitLine
  std::vector<bool> taken_;  // guarded by mu_
};

}  // namespace simtest

#endif  // LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_SIM_PROCESS_H_
