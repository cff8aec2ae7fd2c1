// Readiness with stand-in checks: probes share the ping in flight, never
// wait longer than their wait, and report each check's text.
#include "internal/delivery/admin/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A ping that blocks until released, counting its calls.
class Gate {
 public:
  errors::Error Ping() {
    calls_.fetch_add(1);
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [this] { return open_; });
    return result_;
  }
  void Open(errors::Error result = {}) {
    std::lock_guard l(mu_);
    open_ = true;
    result_ = std::move(result);
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;     // guarded by mu_
  errors::Error result_;  // guarded by mu_
};

TEST(ReadinessConcurrent, ProbesTogetherShareOnePing) {
  Gate gate;
  Readiness r([&] { return gate.Ping(); }, [] { return errors::Error(); }, 5s);
  std::vector<std::future<Readiness::Report>> probes;
  for (int i = 0; i < 8; ++i) {
    probes.push_back(std::async(std::launch::async, [&] { return r.Probe(); }));
  }
  // Every probe is waiting on the one ping before it is answered.
  for (int i = 0; i < 200 && gate.calls() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  gate.Open(errors::Error::New("LOADING Redis is loading the dataset"));
  for (auto& p : probes) {
    Readiness::Report report = p.get();
    EXPECT_FALSE(report.ready());
    EXPECT_EQ(ReportJSON(report),
              "{\"redis\":\"LOADING Redis is loading the dataset\","
              "\"smpp\":\"ok\"}");
  }
  EXPECT_EQ(gate.calls(), 1);
  // A later probe starts a ping of its own.
  EXPECT_FALSE(r.Probe().ready());
  EXPECT_EQ(gate.calls(), 2);
}

TEST(ReadinessConcurrent, AProbeWaitsNoLongerThanItsWait) {
  Gate gate;
  Readiness r([&] { return gate.Ping(); },
              [] { return errors::Error::New("not connected"); }, 200ms);
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    Readiness::Report report = r.Probe();
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);  // generous for a loaded machine; the ping takes 10 s
    EXPECT_EQ(ReportJSON(report),
              "{\"redis\":\"no reply to ping within 200ms\","
              "\"smpp\":\"not connected\"}");
  }
  // The three probes joined the one stalled ping.
  EXPECT_EQ(gate.calls(), 1);
  gate.Open();  // lets the destructor join the checker's thread
  // Once it answers, the next probe starts a new ping, which passes.
  Readiness::Report report = r.Probe();
  EXPECT_TRUE(report.redis.ok()) << report.redis.text();
  EXPECT_FALSE(report.ready());
}

TEST(ReadinessReport, IsReadyOnlyWhenBothPass) {
  struct Case {
    errors::Error redis, smpp;
    bool ready;
    const char* json;
  } cases[] = {
      {{}, {}, true, "{\"redis\":\"ok\",\"smpp\":\"ok\"}"},
      {errors::Error::New(
           "dial tcp 127.0.0.1:6379: connect: connection refused"),
       {},
       false,
       "{\"redis\":\"dial tcp 127.0.0.1:6379: connect: connection refused\","
       "\"smpp\":\"ok\"}"},
      {{},
       errors::Error::New("a \"quoted\"\nline"),
       false,
       "{\"redis\":\"ok\",\"smpp\":\"a \\\"quoted\\\"\\nline\"}"},
  };
  for (const Case& c : cases) {
    Readiness::Report report{c.redis, c.smpp};
    EXPECT_EQ(report.ready(), c.ready) << c.json;
    EXPECT_EQ(ReportJSON(report), c.json);
  }
}

}  // namespace
}  // namespace admin
