/*
 * Turns log calls into single lines of text and hands each line to a sink in one Write call. A
 * key/value logger stamps, quotes and writes to a sink of its own; a level logger puts the level
 * name before the message and passes it to a ProcessLog, which adds the date header. Errors reach
 * either logger's text through RenderMessage. Whichever object owns a sink guards it with a mutex,
 * and builds the line before taking the lock. The shared clock, default logger and stderr log are
 * made on first use and never destroyed.
 */
#include "pkg/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace logging {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

class HostClock : public Clock {
 public:
  // POSIX does not require localtime_r to load the time zone itself, so it is loaded once here,
  // before the first offset is asked for.
  HostClock() { tzset(); }
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  long UtcOffsetSeconds(TimePoint t) const override {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm local;
    // When the time cannot be broken down, offset 0 makes the caller print it as UTC.
    if (localtime_r(&secs, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }
};

// The local broken-down time of t and its milliseconds, from the clock's
// offset rather than the host's zone, so that a fixed clock fixes the text.
struct LocalTime {
  struct tm tm;
  long millis;
  long offset;
};

LocalTime ToLocal(const Clock& clock, TimePoint t) {
  using std::chrono::milliseconds;
  // Floor, not truncation toward zero, so instants before 1970 still give
  // the millisecond they fall in.
  auto ms = std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long frac = ms % 1000;
  // C++ division truncates toward zero, so a negative remainder borrows a second: ms = -1 gives
  // secs 0 and frac -1, which become -1 and 999.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  LocalTime out{};
  out.offset = clock.UtcOffsetSeconds(t);
  out.millis = static_cast<long>(frac);
  // Adding the offset first lets gmtime_r, which applies no zone, yield local fields: with offset
  // 3600, 23:30 UTC becomes 00:30 of the next day.
  time_t shifted = static_cast<time_t>(secs + out.offset);
  gmtime_r(&shifted, &out.tm);
  return out;
}

class FdSink : public Sink {
 public:
  // A borrowed descriptor leaves -1 in owner_, so destroying the sink does not close it.
  FdSink(int fd, bool owned) : fd_(fd), owner_(owned ? fd : -1) {}
  explicit FdSink(sys::Fd fd) : fd_(fd.get()), owner_(std::move(fd)) {}
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  void Write(std::string_view line) override {
    // One write(2) for the whole line. Only a signal or a nearly full disk
    // makes it short; the rest then follows so that the line is not cut.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the line is lost; write errors are ignored
      }
      // Without this return, a write that takes nothing would repeat forever.
      if (n == 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  // Must stay declared before owner_: members are initialised in declaration order, and fd.get()
  // has to be read before fd is moved from.
  const int fd_;
  sys::Fd owner_;  // holds fd_ when the sink owns it
};

class DiscardSink : public Sink {
 public:
  void Write(std::string_view) override {}
};

const char* LevelName(Level level) {
  return level == Level::kError ? "ERROR" : "INFO";
}

class KeyValueLogger : public Logger {
 public:
  KeyValueLogger(std::unique_ptr<Sink> sink, Level min, const Clock& clock)
      : sink_(std::move(sink)), min_(min), clock_(clock) {}

  void Info(std::string_view msg) override { Log(Level::kInfo, msg); }
  void Error(std::string_view msg, const errors::Error& err) override {
    Log(Level::kError, RenderMessage(msg, err));
  }

 private:
  void Log(Level level, std::string_view msg) {
    // Tested first, so a dropped message costs no clock reading, quoting or lock.
    if (level < min_) return;
    TimePoint now = clock_.Now();
    std::string line = "time=";
    line += FormatTimestamp(clock_, now);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    line += QuoteValue(msg);
    line += '\n';
    // The time was read before the lock, so lines from competing threads can land slightly out of
    // time order, though they never interleave within this logger.
    std::lock_guard lock(mu_);
    sink_->Write(line);
  }

  std::mutex mu_;
  std::unique_ptr<Sink> sink_;  // guarded by mu_
  const Level min_;
  // Held by reference, so the clock must outlive the logger.
  const Clock& clock_;
};

// Has no mutex because it changes no state of its own; WriteLine does the locking. The ProcessLog
// is only referenced and must outlive this logger.
class LevelLogger : public Logger {
 public:
  LevelLogger(ProcessLog& log, Level min) : log_(log), min_(min) {}

  void Info(std::string_view msg) override { Log(Level::kInfo, msg); }
  void Error(std::string_view msg, const errors::Error& err) override {
    Log(Level::kError, RenderMessage(msg, err));
  }

 private:
  void Log(Level level, std::string_view msg) {
    if (level < min_) return;
    std::string body = LevelName(level);
    body += ' ';
    body += msg;
    log_.WriteLine(body);
  }

  ProcessLog& log_;
  const Level min_;
};

}  // namespace

const Clock& SystemClock() {
  static const HostClock* clock = new HostClock();  // never destroyed
  return *clock;
}

std::unique_ptr<Sink> NewFdSink(int fd, bool owned) {
  return std::make_unique<FdSink>(fd, owned);
}

std::unique_ptr<Sink> NewFdSink(sys::Fd fd) {
  return std::make_unique<FdSink>(std::move(fd));
}

std::unique_ptr<Sink> NewDiscardSink() {
  return std::make_unique<DiscardSink>();
}

std::shared_ptr<Logger> NewKeyValueLogger(std::unique_ptr<Sink> sink, Level min,
                                          const Clock& clock) {
  return std::make_shared<KeyValueLogger>(std::move(sink), min, clock);
}

std::shared_ptr<Logger> NewLevelLogger(ProcessLog& log, Level min) {
  return std::make_shared<LevelLogger>(log, min);
}

Logger& Default() {
  // Leaked on purpose: threads may log while the process exits.
  static Logger* logger = new LevelLogger(ProcessLog::Stderr(), Level::kInfo);
  return *logger;
}

std::string RenderMessage(std::string_view msg, const errors::Error& err) {
  const std::string& text = err.text();  // "<nil>" for success
  std::string out;
  // Only the first %v is replaced, and it takes precedence over a trailing colon. With error text
  // "EOF", "read %v now" gives "read EOF now" and "read:" gives "read: EOF"; a message with
  // neither is returned without the error text.
  if (size_t at = msg.find("%v"); at != std::string_view::npos) {
    out.reserve(msg.size() + text.size());
    out.append(msg.substr(0, at));
    out.append(text);
    out.append(msg.substr(at + 2));
  } else if (!msg.empty() && msg.back() == ':') {
    out.reserve(msg.size() + 1 + text.size());
    out.append(msg);
    out += ' ';
    out.append(text);
  } else {
    out.assign(msg);
  }
  return out;
}

std::string FormatTimestamp(const Clock& clock, TimePoint t) {
  LocalTime lt = ToLocal(clock, t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld",
                        lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                        lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.millis);
  std::string out(buf, static_cast<size_t>(n));
  if (lt.offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the divisions work on the magnitude: -12600 gives 12600 /
    // 3600 = 3 and 12600 / 60 % 60 = 30, hence "-03:30".
    long abs = lt.offset < 0 ? -lt.offset : lt.offset;
    // RFC 3339 offsets have no seconds; a zone offset with seconds (rare,
    // historical) is cut to whole minutes.
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld",
                      lt.offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatHeader(const Clock& clock, TimePoint t) {
  LocalTime lt = ToLocal(clock, t);
  char buf[64];
  // The trailing space separates the header from the body that WriteLine appends.
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                        lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                        lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatArgs(std::string_view format,
                       std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t at = format.find("%v", i);
    // Surplus placeholders stay as text and surplus arguments are ignored: "a %v b %v" with the
    // single argument "x" gives "a x b %v". Inserted text is not searched again, so an argument
    // may itself contain %v.
    if (at == std::string_view::npos || next == args.end()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, at - i));
    out.append(*next++);
    i = at + 2;
  }
  return out;
}

// ---------------------------------------------------------------------------
// ProcessLog

struct ProcessLog::State {
  State(std::unique_ptr<Sink> s, const Clock& c)
      : sink(std::move(s)), clock(c) {}
  std::mutex mu;
  std::unique_ptr<Sink> sink;  // guarded by mu
  const Clock& clock;
};

ProcessLog::ProcessLog(std::unique_ptr<Sink> sink, const Clock& clock)
    : state_(std::make_unique<State>(std::move(sink), clock)) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ProcessLog::~ProcessLog() = default;

ProcessLog& ProcessLog::Stderr() {
  // Leaked on purpose, like Default(): usable until the very end.
  static ProcessLog* log =
      new ProcessLog(NewFdSink(STDERR_FILENO, false), SystemClock());
  return *log;
}

void ProcessLog::WriteLine(std::string_view body) {
  std::string line = FormatHeader(state_->clock, state_->clock.Now());
  line.append(body);
  // A body that already ends in a line feed, as Print's does, gets no second one; an empty body
  // still produces a line holding just the header.
  if (body.empty() || body.back() != '\n') line += '\n';
  std::lock_guard lock(state_->mu);
  state_->sink->Write(line);
}

void ProcessLog::Print(std::initializer_list<std::string_view> operands) {
  std::string body;
  bool first = true;
  for (std::string_view op : operands) {
    // The flag, rather than a test for an empty body, keeps the separator after an empty first
    // operand.
    if (!first) body += ' ';
    first = false;
    body.append(op);
  }
  // The print form always ends its operands with a line feed of its own.
  body += '\n';
  WriteLine(body);
}

void ProcessLog::Printf(std::string_view format,
                        std::initializer_list<std::string_view> args) {
  WriteLine(FormatArgs(format, args));
}

void ProcessLog::Fatalf(std::string_view format,
                        std::initializer_list<std::string_view> args) {
  Printf(format, args);
  // Ends the process without running atexit handlers or static destructors, so nothing left to
  // them happens; the message has already gone to the sink.
  _exit(1);
}

void Print(std::initializer_list<std::string_view> operands) {
  ProcessLog::Stderr().Print(operands);
}

void Printf(std::string_view format,
            std::initializer_list<std::string_view> args) {
  ProcessLog::Stderr().Printf(format, args);
}

void Fatalf(std::string_view format,
            std::initializer_list<std::string_view> args) {
  ProcessLog::Stderr().Fatalf(format, args);
}

}  // namespace logging
