// The Pacer on its own: the choice of bind, the window, the token bucket,
// the order of admission and the slow-down after ESME_RTHROTTLED. Bounds on
// time are generous in the slow direction: only pacing that is too fast, or
// a wait that never ends, fails.
#include "internal/infrastructure/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace smpp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Which binds are bound, changeable by the test.
struct Binds {
  explicit Binds(size_t n) : up(n) {
    for (auto& b : up) b = true;
  }
  std::vector<std::atomic<bool>> up;
  std::function<bool(size_t)> Fn() {
    return [this](size_t i) { return up[i].load(); };
  }
};

std::string Text(const errors::Result<size_t>& r) {
  return r.ok() ? "bind " + std::to_string(*r) : r.error().text();
}

struct PickCase {
  const char* name;
  int64_t window;
  std::vector<bool> up;
  std::vector<int> busy;  // places taken on each bind first
  std::string want;
};

// A send goes to the bound bind with the most free places, and between
// equals to the one given the fewest sends.
TEST(Pacer, PicksTheBoundBindWithTheMostFreePlaces) {
  const PickCase cases[] = {
      // Without a window, the bind given the fewest sends.
      {"fewest sends", 0, {true, true, true}, {2, 0, 1}, "bind 1"},
      {"unbound skipped", 0, {true, false, true}, {2, 0, 1}, "bind 2"},
      {"most free window", 3, {true, true}, {1, 2}, "bind 0"},
      {"full windows wait, then time out",
       1,
       {true, true},
       {1, 1},
       "smpp: send queue full"},
      {"none bound", 5, {false, false}, {0, 0}, "not connected"},
  };
  for (const PickCase& c : cases) {
    Binds binds(c.up.size());
    PacerOptions o;
    o.window = c.window;
    o.max_wait = 50ms;
    o.max_rate = c.window == 0 ? 1000 : 0;  // something must cap
    Pacer p(o, c.up.size(), binds.Fn());
    // Fill bind i while it alone is bound.
    for (size_t i = 0; i < c.busy.size(); ++i) {
      for (size_t j = 0; j < c.up.size(); ++j) binds.up[j] = j == i;
      for (int k = 0; k < c.busy[i]; ++k) {
        ASSERT_EQ(Text(p.Acquire()), "bind " + std::to_string(i)) << c.name;
      }
    }
    for (size_t i = 0; i < c.up.size(); ++i) binds.up[i] = c.up[i];
    EXPECT_EQ(Text(p.Acquire()), c.want) << c.name;
  }
}

// Without a rate or a window nothing waits, and with one bind the bind is
// handed out whether bound or not (its session answers "not connected").
TEST(Pacer, WithoutCapsAdmitsAtOnce) {
  Binds binds(1);
  binds.up[0] = false;
  Pacer p(PacerOptions(), 1, binds.Fn());
  EXPECT_FALSE(p.Paces());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Text(p.Acquire()), "bind 0");
  EXPECT_EQ(p.InFlight(0), 100);
}

// A full window holds sends until a place is given back; one that waits
// longer than max_wait fails with the queue text and says so.
TEST(Pacer, WindowHoldsSendsUntilAPlaceIsFree) {
  Binds binds(1);
  PacerOptions o;
  o.window = 2;
  o.max_wait = 5s;
  Pacer p(o, 1, binds.Fn());
  ASSERT_TRUE(p.Acquire().ok());
  ASSERT_TRUE(p.Acquire().ok());
  auto third = std::async(std::launch::async, [&] { return p.Acquire(); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(p.Waiting(), 1u);
  p.Release(0);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Text(third.get()), "bind 0");
  EXPECT_EQ(p.InFlight(0), 2);

  PacerOptions short_wait = o;
  short_wait.max_wait = 150ms;
  Pacer q(short_wait, 1, binds.Fn());
  ASSERT_TRUE(q.Acquire().ok());
  ASSERT_TRUE(q.Acquire().ok());
  auto t0 = Clock::now();
  bool full = false;
  EXPECT_EQ(Text(q.Acquire(&full)), "smpp: send queue full");
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_TRUE(full);
  // max_wait 0: a send that cannot go at once fails at once.
  short_wait.max_wait = 0ms;
  Pacer r(short_wait, 1, binds.Fn());
  ASSERT_TRUE(r.Acquire().ok());
  ASSERT_TRUE(r.Acquire().ok());
  EXPECT_EQ(Text(r.Acquire()), "smpp: send queue full");
}

// The bucket starts with one second's worth, then hands out max_rate
// tokens a second: 50 at once, the next 25 no faster than 50 a second.
TEST(Pacer, TokenBucketHoldsTheRate) {
  Binds binds(1);
  PacerOptions o;
  o.max_rate = 50;
  o.max_wait = 10s;
  Pacer p(o, 1, binds.Fn());
  auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(p.Acquire().ok());
    p.Release(0);
  }
  auto burst = Clock::now() - t0;
  EXPECT_LT(burst, 400ms);  // the burst does not wait for tokens
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(p.Acquire().ok());
    p.Release(0);
  }
  EXPECT_GE(Clock::now() - t0, 500ms - 5ms);  // 25 tokens at 50 a second
}

// Sends are admitted in the order in which they began waiting.
TEST(Pacer, AdmitsInArrivalOrder) {
  Binds binds(1);
  PacerOptions o;
  o.window = 1;
  o.max_wait = 20s;
  Pacer p(o, 1, binds.Fn());
  ASSERT_TRUE(p.Acquire().ok());  // the window is full from here on
  constexpr int kN = 8;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kN; ++i) {
    waiters.emplace_back([&, i] {
      if (p.Acquire().ok()) {
        std::lock_guard l(mu);
        order.push_back(i);
      }
    });
    // Each begins waiting before the next starts.
    for (int n = 0; n < 2000 && p.Waiting() < static_cast<size_t>(i + 1); ++n) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(p.Waiting(), static_cast<size_t>(i + 1));
  }
  for (int i = 0; i < kN; ++i) {
    p.Release(0);
    for (int n = 0; n < 2000; ++n) {
      {
        std::lock_guard l(mu);
        if (order.size() == static_cast<size_t>(i + 1)) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  waiters.clear();
  std::vector<int> want;
  for (int i = 0; i < kN; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

// ESME_RTHROTTLED halves the rate (once per echo second), holds it for the
// hold time, then lets it climb back by a tenth of max_rate a second.
TEST(Pacer, ThrottledHalvesThenClimbsBack) {
  Binds binds(1);
  PacerOptions o;
  o.max_rate = 100;
  o.max_wait = 1s;
  o.throttle_hold = 300ms;
  Pacer p(o, 1, binds.Fn());
  EXPECT_DOUBLE_EQ(p.Rate(), 100);
  p.Throttled();
  p.Throttled();  // an echo of the same burst
  EXPECT_DOUBLE_EQ(p.Rate(), 50);
  std::this_thread::sleep_for(1100ms);
  // Past the hold: climbing by 10 a second, so between 50 and 100.
  double climbing = p.Rate();
  EXPECT_GT(climbing, 50);
  EXPECT_LT(climbing, 100);
  p.Throttled();  // past the echo second: halves what it has reached
  EXPECT_NEAR(p.Rate(), climbing / 2, 1);
  // Without a rate there is nothing to halve.
  PacerOptions window_only;
  window_only.window = 3;
  Pacer w(window_only, 1, binds.Fn());
  w.Throttled();
  EXPECT_EQ(w.Rate(), 0);
}

}  // namespace
}  // namespace smpp
