// The descriptor owner, deadlines and signal-blocked threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/sys/deadline.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/thread.h"

namespace sys {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Fd, OwnsClosesAndHandsOver) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    EXPECT_TRUE(a.valid());
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));  // the destructor closed it

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd held(raw);
  // Assigning closes what was held before.
  held = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(IsOpen(raw));
  int released = held.Release();
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(IsOpen(released));
  EXPECT_EQ(::close(released), 0);
}

TEST(Fd, CloseOnceAndReportFailure) {
  Fd none;
  EXPECT_TRUE(none.Close().ok());
  Fd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(f.Close().ok());
  EXPECT_FALSE(f.valid());
  EXPECT_TRUE(f.Close().ok());  // a second Close does nothing
  // A descriptor that is not open: close(2) fails with EBADF.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::close(p[0]), 0);
  Fd stale(p[0]);
  EXPECT_EQ(stale.Close().text(), "close: bad file descriptor");
  EXPECT_EQ(::close(p[1]), 0);
}

TEST(Deadline, AfterIsFromNow) {
  Clock::time_point before = Clock::now();
  Deadline d = After(std::chrono::seconds(3));
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d - before, std::chrono::seconds(3));
  EXPECT_LT(*d - before, std::chrono::seconds(4));
  EXPECT_FALSE(Deadline().has_value());  // none: wait as long as it takes
}

// The signals the calling thread blocks, as a pair of flags.
std::pair<bool, bool> Blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return {sigismember(&mask, SIGINT) == 1, sigismember(&mask, SIGTERM) == 1};
}

TEST(SpawnWithSignalsBlocked, BlocksInTheNewThreadOnly) {
  sigset_t stop = StopSignals();
  EXPECT_EQ(sigismember(&stop, SIGINT), 1);
  EXPECT_EQ(sigismember(&stop, SIGTERM), 1);
  EXPECT_EQ(sigismember(&stop, SIGPIPE), 0);

  std::pair<bool, bool> inside{false, false};
  std::jthread t = SpawnWithSignalsBlocked(
      nullptr, [&](std::stop_token) { inside = Blocked(); });
  t.join();
  EXPECT_EQ(inside, std::make_pair(true, true));
  EXPECT_EQ(Blocked(), std::make_pair(false, false));  // the caller's mask

  // The name is given once the thread runs: look while it still does.
  std::jthread waiting =
      SpawnWithSignalsBlocked("sys-waiter", [](std::stop_token st) {
        for (int i = 0; i < 10000 && !st.stop_requested(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  char buf[16] = "";
  pthread_getname_np(waiting.native_handle(), buf, sizeof buf);
  EXPECT_STREQ(buf, "sys-waiter");
  waiting.request_stop();
}

}  // namespace
}  // namespace sys
