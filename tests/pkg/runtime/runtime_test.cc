// The event loop, its user-space threads and the waits that work on plain
// threads and fibers alike.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/runtime/loop.h"
#include "pkg/runtime/signal.h"
#include "pkg/runtime/sync.h"
#include "pkg/sys/fd.h"

namespace runtime {
namespace {

using std::chrono::milliseconds;

// A loop on a thread of its own, stopped and joined at the end of the
// scope; Run starts fn on a fiber of it.
class TestLoop {
 public:
  TestLoop() {
    auto l = Loop::New();
    EXPECT_TRUE(l.ok()) << l.error().text();
    loop_ = std::move(*l);
    thread_ = std::thread([this] { loop_->Run(); });
  }
  ~TestLoop() {
    loop_->Stop();
    thread_.join();
  }
  void Spawn(std::function<void()> fn) {
    loop_->Post([this, fn = std::move(fn)]() mutable {
      ASSERT_TRUE(loop_->Spawn(std::move(fn)).ok());
    });
  }
  Loop& loop() { return *loop_; }

 private:
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// Runs fn on a fiber of a fresh loop, or on a plain thread, and waits for
// it to end: the same test body for both models.
void RunIn(bool fiber, std::function<void()> fn) {
  if (!fiber) {
    std::thread(std::move(fn)).join();
    return;
  }
  TestLoop loop;
  loop.Spawn(std::move(fn));
}

class BothModels : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Waits, BothModels, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Fiber" : "Thread");
                         });

TEST(Signal, WaitTimesOutUntilPostedAndBitsStayUntilCleared) {
  Signal s;
  EXPECT_EQ(s.Peek(), 0u);
  const auto start = Clock::now();
  EXPECT_EQ(s.WaitUntil(start + std::chrono::milliseconds(30)), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(s.WaitUntil(start), 0u);  // already passed
  s.Post(2);
  EXPECT_EQ(s.WaitUntil(start),
            2u);  // posted: a passed deadline does not matter
  s.Post(1);
  EXPECT_EQ(s.Wait(), 3u);
  s.Clear(2);
  EXPECT_EQ(s.Peek(), 1u);
  s.Clear(1);
  EXPECT_EQ(s.WaitUntil(Clock::now() + std::chrono::milliseconds(5)), 0u);
}

// The way a caller uses it: the signal lives with the waiter, the result
// is handed over before Post, and the waiter destroys the signal as soon
// as it sees the bit, whether it slept or not.
TEST_P(BothModels, SignalHandsOverAcrossThreadsAndMayGoAtOnce) {
  constexpr int kRounds = 2000;
  struct Slot {
    Signal done;
    int value = 0;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < kRounds; ++i) slots.push_back(std::make_unique<Slot>());
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      slots[i]->value = i + 1;
      slots[i]->done.Post(1);
      if (i % 3 == 0) std::this_thread::yield();
    }
  });
  int sum = 0;
  RunIn(GetParam(), [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(slots[i]->done.Wait(), 1u);
      } else {
        ASSERT_EQ(
            slots[i]->done.WaitUntil(Clock::now() + std::chrono::seconds(10)),
            1u);
      }
      sum += slots[i]->value;
      slots[i].reset();  // gone while Post may still be returning
    }
  });
  poster.join();
  EXPECT_EQ(sum, kRounds * (kRounds + 1) / 2);
}

// A fiber's signal wait that times out, with posts racing the time-out.
TEST(Signal, FiberTimeOutsRacingPosts) {
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<Signal>> signals;
  for (int i = 0; i < kRounds; ++i)
    signals.push_back(std::make_unique<Signal>());
  std::atomic<int> at{0};
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (at.load() < i) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
      signals[i]->Post(1);
    }
  });
  int seen = 0;
  RunIn(true, [&] {
    for (int i = 0; i < kRounds; ++i) {
      at.store(i);
      uint32_t got =
          signals[i]->WaitUntil(Clock::now() + std::chrono::microseconds(100));
      if (got == 0) got = signals[i]->Wait();  // it comes
      seen += static_cast<int>(got);
    }
  });
  poster.join();
  EXPECT_EQ(seen, kRounds);
}

// Many fibers on one loop, each waiting in turn: they interleave on the
// loop's one thread, and all of them finish.
TEST(Loop, ManyFibersSleepAndInterleave) {
  constexpr int kFibers = 2000;
  std::atomic<int> done{0};
  std::thread::id loop_thread;
  std::atomic<bool> other_thread{false};
  {
    TestLoop loop;
    for (int i = 0; i < kFibers; ++i) {
      loop.Spawn([&, i] {
        if (i == 0) loop_thread = std::this_thread::get_id();
        EXPECT_TRUE(InFiber());
        SleepFor(milliseconds(1 + i % 5));
        SleepFor(milliseconds(0));
        if (std::this_thread::get_id() != loop_thread && i > 0)
          other_thread = true;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), kFibers);
  EXPECT_FALSE(other_thread.load());
  EXPECT_FALSE(InFiber());
}

// Readiness, deadlines and a passed deadline, on one socket; in the fiber
// model another fiber of the same loop keeps running meanwhile.
TEST_P(BothModels, WaitFdReadinessAndDeadlines) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  sys::Fd a(sv[0]), b(sv[1]);
  RunIn(GetParam(), [&] {
    auto start = Clock::now();
    EXPECT_FALSE(WaitFd(a.get(), POLLIN, Clock::now() + milliseconds(40)));
    EXPECT_GE(Clock::now() - start, milliseconds(40));
    EXPECT_FALSE(WaitFd(a.get(), POLLIN, Clock::now()));  // not ready now
    EXPECT_TRUE(WaitFd(a.get(), POLLOUT, Clock::now()));  // room to write
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      ASSERT_EQ(::write(b.get(), "x", 1), 1);
    });
    start = Clock::now();
    EXPECT_TRUE(WaitFd(a.get(), POLLIN, Clock::now() + milliseconds(5000)));
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    EXPECT_TRUE(WaitFd(a.get(), POLLIN, std::nullopt));  // still unread
    writer.join();
  });
}

TEST(Loop, AWaitingFiberLeavesTheLoopToOthers) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  sys::Fd a(sv[0]), b(sv[1]);
  std::atomic<int> ticks{0};
  std::atomic<bool> ready{false};
  {
    TestLoop loop;
    loop.Spawn([&] { ready = WaitFd(a.get(), POLLIN, std::nullopt); });
    loop.Spawn([&] {
      // Both fibers wait on the same descriptor, for different events.
      EXPECT_TRUE(WaitFd(a.get(), POLLOUT, std::nullopt));
      for (int i = 0; i < 5; ++i) {
        SleepFor(milliseconds(2));
        ++ticks;
      }
      ASSERT_EQ(::write(b.get(), "x", 1), 1);
    });
  }
  EXPECT_EQ(ticks.load(), 5);
  EXPECT_TRUE(ready.load());
}

// Waiters of both kinds on one condition variable, notified from threads
// that are not their loop's; and a wait that times out.
TEST(CondVar, NotifiesFibersAndThreadsFromAnyThread) {
  std::mutex mu;
  CondVar cv;
  int state = 0;
  std::atomic<int> woke{0};
  auto waiter = [&] {
    std::unique_lock l(mu);
    EXPECT_TRUE(
        cv.wait_for(l, std::chrono::seconds(10), [&] { return state >= 1; }));
    ++woke;
    // One at a time after that, notify_one each.
    EXPECT_TRUE(
        cv.wait_for(l, std::chrono::seconds(10), [&] { return state >= 2; }));
    ++woke;
  };
  {
    TestLoop loop;
    for (int i = 0; i < 4; ++i) loop.Spawn(waiter);
    std::thread plain(waiter);
    std::this_thread::sleep_for(milliseconds(30));
    {
      std::lock_guard l(mu);
      state = 1;
    }
    cv.notify_all();
    std::this_thread::sleep_for(milliseconds(30));
    {
      std::lock_guard l(mu);
      state = 2;
    }
    for (int i = 0; i < 5; ++i) {
      cv.notify_one();
      std::this_thread::sleep_for(milliseconds(5));
    }
    plain.join();
  }
  EXPECT_EQ(woke.load(), 10);
}

TEST_P(BothModels, CondVarTimesOut) {
  RunIn(GetParam(), [] {
    std::mutex mu;
    CondVar cv;
    std::unique_lock l(mu);
    auto start = Clock::now();
    EXPECT_FALSE(cv.wait_for(l, milliseconds(30), [] { return false; }));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    EXPECT_EQ(cv.wait_until(l, Clock::now() + milliseconds(5)),
              std::cv_status::timeout);
  });
}

// A lock held across a wait: the fiber that wants it parks, and the one
// that holds it goes on on the same loop thread.
TEST(Mutex, HeldAcrossAWaitDoesNotStopTheLoop) {
  Mutex m;
  std::vector<int> order;
  {
    TestLoop loop;
    loop.Spawn([&] {
      std::lock_guard l(m);
      order.push_back(1);
      SleepFor(milliseconds(20));
      order.push_back(2);
    });
    loop.Spawn([&] {
      std::lock_guard l(m);
      order.push_back(3);
    });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(OffLoop, RunsBlockingWorkOnAHelperWhileTheLoopGoesOn) {
  std::atomic<int> ticks{0};
  std::thread::id ran_on, fiber_on;
  {
    TestLoop loop;
    loop.Spawn([&] {
      fiber_on = std::this_thread::get_id();
      OffLoop([&] {
        ran_on = std::this_thread::get_id();
        std::this_thread::sleep_for(milliseconds(40));  // blocks its thread
      });
      EXPECT_GE(ticks.load(), 3);
    });
    loop.Spawn([&] {
      for (int i = 0; i < 3; ++i) {
        SleepFor(milliseconds(2));
        ++ticks;
      }
    });
  }
  EXPECT_NE(ran_on, fiber_on);
  std::thread::id here = std::this_thread::get_id();
  OffLoop([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, here);  // a plain thread runs it itself
}

// A fiber that runs past its stack dies on the guard page rather than
// writing over what lies below.
int Deep(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : Deep(n - 1) + pad[0];
}

TEST(StackDeathTest, OverflowDiesOnTheGuardPage) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        TestLoop loop;
        loop.Spawn([] { Deep(1 << 20); });
      },
      "");
}

TEST(Stacks, PooledAndGuarded) {
  StackPool pool(100 * 1024, 1);
  auto a = pool.Get();
  ASSERT_TRUE(a.ok());
  EXPECT_GE(a->size(), 100u * 1024);
  EXPECT_EQ(static_cast<char*>(a->top()) - static_cast<char*>(a->bottom()),
            static_cast<long>(a->size()));
  void* base = a->base;
  pool.Put(*a);
  auto b = pool.Get();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->base, base);  // reused
  auto c = pool.Get();
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->base, base);
  pool.Put(*b);
  pool.Put(*c);  // beyond the one kept: unmapped
  EXPECT_EQ(pool.kept(), 1u);
}

}  // namespace
}  // namespace runtime
