// Two Loggers pairs of one process writing the same files from many
// threads: each line lands whole, because every file is opened for
// appending and each line is one write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/lib/logger/logger.h"

namespace {

// Even threads log through one pair and odd threads through the other, so a lock held inside a
// single pair could not keep the lines of the two apart.
TEST(ConcurrentSetupLoggerTest, TwoPairsShareTheFilesWithoutMixing) {
  char old_cwd[PATH_MAX];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  char tmpl[] = "/tmp/logger_concurrent_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string padding(2000, 'p');  // long lines make mixing likely
  {
    errors::Result<logger::Loggers> a = logger::SetupLogger("production");
    errors::Result<logger::Loggers> b = logger::SetupLogger("production");
    ASSERT_TRUE(a.ok() && b.ok());
    // Declared after both pairs, so it is destroyed first: the jthreads join there, and the
    // loggers outlive every thread that uses them. The file is read only after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const logger::Loggers& l = (t % 2 == 0) ? *a : *b;
        for (int n = 0; n < kLines; ++n) {
          l.ErrorLogger->Error(
              "Failed to connect:",
              errors::Error::New(std::to_string(t) + " " + std::to_string(n) +
                                 " " + padding));
        }
      });
    }
  }
  std::ifstream in("logs/Error.log");
  // The next line number expected from each thread; a missing entry starts at 0. Threads may
  // interleave, but each one's own lines must keep their order.
  std::map<int, int> next;
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const std::string marker = " level=ERROR msg=\"Failed to connect: ";
    size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    std::istringstream rest(line.substr(at + marker.size()));
    int t = -1, n = -1;
    std::string pad;
    rest >> t >> n >> pad;
    // The message contains spaces and is logged in quotes, so the closing quote sticks to the last
    // word read. Bytes from another line would show up here.
    ASSERT_EQ(pad, padding + "\"");
    EXPECT_EQ(n, next[t]);
    next[t] = n + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);

  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_EQ(std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}

}  // namespace
