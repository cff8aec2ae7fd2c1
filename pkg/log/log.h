// Logging: structured key=value loggers, the process log on standard error,
// and the process-wide default logger.
//
// Four destinations exist in the service: the info log and the error log
// (files, key=value lines written by a Logger), the default logger (level
// lines on standard error) and the process log (plain lines on standard
// error). Every line is built completely and then written with a single
// write(2) while the writer's lock is held; nothing is buffered and write
// errors are ignored.
//
// All functions and Logger methods are safe to call from any thread.
#ifndef LARKSPUR_PKG_LOG_LOG_H_
#define LARKSPUR_PKG_LOG_LOG_H_

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace logging {

enum class Level { kInfo = 0, kError = 1 };

// Where the time of a line comes from. Tests fix both the instant and the
// local offset; production uses SystemClock().
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Offset of local time from UTC, in seconds east, at instant t.
  virtual long UtcOffsetSeconds(std::chrono::system_clock::time_point t) const = 0;
};

// The host's clock and local time zone.
const Clock& SystemClock();

// A destination for whole lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the whole line at once; failures are ignored.
  virtual void Write(std::string_view line) = 0;
};

// A sink that writes each line with one write(2) to fd. Owns fd when
// `owned`, closing it on destruction.
std::unique_ptr<Sink> NewFdSink(int fd, bool owned);

// A sink that drops every line.
std::unique_ptr<Sink> NewDiscardSink();

// A structured logger: writes a line when its level is at least the
// logger's minimum.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg) = 0;
  // The message shows err's text: in place of "%v", or after one space when
  // msg ends with ':'. An absent error shows as "<nil>".
  virtual void Error(std::string_view msg, const errors::Error& err) = 0;
};

// A logger writing key=value lines (time=... level=... msg="...") to sink.
std::shared_ptr<Logger> NewKeyValueLogger(std::unique_ptr<Sink> sink, Level min,
                                          const Clock& clock = SystemClock());

// The process-wide default logger: level lines through the process log.
Logger& Default();

// The message of an ERROR line, as described at Logger::Error.
std::string RenderMessage(std::string_view msg, const errors::Error& err);

// The process log, on standard error, each line behind a local
// "YYYY/MM/DD HH:MM:SS " header.
//
// Print form: the operands separated by single spaces, then a line feed.
void Print(std::initializer_list<std::string_view> operands);
// Formatted form: each %v of format replaced in order by the next argument,
// then a line feed unless the text already ends with one.
void Printf(std::string_view format, std::initializer_list<std::string_view> args);
// Fatal form: Printf, then the process ends at once with status 1 without
// running destructors or exit handlers (other threads may still run).
[[noreturn]] void Fatalf(std::string_view format,
                         std::initializer_list<std::string_view> args);

}  // namespace logging

#endif  // LARKSPUR_PKG_LOG_LOG_H_
