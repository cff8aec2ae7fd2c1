// Many threads logging at once: every line must come out whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "tests/pkg/log/log_testing.h"

namespace {

using logging::Level;
using logging_testing::FixedClock;
using logging_testing::LocalInstant;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200;

// A sink that is not safe on its own: it appends byte by byte and yields in
// between, so two writers that are not kept apart by the logger's lock mix
// their bytes (and ThreadSanitizer reports the race).
class SlowSink : public logging::Sink {
 public:
  // Reserves room up front so that a missing lock shows as mixed lines
  // rather than as a crash inside the string.
  explicit SlowSink(std::string* out) : out_(out) { out_->reserve(1 << 20); }
  void Write(std::string_view line) override {
    for (char c : line) {
      out_->push_back(c);
      if (c == ' ') std::this_thread::yield();
    }
  }

 private:
  std::string* out_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks that text holds every line of every thread exactly once, whole, and
// each thread's lines in the order it wrote them. prefix is what precedes
// "thread T line N" on each line, suffix what follows it.
void ExpectWholeLines(const std::string& text, const std::string& prefix,
                      const std::string& suffix) {
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::map<int, int> next;  // thread -> next line number expected
  for (const std::string& line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    ASSERT_GE(line.size(), prefix.size() + suffix.size()) << line;
    ASSERT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix),
              0)
        << line;
    int t = -1, n = -1;
    std::string middle =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    ASSERT_EQ(std::sscanf(middle.c_str(), "thread %d line %d", &t, &n), 2)
        << line;
    EXPECT_EQ(middle, "thread " + std::to_string(t) + " line " +
                          std::to_string(n) + " padding padding padding")
        << line;
    EXPECT_EQ(n, next[t]) << line;
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread);
}

std::string Message(int t, int n) {
  return "thread " + std::to_string(t) + " line " + std::to_string(n) +
         " padding padding padding";
}

TEST(ConcurrentLogTest, KeyValueLinesNeverMix) {
  FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 0, 0), 0);
  std::string out;
  auto log = logging::NewKeyValueLogger(std::make_unique<SlowSink>(&out),
                                        Level::kInfo, clock);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLinesPerThread; ++n) {
          if (n % 2 == 0) {
            log->Info(Message(t, n));
          } else {
            log->Error("%v", errors::Error::New(Message(t, n)));
          }
        }
      });
    }
  }
  // Levels differ, so compare from the message on.
  std::string normalised;
  for (std::string line : SplitLines(out)) {
    const std::string info = "time=2024-03-05T14:07:09.000Z level=INFO ";
    const std::string error = "time=2024-03-05T14:07:09.000Z level=ERROR ";
    if (line.rfind(info, 0) == 0) {
      line = line.substr(info.size());
    } else if (line.rfind(error, 0) == 0) {
      line = line.substr(error.size());
    }
    normalised += line + "\n";
  }
  ExpectWholeLines(normalised, "msg=\"", "\"");
}

TEST(ConcurrentLogTest, LevelLinesShareTheProcessLogLock) {
  FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 0, 0), 0);
  std::string out;
  logging::ProcessLog plog(std::make_unique<SlowSink>(&out), clock);
  auto level = logging::NewLevelLogger(plog, Level::kInfo);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLinesPerThread; ++n) {
          switch ((t + n) % 3) {
            case 0:
              plog.Print({"P", Message(t, n)});
              break;
            case 1:
              plog.Printf("P %v", {Message(t, n)});
              break;
            default:
              level->Info("P " + Message(t, n));
              break;
          }
        }
      });
    }
  }
  std::string normalised;
  for (std::string line : SplitLines(out)) {
    const std::string h = "2024/03/05 14:07:09 ";
    ASSERT_EQ(line.rfind(h, 0), 0u) << line;
    line = line.substr(h.size());
    if (line.rfind("INFO ", 0) == 0) line = line.substr(5);
    normalised += line + "\n";
  }
  ExpectWholeLines(normalised, "P ", "");
}

TEST(ConcurrentLogTest, FileLinesNeverMix) {
  char path[] = "/tmp/log_concurrent_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  int reader = dup(fd);
  FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 0, 0), 0);
  auto log = logging::NewKeyValueLogger(logging::NewFdSink(fd, true),
                                        Level::kInfo, clock);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLinesPerThread; ++n) log->Info(Message(t, n));
      });
    }
  }
  std::string text;
  char buf[1 << 16];
  off_t off = 0;
  for (ssize_t got; (got = pread(reader, buf, sizeof buf, off)) > 0;
       off += got) {
    text.append(buf, static_cast<size_t>(got));
  }
  close(reader);
  ExpectWholeLines(text, "time=2024-03-05T14:07:09.000Z level=INFO msg=\"",
                   "\"");
}

}  // namespace
