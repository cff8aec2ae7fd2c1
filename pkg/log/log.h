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
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace logging {

enum class Level { kInfo = 0, kError = 1 };

// Where the time of a line comes from. Tests fix both the instant and the
// local offset; production uses SystemClock().
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Offset of local time from UTC, in seconds east, at instant t.
  virtual long UtcOffsetSeconds(
      std::chrono::system_clock::time_point t) const = 0;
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
// The same, owning fd.
std::unique_ptr<Sink> NewFdSink(sys::Fd fd);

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
void Printf(std::string_view format,
            std::initializer_list<std::string_view> args);
// Fatal form: Printf, then the process ends at once with status 1 without
// running destructors or exit handlers (other threads may still run).
[[noreturn]] void Fatalf(std::string_view format,
                         std::initializer_list<std::string_view> args);

// ---------------------------------------------------------------------------
// The pieces the lines are built from. Production reaches them only through
// the functions above; they are public so that tests can check every line
// form byte for byte with a fixed Clock and their own Sink.

// The key=value timestamp of t: local date and time in RFC 3339 form with
// three fractional digits, truncated, then "Z" for a zero offset or
// "+hh:mm" / "-hh:mm": "2024-03-05T14:07:09.123+03:00".
std::string FormatTimestamp(const Clock& clock,
                            std::chrono::system_clock::time_point t);

// The standard-error header of t: "2024/03/05 14:07:09 " (local time, whole
// seconds, trailing space).
std::string FormatHeader(const Clock& clock,
                         std::chrono::system_clock::time_point t);

// Whether a key=value value must be quoted, and the value as written in a
// line (quoted and escaped when it must be, else unchanged).
bool NeedsQuoting(std::string_view value);
std::string QuoteValue(std::string_view value);

// value as a double-quoted literal with backslash escapes, taking at most
// max_chars characters of it first (a character being one UTF-8 sequence,
// or one byte that is not valid UTF-8): \" and \\; \a \b \f \n \r \t \v;
// \xNN for other controls, DEL and invalid bytes; \uNNNN or \UNNNNNNNN for
// other non-printable characters; printable characters unchanged. This is
// also how error texts quote keys and reply lines.
std::string Quote(std::string_view value, size_t max_chars = SIZE_MAX);

// Whether code point r is printable: a letter, mark, number, punctuation,
// symbol or the ASCII space. Above U+007F this comes from a range table of
// the Unicode 14.0 character database (print_table.inc, written by
// gen_print_table.py): controls, format characters, surrogates, private
// use, unassigned code points and the separators (Zs, Zl, Zp) are not
// printable. Every non-ASCII white-space character is a separator or a
// control, so a value quoted for one is quoted for the other.
bool IsPrint(char32_t r);

// Plain lines behind the standard-error header, written to a sink under one
// lock. The process log is the instance returned by ProcessLog::Stderr(),
// which always writes to standard error; tests make their own over another
// sink with a fixed clock.
class ProcessLog {
 public:
  ProcessLog(std::unique_ptr<Sink> sink, const Clock& clock);
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  // The process-wide instance on standard error.
  static ProcessLog& Stderr();

  void Print(std::initializer_list<std::string_view> operands);
  void Printf(std::string_view format,
              std::initializer_list<std::string_view> args);
  // Writes as Printf, then _exit(1).
  [[noreturn]] void Fatalf(std::string_view format,
                           std::initializer_list<std::string_view> args);

  // Writes the header and body as one line, adding a line feed unless body
  // already ends with one.
  void WriteLine(std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A logger writing level lines ("HEADER LEVEL msg") through log, under its
// lock. Default() is NewLevelLogger(ProcessLog::Stderr(), Level::kInfo).
std::shared_ptr<Logger> NewLevelLogger(ProcessLog& log, Level min);

// The body of a formatted line: each %v of format replaced in order by the
// next argument. A %v without an argument left stays as it is; arguments
// beyond the last %v are dropped. No other verb is interpreted.
std::string FormatArgs(std::string_view format,
                       std::initializer_list<std::string_view> args);

}  // namespace logging

#endif  // LARKSPUR_PKG_LOG_LOG_H_
