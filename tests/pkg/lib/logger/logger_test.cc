/*
 * Checks how SetupLogger creates, opens and reuses logs/Info.log and logs/Error.log, and which
 * error text it gives when it can't. The paths are relative, so the fixture moves the whole
 * process into a new directory and back again, which also means that these tests can't share a
 * process with others running at the same time. Expected file contents are compared through Shape,
 * which hides the digits of the timestamps. Failures go through ExpectFailure, which also compares
 * the open descriptors before and after.
 */
#include "pkg/lib/logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace {

// Every test runs in a fresh temporary working directory, removed after.
class SetupLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The files' lines use the host clock; fix its zone.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library may keep using the old zone until tzset reads TZ again.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // Leave the directory before deleting it, and let the next test start from the original place.
    ASSERT_EQ(chdir(old_cwd_), 0);
    // PermissionDenied leaves the directory at mode 0555, in which an ordinary user can delete
    // nothing, so write permission is given back first.
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so a symlink counts as existing even when its target does
    // not.
    return lstat(path.c_str(), &st) == 0;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits and keeps only the permission bits. A path that can't be examined
    // gives 0.
    return st.st_mode & 07777;
  }
  // The descriptors this process has open.
  static std::set<std::string> OpenFds() {
    std::set<std::string> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    // Listing the directory needs a descriptor of its own; it is left out because it is closed
    // again before the function returns.
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != std::to_string(own)) {
        fds.insert(name);
      }
    }
    closedir(d);
    return fds;
  }

  // Checks that SetupLogger fails with text and leaves no descriptor open.
  static void ExpectFailure(const std::string& text) {
    std::set<std::string> before = OpenFds();
    errors::Result<logger::Loggers> got = logger::SetupLogger("production");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), text);
    // A set-up that fails halfway must close whatever it had opened by then.
    EXPECT_EQ(OpenFds(), before);
  }

  char old_cwd_[PATH_MAX];
  // Empty means that TZ was not set at all, which TearDown restores with unsetenv; a TZ set to the
  // empty string is a different case.
  std::optional<std::string> old_tz_;
  std::string dir_;
};

// The shape of a timestamp in UTC (the fixture sets TZ), as Shape gives it.
const char kTime[] = "time=####-##-##T##:##:##.###Z ";

// text with every decimal digit replaced by '#'.
std::string Shape(std::string text) {
  // Digits in the message are replaced too, so expected lines must not contain any: "09.000Z"
  // becomes "##.###Z".
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return text;
}

TEST_F(SetupLoggerTest, TestEnvironmentTouchesNothing) {
  // Even a "logs" that would make a real set-up fail is left alone.
  WriteFile("logs", "not a directory");
  errors::Result<logger::Loggers> got = logger::SetupLogger("test");
  ASSERT_TRUE(got.ok()) << got.error().text();
  got->InfoLogger->Info("Server is up and running");
  got->ErrorLogger->Error("Server failed to start:", errors::Error::New("x"));
  EXPECT_EQ(Read("logs"), "not a directory");
  DIR* d = opendir(".");
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      ++entries;
  }
  closedir(d);
  // The single entry is the "logs" file written above, so nothing was created beside it.
  EXPECT_EQ(entries, 1);
}

TEST_F(SetupLoggerTest, OnlyExactlyTestDiscards) {
  for (const char* env : {"Test", "TEST", "test ", "", "dev"}) {
    // Starting without the directory proves that each name creates both files itself and does not
    // find those of the round before.
    ASSERT_EQ(std::system("rm -rf logs"), 0);
    errors::Result<logger::Loggers> got = logger::SetupLogger(env);
    ASSERT_TRUE(got.ok()) << env << ": " << got.error().text();
    EXPECT_TRUE(Exists("logs/Info.log")) << env;
    EXPECT_TRUE(Exists("logs/Error.log")) << env;
  }
}

TEST_F(SetupLoggerTest, CreatesLogsWithTheirModesAndWritesEachFile) {
  // With no mask, the modes passed at creation show up unchanged. The old mask is put back before
  // the first assertion can leave the test.
  mode_t old_mask = umask(0);
  errors::Result<logger::Loggers> got = logger::SetupLogger("production");
  umask(old_mask);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Mode("logs"), 0755u);
  EXPECT_EQ(Mode("logs/Info.log"), 0666u);
  EXPECT_EQ(Mode("logs/Error.log"), 0666u);

  got->InfoLogger->Info("Server is up and running");
  // The level=ERROR line must be the only one in Error.log, so this call must leave no trace.
  got->ErrorLogger->Info("an info line the error log drops");
  got->ErrorLogger->Error("Error retrieving OTP from repository: %v",
                          errors::Error::New("read: \"x\"\nEOF"));
  // Lines are in the files as soon as the calls return.
  EXPECT_EQ(
      Shape(Read("logs/Info.log")),
      std::string(kTime) + "level=INFO msg=\"Server is up and running\"\n");
  EXPECT_EQ(Shape(Read("logs/Error.log")),
            std::string(kTime) +
                "level=ERROR msg=\"Error retrieving OTP from repository: read: "
                "\\\"x\\\"\\nEOF\"\n");
}

// The mask 027 removes group write and everything for others: 0755 becomes 0750 and 0666 becomes
// 0640.
TEST_F(SetupLoggerTest, UmaskApplies) {
  mode_t old_mask = umask(027);
  errors::Result<logger::Loggers> got = logger::SetupLogger("production");
  umask(old_mask);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Mode("logs"), 0750u);
  EXPECT_EQ(Mode("logs/Info.log"), 0640u);
}

TEST_F(SetupLoggerTest, ExistingDirectoryAndFilesAreKeptAndAppendedTo) {
  // 0700 differs from the mode a new directory gets, so the check further down would notice if
  // set-up changed the mode of an existing one.
  ASSERT_EQ(mkdir("logs", 0700), 0);
  WriteFile("logs/Info.log", "earlier info\n");
  WriteFile("logs/Error.log", "earlier error\n");
  {
    errors::Result<logger::Loggers> first = logger::SetupLogger("production");
    ASSERT_TRUE(first.ok()) << first.error().text();
    first->InfoLogger->Info("first");
    // A second pair, as the SMPP client makes, appends to the same files.
    errors::Result<logger::Loggers> second = logger::SetupLogger("production");
    ASSERT_TRUE(second.ok()) << second.error().text();
    second->InfoLogger->Info("second");
    first->InfoLogger->Info("third");
    second->ErrorLogger->Error("Failed to connect:", errors::Error::New("no"));
  }
  // A restart appends too.
  errors::Result<logger::Loggers> again = logger::SetupLogger("production");
  ASSERT_TRUE(again.ok());
  again->InfoLogger->Info("fourth");
  EXPECT_EQ(Mode("logs"), 0700u);
  std::string t = kTime;
  EXPECT_EQ(Shape(Read("logs/Info.log")),
            "earlier info\n" + t + "level=INFO msg=first\n" + t +
                "level=INFO msg=second\n" + t + "level=INFO msg=third\n" + t +
                "level=INFO msg=fourth\n");
  EXPECT_EQ(
      Shape(Read("logs/Error.log")),
      "earlier error\n" + t + "level=ERROR msg=\"Failed to connect: no\"\n");
}

TEST_F(SetupLoggerTest, LogsIsARegularFile) {
  WriteFile("logs", "x");
  // An existing non-directory is reported as "not a directory", while the dangling link in the
  // next test gives "file exists".
  ExpectFailure("mkdir logs: not a directory");
  EXPECT_EQ(Read("logs"), "x");
}

TEST_F(SetupLoggerTest, LogsIsADanglingSymlink) {
  // "logs" exists as a name but is no directory, so it cannot be made.
  ASSERT_EQ(symlink("missing/logs", "logs"), 0);
  ExpectFailure("mkdir logs: file exists");
}

TEST_F(SetupLoggerTest, LogsIsASymlinkToADirectory) {
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(symlink("elsewhere", "logs"), 0);
  errors::Result<logger::Loggers> got = logger::SetupLogger("production");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(Exists("elsewhere/Info.log"));
}

TEST_F(SetupLoggerTest, InfoLogIsADirectory) {
  ASSERT_EQ(mkdir("logs", 0755), 0);
  ASSERT_EQ(mkdir("logs/Info.log", 0755), 0);
  ExpectFailure("open logs/Info.log: is a directory");
  // Info.log is opened first, and its failure must stop set-up before Error.log is created.
  EXPECT_FALSE(Exists("logs/Error.log"));
}

TEST_F(SetupLoggerTest, ErrorLogIsADirectoryClosesTheInfoFile) {
  ASSERT_EQ(mkdir("logs", 0755), 0);
  ASSERT_EQ(mkdir("logs/Error.log", 0755), 0);
  // By now Info.log is open, so the descriptor comparison in ExpectFailure is what proves that it
  // gets closed. The file itself stays behind.
  ExpectFailure("open logs/Error.log: is a directory");
  EXPECT_TRUE(Exists("logs/Info.log"));
}

TEST_F(SetupLoggerTest, SecondAttemptFailsToo) {
  // Creating through a link into a missing folder fails with "no such
  // file or directory" on both attempts.
  ASSERT_EQ(mkdir("logs", 0755), 0);
  // A relative link is resolved from the directory that holds it, so this one points to "missing"
  // beside logs, which does not exist.
  ASSERT_EQ(symlink("../missing/Info.log", "logs/Info.log"), 0);
  ExpectFailure("open logs/Info.log: no such file or directory");
}

// Permission bits, checked in a child process that runs as an unprivileged
// user when the tests run as root (root ignores the bits).
TEST_F(SetupLoggerTest, PermissionDenied) {
  // Runs in the child process, so a mismatch is printed to stderr and returned; the parent judges
  // by the exit code.
  auto fails_with = [](const char* want) {
    errors::Result<logger::Loggers> got = logger::SetupLogger("production");
    if (got.ok() || got.error().text() != want) {
      std::fprintf(stderr, "want \"%s\", got \"%s\"\n", want,
                   got.ok() ? "success" : got.error().text().c_str());
      return false;
    }
    return true;
  };
  auto checks = [&] {
    if (geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      // The order matters: chown needs root, and after setuid the process may no longer change its
      // group.
      if (chown(".", kNobody, kNobody) != 0 || setgid(kNobody) != 0 ||
          setuid(kNobody) != 0) {
        std::perror("dropping privileges");
        _exit(2);
      }
    }
    bool ok = mkdir("logs", 0755) == 0;
    WriteFile("logs/Info.log", "");
    ok = ok && chmod("logs/Info.log", 0444) == 0 &&
         fails_with("open logs/Info.log: permission denied");
    // Info.log must open again, or the next check would fail on it and never reach Error.log.
    ok = ok && chmod("logs/Info.log", 0644) == 0;
    WriteFile("logs/Error.log", "");
    ok = ok && chmod("logs/Error.log", 0444) == 0 &&
         fails_with("open logs/Error.log: permission denied");
    // With logs gone and its parent read-only, the mkdir itself is what has to fail.
    ok = ok && unlink("logs/Info.log") == 0 && unlink("logs/Error.log") == 0 &&
         rmdir("logs") == 0 && chmod(".", 0555) == 0 &&
         fails_with("mkdir logs: permission denied");
    // _exit ends the child at once, without exit handlers or a return into the test. Code 1 means
    // a failed check, 2 that privileges could not be dropped.
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
