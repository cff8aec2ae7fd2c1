#include "pkg/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/pkg/log/log_testing.h"

namespace {

using logging::Level;
using logging_testing::FixedClock;
using logging_testing::LocalInstant;
using logging_testing::RecordingSink;
using logging_testing::TimePoint;
using logging_testing::Writes;

constexpr long kPlus3 = 3 * 3600;

// ---------------------------------------------------------------------------
// Timestamps and headers

struct TimeCase {
  TimePoint instant;
  long offset;
  const char* timestamp;
  const char* header;
};

TEST(TimeTest, TimestampAndHeader) {
  const TimeCase cases[] = {
      {LocalInstant(2024, 3, 5, 14, 7, 9, 123000000, kPlus3), kPlus3,
       "2024-03-05T14:07:09.123+03:00", "2024/03/05 14:07:09 "},
      // Milliseconds are truncated, never rounded, and the header shows
      // whole seconds only.
      {LocalInstant(2024, 3, 5, 14, 7, 9, 999600000, kPlus3), kPlus3,
       "2024-03-05T14:07:09.999+03:00", "2024/03/05 14:07:09 "},
      {LocalInstant(2024, 3, 5, 14, 7, 9, 999999999, 0), 0,
       "2024-03-05T14:07:09.999Z", "2024/03/05 14:07:09 "},
      {LocalInstant(2024, 3, 5, 14, 7, 10, 1000000, kPlus3), kPlus3,
       "2024-03-05T14:07:10.001+03:00", "2024/03/05 14:07:10 "},
      {LocalInstant(2024, 3, 5, 14, 9, 12, 250000000, kPlus3), kPlus3,
       "2024-03-05T14:09:12.250+03:00", "2024/03/05 14:09:12 "},
      // Zero offset is "Z"; negative and half-hour offsets keep the minutes.
      {LocalInstant(2024, 1, 2, 3, 4, 5, 0, 0), 0, "2024-01-02T03:04:05.000Z",
       "2024/01/02 03:04:05 "},
      {LocalInstant(2023, 11, 30, 23, 59, 59, 5000000, -(3 * 3600 + 1800)),
       -(3 * 3600 + 1800), "2023-11-30T23:59:59.005-03:30",
       "2023/11/30 23:59:59 "},
      {LocalInstant(2024, 2, 29, 0, 0, 0, 0, 5 * 3600 + 45 * 60),
       5 * 3600 + 45 * 60, "2024-02-29T00:00:00.000+05:45",
       "2024/02/29 00:00:00 "},
      {LocalInstant(2024, 6, 1, 12, 0, 0, 0, -10 * 3600), -10 * 3600,
       "2024-06-01T12:00:00.000-10:00", "2024/06/01 12:00:00 "},
      // Before 1970 the millisecond still comes from flooring.
      {TimePoint(std::chrono::milliseconds(-1)), 0, "1969-12-31T23:59:59.999Z",
       "1969/12/31 23:59:59 "},
  };
  for (const TimeCase& c : cases) {
    FixedClock clock(c.instant, c.offset);
    EXPECT_EQ(logging::FormatTimestamp(clock, c.instant), c.timestamp);
    EXPECT_EQ(logging::FormatHeader(clock, c.instant), c.header);
  }
}

TEST(TimeTest, OffsetDecidesTheLocalDate) {
  // 23:30 UTC on New Year's Eve is already the next year at +03:00.
  TimePoint t = LocalInstant(2023, 12, 31, 23, 30, 0, 0, 0);
  FixedClock east(t, kPlus3);
  EXPECT_EQ(logging::FormatTimestamp(east, t), "2024-01-01T02:30:00.000+03:00");
  EXPECT_EQ(logging::FormatHeader(east, t), "2024/01/01 02:30:00 ");
  FixedClock utc(t, 0);
  EXPECT_EQ(logging::FormatTimestamp(utc, t), "2023-12-31T23:30:00.000Z");
}

TEST(TimeTest, SystemClockUsesTheHostZone) {
  // With TZ fixed the host clock must report that zone's offset.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint t = LocalInstant(2024, 3, 5, 14, 7, 9, 0, 0);
  EXPECT_EQ(logging::SystemClock().UtcOffsetSeconds(t), 0);
  setenv("TZ", "XYZ-3", 1);  // POSIX form: three hours east, no DST
  tzset();
  EXPECT_EQ(logging::SystemClock().UtcOffsetSeconds(t), kPlus3);
  EXPECT_EQ(logging::FormatTimestamp(logging::SystemClock(), t),
            "2024-03-05T17:07:09.000+03:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---------------------------------------------------------------------------
// Quoting

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuoteTest, Table) {
  using namespace std::string_literals;
  const QuoteCase cases[] = {
      // Bare values.
      {"plain", "plain"},
      {"back\\slash", "back\\slash"},  // a backslash alone stays bare
      {"del\x7f", "del\x7f"},          // so does DEL
      {"caf\u00e9", "caf\u00e9"},      // printable non-ASCII
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"\U0001F600", "\U0001F600"},  // a symbol above U+FFFF
      {"a:b,c.d/e-f_g", "a:b,c.d/e-f_g"},
      // ASCII that forces quoting.
      {"", "\"\""},
      {"Server is up and running", "\"Server is up and running\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"q\"", "\"q\\\"\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1b[31m\x1f", "\"\\x01\\x1b[31m\\x1f\""},
      {"nul\0byte"s, "\"nul\\x00byte\""},
      // Once quoted, backslash and DEL are escaped too.
      {"a\\b c\x7f", "\"a\\\\b c\\x7f\""},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", "\"\\xff\""},
      {"caf\xc3", "\"caf\\xc3\""},  // cut short at the end
      {"\xe2\x82"
       "a",
       "\"\\xe2\\x82a\""},                      // cut short before ASCII
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong '/'
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},  // overlong, three bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\x80"
       "\xc3\xa9",
       "\"\\x80\xc3\xa9\""},  // stray continuation
      // U+FFFD forces quoting but is printable, so it stays.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Non-printable characters.
      {"\u00a0", "\"\\u00a0\""},          // no-break space (Zs)
      {"a\u2028b", "\"a\\u2028b\""},      // line separator (Zl)
      {"\u2029", "\"\\u2029\""},          // paragraph separator (Zp)
      {"\u3000", "\"\\u3000\""},          // ideographic space
      {"\u0085", "\"\\u0085\""},          // next line (Cc)
      {"\u200b", "\"\\u200b\""},          // zero width space (Cf)
      {"\ufeff", "\"\\ufeff\""},          // byte order mark (Cf)
      {"\u00ad", "\"\\u00ad\""},          // soft hyphen (Cf)
      {"\ue000", "\"\\ue000\""},          // private use
      {"\xcd\xb8", "\"\\u0378\""},        // unassigned
      {"\U000E0001", "\"\\U000e0001\""},  // language tag (Cf)
      {"\U000F0000", "\"\\U000f0000\""},  // private use, plane 15
      {"\U0010FFFF", "\"\\U0010ffff\""},  // noncharacter
      // A mix: only what needs escaping changes.
      {"caf\u00e9 \u2028\xff\"\\", "\"caf\u00e9 \\u2028\\xff\\\"\\\\\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(logging::QuoteValue(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(logging::NeedsQuoting(c.in), c.in != c.out) << "input: " << c.in;
  }
}

TEST(QuoteTest, IsPrintBoundaries) {
  // Letters, marks, numbers, punctuation and symbols are printable; the
  // ASCII space is too, other spaces are not.
  for (char32_t r : std::initializer_list<char32_t>{
           U' ', U'~', U'\u00a1', U'\u00e9', U'\u0301', U'\u2014', U'\u20ac',
           U'\ufffd', U'\U0001F600', U'\U00020000'}) {
    EXPECT_TRUE(logging::IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : std::initializer_list<char32_t>{
           U'\x1f', U'\x7f', U'\u0080', U'\u009f', U'\u00a0', U'\u1680',
           U'\u2000', U'\u200a', U'\u202f', U'\u205f', U'\u2066',
           char32_t{0xD800}, U'\uf8ff', U'\U000E007F', U'\U0010FFFF',
           char32_t{0x110000}}) {
    EXPECT_FALSE(logging::IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

// ---------------------------------------------------------------------------
// Messages that carry an error

TEST(RenderMessageTest, Table) {
  const errors::Error err = errors::Error::New("redis: nil");
  const errors::Error nil;
  struct Case {
    const char* msg;
    const errors::Error& err;
    const char* out;
  };
  const Case cases[] = {
      {"Error saving OTP to repository: %v", err,
       "Error saving OTP to repository: redis: nil"},
      {"Failed to connect:", err, "Failed to connect: redis: nil"},
      {"Failed to connect:", nil, "Failed to connect: <nil>"},
      {"%v", nil, "<nil>"},
      {"%v at the start", err, "redis: nil at the start"},
      // Only the first %v takes the error; a %v wins over the colon.
      {"a %v b %v", err, "a redis: nil b %v"},
      {"ends with %v:", err, "ends with redis: nil:"},
      // Neither form: the message stands as it is.
      {"no place for it", err, "no place for it"},
      {"colon: inside", err, "colon: inside"},
      {"", err, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::RenderMessage(c.msg, c.err), c.out) << c.msg;
  }
}

TEST(FormatArgsTest, Table) {
  EXPECT_EQ(logging::FormatArgs("http: Accept error: %v; retrying in %v",
                                {"accept: too many open files", "5ms"}),
            "http: Accept error: accept: too many open files; retrying in 5ms");
  EXPECT_EQ(logging::FormatArgs("no verbs", {"extra"}), "no verbs");
  EXPECT_EQ(logging::FormatArgs("%v and %v", {"one"}), "one and %v");
  EXPECT_EQ(logging::FormatArgs("%v%v", {"a", "b"}), "ab");
  EXPECT_EQ(logging::FormatArgs("100% %d %v", {"x"}), "100% %d x");
  EXPECT_EQ(logging::FormatArgs("%v", {"has %v inside"}), "has %v inside");
}

// ---------------------------------------------------------------------------
// Key=value lines

class KeyValueLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<logging::Logger> Make(Level min, const FixedClock& clock) {
    return logging::NewKeyValueLogger(std::make_unique<RecordingSink>(writes_),
                                      min, clock);
  }
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

TEST_F(KeyValueLoggerTest, LinesByteForByte) {
  FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 123456789, kPlus3),
                   kPlus3);
  auto log = Make(Level::kInfo, clock);
  const errors::Error nil;
  struct Case {
    const char* msg;  // logged with Error when err is set, else with Info
    std::optional<errors::Error> err;
    std::string line;
  };
  const std::string t = "time=2024-03-05T14:07:09.123+03:00 ";
  const Case cases[] = {
      {"Server is up and running", std::nullopt,
       t + "level=INFO msg=\"Server is up and running\"\n"},
      {"ok", std::nullopt, t + "level=INFO msg=ok\n"},
      {"", std::nullopt, t + "level=INFO msg=\"\"\n"},
      {"Failed to connect:", errors::Error::New("not connected"),
       t + "level=ERROR msg=\"Failed to connect: not connected\"\n"},
      {"Error saving OTP to repository: %v", errors::Error::New("redis: nil"),
       t + "level=ERROR msg=\"Error saving OTP to repository: redis: nil\"\n"},
      {"Server failed to start:", nil,
       t + "level=ERROR msg=\"Server failed to start: <nil>\"\n"},
      {"Error: %v", errors::Error::New("two\nlines \"quoted\" C:\\dir"),
       t + "level=ERROR msg=\"Error: two\\nlines \\\"quoted\\\" C:\\\\dir\"\n"},
      {"Error: %v", errors::Error::New("del\x7f bad\xff fffd\xef\xbf\xbd"),
       t + "level=ERROR msg=\"Error: del\\x7f bad\\xff fffd\xef\xbf\xbd\"\n"},
      {"Error: %v", errors::Error::New("caf\u00e9 \u2028"),
       t + "level=ERROR msg=\"Error: caf\u00e9 \\u2028\"\n"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.err) {
      log->Error(c.msg, *c.err);
    } else {
      log->Info(c.msg);
    }
    want.push_back(c.line);
  }
  // One write per line, each complete.
  EXPECT_EQ(writes_->Get(), want);
}

TEST_F(KeyValueLoggerTest, MinimumLevel) {
  FixedClock clock(LocalInstant(2024, 3, 5, 14, 9, 41, 508000000, 0), 0);
  auto errors_only = Make(Level::kError, clock);
  errors_only->Info("dropped");
  errors_only->Error("kept:", errors::Error::New("x"));
  auto everything = Make(Level::kInfo, clock);
  everything->Info("info");
  everything->Error("error:", errors::Error::New("y"));
  EXPECT_EQ(
      writes_->Get(),
      (std::vector<std::string>{
          "time=2024-03-05T14:09:41.508Z level=ERROR msg=\"kept: x\"\n",
          "time=2024-03-05T14:09:41.508Z level=INFO msg=info\n",
          "time=2024-03-05T14:09:41.508Z level=ERROR msg=\"error: y\"\n"}));
}

// Reads all of fd from offset 0.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// A temporary file, deleted at once; the descriptor keeps it alive.
int TempFile() {
  char path[] = "/tmp/log_test.XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  return fd;
}

TEST(FdSinkTest, WritesLinesAndClosesOwnedFd) {
  int fd = TempFile();
  ASSERT_GE(fd, 0);
  int keep = dup(fd);  // to read back after the owned one is closed
  {
    FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 0, kPlus3), kPlus3);
    auto log = logging::NewKeyValueLogger(logging::NewFdSink(fd, true),
                                          Level::kInfo, clock);
    log->Info("one");
    log->Info("two words");
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "owned fd still open";
  EXPECT_EQ(
      ReadAll(keep),
      "time=2024-03-05T14:07:09.000+03:00 level=INFO msg=one\n"
      "time=2024-03-05T14:07:09.000+03:00 level=INFO msg=\"two words\"\n");
  {
    auto sink = logging::NewFdSink(keep, false);
    sink->Write("x");
  }
  EXPECT_NE(fcntl(keep, F_GETFD), -1) << "borrowed fd was closed";
  close(keep);
}

TEST(FdSinkTest, WriteErrorsAreIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // writing now fails with EPIPE (SIGPIPE ignored below)
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto log = logging::NewKeyValueLogger(logging::NewFdSink(fds[1], true),
                                        Level::kInfo);
  log->Info("lost");
  logging::NewFdSink(-1, false)->Write("lost too");
  sigaction(SIGPIPE, &old, nullptr);
  SUCCEED();
}

TEST(DiscardSinkTest, DropsEverything) {
  auto log =
      logging::NewKeyValueLogger(logging::NewDiscardSink(), Level::kInfo);
  log->Info("nothing");
  log->Error("nothing:", errors::Error::New("x"));
  SUCCEED();
}

// ---------------------------------------------------------------------------
// The process log and level lines

class ProcessLogTest : public ::testing::Test {
 protected:
  FixedClock clock_{LocalInstant(2024, 3, 5, 14, 9, 41, 999600000, kPlus3),
                    kPlus3};
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  logging::ProcessLog log_{std::make_unique<RecordingSink>(writes_), clock_};
};

TEST_F(ProcessLogTest, LineForms) {
  const std::string h = "2024/03/05 14:09:41 ";
  log_.Print({"Failed to send SMS:", "timeout waiting for response"});
  log_.Print({});
  log_.Print({"ends in a line feed\n"});  // the print form adds its own
  log_.Print({"", "x"});
  log_.Printf("http: Accept error: %v; retrying in %v",
              {"accept: too many open files", "5ms"});
  log_.Printf("Cannot read config: %v",
              {"error=open ./config/config.yaml: no such file or directory"});
  log_.Printf("already ends\n", {});
  log_.Printf("", {});
  auto level = logging::NewLevelLogger(log_, Level::kInfo);
  level->Info("Server is up and running");
  level->Info("has its own\n");
  level->Error("failed to set up logger: %v",
               errors::Error::New("mkdir logs: permission denied"));
  level->Error("Failed to establish OTP connection:",
               errors::Error::New("raw \"text\"\nsecond line"));
  EXPECT_EQ(writes_->Get(),
            (std::vector<std::string>{
                h + "Failed to send SMS: timeout waiting for response\n",
                h + "\n",
                h + "ends in a line feed\n\n",
                h + " x\n",
                h + "http: Accept error: accept: too many open files; "
                    "retrying in 5ms\n",
                h + "Cannot read config: error=open ./config/config.yaml: no "
                    "such file or directory\n",
                h + "already ends\n",
                h + "\n",
                h + "INFO Server is up and running\n",
                h + "INFO has its own\n",
                h + "ERROR failed to set up logger: mkdir logs: permission "
                    "denied\n",
                h + "ERROR Failed to establish OTP connection: raw \"text\"\n"
                    "second line\n",
            }));
}

// text with every decimal digit replaced by '#'.
std::string Shape(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return text;
}

// Runs fn with standard error pointed at a temporary file and returns what
// was written there.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  int file = TempFile();
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out = ReadAll(file);
  close(file);
  return out;
}

TEST(StderrTest, ProcessLogAndDefaultLogger) {
  std::string out = CaptureStderr([] {
    logging::Print({"Failed to send SMS:", "boom"});
    logging::Printf("failed to initialize database: %v", {"dial failed"});
    logging::Default().Info("Server is up and running");
    logging::Default().Error("failed to set up logger: %v",
                             errors::Error::New("mkdir logs: not a directory"));
  });
  // The host clock is not fixed here, so only the header's shape is known.
  const std::string h = "####/##/## ##:##:## ";
  EXPECT_EQ(Shape(out),
            h + "Failed to send SMS: boom\n" + h +
                "failed to initialize database: dial failed\n" + h +
                "INFO Server is up and running\n" + h +
                "ERROR failed to set up logger: mkdir logs: not a directory\n");
}

// Runs body in a child with standard error on a pipe; returns the exit
// status and what the child wrote.
template <typename Fn>
std::pair<int, std::string> RunChild(Fn body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    _exit(99);  // not reached when body ends the process
  }
  close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, out};
}

struct LoudOnExit {
  ~LoudOnExit() { logging::Print({"destructor ran"}); }
};

TEST(FatalfTest, WritesThenExitsAtOnceWithStatusOne) {
  auto [status, out] = RunChild([] {
    std::atexit([] { logging::Print({"exit handler ran"}); });
    static LoudOnExit loud;
    // A thread that keeps running must not hold the exit up.
    std::thread([] {
      for (;;) pause();
    }).detach();
    logging::Fatalf("Cannot read config: %v", {"error=EOF"});
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Shape(out), "####/##/## ##:##:## Cannot read config: error=EOF\n");
}

TEST(FatalfTest, OwnProcessLogFormsTheLineToo) {
  auto [status, out] = RunChild([] {
    FixedClock clock(LocalInstant(2024, 3, 5, 14, 7, 9, 0, kPlus3), kPlus3);
    logging::ProcessLog log(logging::NewFdSink(STDERR_FILENO, false), clock);
    log.Fatalf("failed to initialize database: %v", {"redis: nil\n"});
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out,
            "2024/03/05 14:07:09 failed to initialize database: redis: nil\n");
}

// The quoting that error texts use for keys and reply lines, with and
// without a limit on the characters taken.
TEST(Quote, EscapesLikeAStringLiteralUpToALimit) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"OK", SIZE_MAX, "\"OK\""},
      {"a\"b\\c", SIZE_MAX, "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", SIZE_MAX, "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), SIZE_MAX, "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", SIZE_MAX, "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xc3", SIZE_MAX, "\"\\xff\\xc3\""},  // invalid UTF-8
      {"\xc0\xaf", SIZE_MAX, "\"\\xc0\\xaf\""},  // overlong
      {"\xc2\xa0\xe2\x80\x8b", SIZE_MAX, "\"\\u00a0\\u200b\""},
      {"\xf3\xa0\x80\x81", SIZE_MAX, "\"\\U000e0001\""},  // a tag character
      {"abcdef", 3, "\"abc\""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\"\xc3\xa9\xc3\xa9\""},  // characters
      {"\xff\xff\xff", 2, "\"\\xff\\xff\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::Quote(c.in, c.max), c.want) << c.in;
  }
}

}  // namespace
