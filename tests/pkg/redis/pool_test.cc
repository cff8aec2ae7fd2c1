// The connection pool's rules, with real loopback connections to a
// recording peer and a dialer the tests can make fail.
#include "pkg/redis/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/net/net.h"
#include "tests/support/redis_server.h"

namespace redis {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // A dialer to the recorder that fails while fail_ is set, with the text
  // "dial failure N" (N counting every failure). While background dials are
  // held, a dial from another thread than the test's (the probe's) waits
  // until they are let go (at most 10 s) before it counts or fails.
  Pool::Dialer MakeDialer() {
    return [this]() -> errors::Result<std::unique_ptr<Conn>> {
      if (std::this_thread::get_id() != test_thread_) {
        std::unique_lock l(hold_mu_);
        hold_cv_.wait_for(l, 10s, [&] { return !hold_background_; });
      }
      int n = ++dials_;
      if (std::this_thread::get_id() == test_thread_) ++dials_from_test_;
      if (fail_) return errors::Error::New("dial failure " + std::to_string(n));
      auto c = net::Conn::Dial(peer_.address(), 1s);
      if (!c.ok()) return c.error();
      return std::make_unique<Conn>(std::make_unique<net::Conn>(std::move(*c)));
    };
  }
  PoolOptions Options(int size) {
    PoolOptions o;
    o.size = size;
    o.pool_timeout = 200ms;
    o.probe_interval = 20ms;
    return o;
  }

  void HoldBackgroundDials(bool hold) {
    {
      std::lock_guard l(hold_mu_);
      hold_background_ = hold;
    }
    hold_cv_.notify_all();
  }

  testsupport::RespRecorder peer_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_background_ = false;  // guarded by hold_mu_
  std::atomic<int> dials_{0};
  std::atomic<int> dials_from_test_{0};
  std::atomic<bool> fail_{false};
  std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(PoolTest, ReusesTheMostRecentlyReleasedConnection) {
  Pool pool(Options(3), MakeDialer());
  auto a = pool.Get(), b = pool.Get(), c = pool.Get();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  Conn *pb = b->get(), *pc = c->get();
  pool.Put(std::move(*a));
  pool.Put(std::move(*b));
  pool.Put(std::move(*c));
  EXPECT_EQ(dials_, 3);
  auto first = pool.Get();
  auto second = pool.Get();
  EXPECT_EQ(first->get(), pc);
  EXPECT_EQ(second->get(), pb);
  pool.Put(std::move(*second));
  pool.Put(std::move(*first));
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.open, 3);
  EXPECT_EQ(s.idle, 3);
  EXPECT_EQ(s.free_slots, 3);
  EXPECT_EQ(dials_, 3);
}

TEST_F(PoolTest, WaitsForASlotThenTimesOut) {
  Pool pool(Options(1), MakeDialer());
  auto held = pool.Get();
  ASSERT_TRUE(held.ok());
  auto start = Clock::now();
  auto waited = pool.Get();
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().text(), "redis: connection pool timeout");
  EXPECT_TRUE(waited.error().Is(errors::Kind::kTimeout));
  EXPECT_EQ(dials_, 1);  // nothing was dialled for the waiter
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.timeouts, 1);
  EXPECT_EQ(s.in_use, 1);
  EXPECT_EQ(s.idle, 0);
  pool.Put(std::move(*held));
  auto again = pool.Get();
  ASSERT_TRUE(again.ok());
  pool.Put(std::move(*again));
  s = pool.Stats();
  EXPECT_EQ(s.timeouts, 1);  // a total: the wait that succeeded adds nothing
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PoolTest, AReleasedSlotWakesAWaiter) {
  PoolOptions o = Options(1);
  o.pool_timeout = 5s;
  Pool pool(o, MakeDialer());
  auto held = pool.Get();
  ASSERT_TRUE(held.ok());
  Conn* conn = held->get();
  Conn* got = nullptr;
  std::thread waiter([&] {
    auto c = pool.Get();
    if (c.ok()) {
      got = c->get();
      pool.Put(std::move(*c));
    }
  });
  std::this_thread::sleep_for(50ms);
  pool.Put(std::move(*held));
  waiter.join();
  EXPECT_EQ(got, conn);
  EXPECT_EQ(dials_, 1);
}

TEST_F(PoolTest, DropsStaleIdleConnectionsWhenTaking) {
  PoolOptions o = Options(2);
  o.idle_timeout = 100ms;
  Pool pool(o, MakeDialer());
  auto a = pool.Get();
  ASSERT_TRUE(a.ok());
  pool.Put(std::move(*a));
  std::this_thread::sleep_for(150ms);
  auto b = pool.Get();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(dials_, 2);
  EXPECT_TRUE(peer_.Closed(0));
  EXPECT_EQ(pool.Stats().open, 1);
  pool.Put(std::move(*b));
}

TEST_F(PoolTest, HousekeepingClosesIdleConnections) {
  PoolOptions o = Options(3);
  o.idle_timeout = 100ms;
  o.idle_check_frequency = 30ms;
  Pool pool(o, MakeDialer());
  auto a = pool.Get(), b = pool.Get();
  ASSERT_TRUE(a.ok() && b.ok());
  pool.Put(std::move(*a));
  pool.Put(std::move(*b));
  ASSERT_EQ(pool.Stats().idle, 2);
  for (int i = 0; i < 200 && pool.Stats().open > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_EQ(pool.Stats().free_slots, 3);
  EXPECT_TRUE(peer_.Closed(0));
  EXPECT_TRUE(peer_.Closed(1));
}

TEST_F(PoolTest, FailedDialsStartOneProbeThatRestoresDialling) {
  // The probe dials as soon as it starts; it is held back until the counts
  // of the dials made here have been read.
  HoldBackgroundDials(true);
  Pool pool(Options(3), MakeDialer());
  // A successful dial does not lower the count.
  fail_ = true;
  EXPECT_EQ(pool.Get().error().text(), "dial failure 1");
  fail_ = false;
  auto ok = pool.Get();
  ASSERT_TRUE(ok.ok());
  pool.Remove(std::move(*ok));
  fail_ = true;
  EXPECT_EQ(pool.Get().error().text(), "dial failure 3");
  EXPECT_FALSE(pool.Stats().probing);
  EXPECT_EQ(pool.Get().error().text(), "dial failure 4");
  EXPECT_EQ(pool.Stats().dial_errors, 3);
  EXPECT_EQ(pool.Stats().dial_failures, 3);  // the probe is held back
  EXPECT_TRUE(pool.Stats().probing);

  // Now requests fail at once with the latest error, without dialling.
  int before = dials_from_test_;
  for (int i = 0; i < 5; ++i) {
    auto r = pool.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("dial failure "))
        << r.error().text();
  }
  EXPECT_EQ(dials_from_test_, before);
  EXPECT_EQ(dials_, 4);  // the probe has not dialled yet
  HoldBackgroundDials(false);
  for (int i = 0; i < 500 && dials_ <= 5; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(dials_, 5);                    // the probe keeps trying...
  EXPECT_EQ(pool.Stats().dial_errors, 3);  // ...without counting
  // Every failed dial is in the total, the probe's too.
  EXPECT_GT(pool.Stats().dial_failures, 3);
  EXPECT_EQ(pool.Stats().free_slots, 3);

  fail_ = false;
  for (int i = 0; i < 500 && pool.Stats().probing; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(pool.Stats().probing);
  EXPECT_EQ(pool.Stats().dial_errors, 0);
  EXPECT_EQ(pool.Stats().dial_failures, dials_ - 2);  // a total, not reset
  EXPECT_EQ(pool.Stats().open, 0);  // the probe's connection was closed
  auto back = pool.Get();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(dials_from_test_, before + 1);
  pool.Put(std::move(*back));
}

TEST_F(PoolTest, CloseClosesIdleConnectionsAndFailsLaterCalls) {
  Pool pool(Options(2), MakeDialer());
  auto idle = pool.Get();
  ASSERT_TRUE(idle.ok());
  pool.Put(std::move(*idle));
  EXPECT_TRUE(pool.Close().ok());
  EXPECT_TRUE(peer_.Closed(0));
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_EQ(pool.Get().error().text(), "redis: client is closed");
  EXPECT_TRUE(pool.Get().error().Is(errors::Kind::kClosed));
  EXPECT_EQ(pool.Close().text(), "redis: client is closed");
}

TEST_F(PoolTest, CloseWakesWaitersAndShutsDownConnectionsInUse) {
  PoolOptions o = Options(2);
  o.pool_timeout = 5s;
  Pool pool(o, MakeDialer());
  auto a = pool.Get(), b = pool.Get();
  ASSERT_TRUE(a.ok() && b.ok());
  errors::Error waiter_err;
  std::thread waiter([&] {
    auto c = pool.Get();
    waiter_err = c.ok() ? errors::Error() : c.error();
  });
  // A read blocked on a silent peer ends when the socket is shut down.
  Reply blocked;
  std::thread reader([&] { blocked = (*a)->ReadReply(5s); });
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  EXPECT_TRUE(pool.Close().ok());
  waiter.join();
  reader.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(waiter_err.text(), "redis: client is closed");
  EXPECT_EQ(blocked.type, ReplyType::kBroken);
  EXPECT_EQ(blocked.err.text(), "EOF");
  EXPECT_EQ(pool.Stats().open, 2);  // closed by their holders, not by Close
  pool.Put(std::move(*a));          // a release after Close closes
  pool.Remove(std::move(*b));
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_TRUE(peer_.Closed(0));
  EXPECT_TRUE(peer_.Closed(1));
}

TEST_F(PoolTest, CloseStopsARunningProbe) {
  PoolOptions o = Options(1);
  o.probe_interval = 10s;
  Pool pool(o, MakeDialer());
  fail_ = true;
  EXPECT_FALSE(pool.Get().ok());
  ASSERT_TRUE(pool.Stats().probing);
  auto start = Clock::now();
  EXPECT_TRUE(pool.Close().ok());
  for (int i = 0; i < 200 && pool.Stats().probing; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(pool.Stats().probing);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace redis
