// The real service against hostile clients, with the listener's optional
// protection on: thousands of idle keep-alive connections parked without a
// thread each, and a slowloris client trickling header bytes on as many
// connections as it can open. Scaled down from bench/http/hostile.sh (which
// prints the full figures) so as to suit a small shared machine; the
// clients are separate processes, so that their descriptors and ports do
// not count against this one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/drill_clients.h"
#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

void Note(const char* fmt, auto... args) {
  std::printf("[hostile] ");
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

// Raises this process's soft descriptor limit to `want` (children inherit
// it); false when the hard limit is lower.
bool RaiseDescriptors(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < want) {
    return false;
  }
  lim.rlim_cur = std::max(lim.rlim_cur, want);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

std::string Tool(const std::string& name) {
  return BinaryPath("bench/http/" + name);
}

class HostileTest : public ::testing::Test {
 protected:
  void Up(const std::string& http_extra) {
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->Start().ok());
    smsc_ = std::make_unique<Smsc>();
    ASSERT_GT(smsc_->port(), 0);
    ServiceSettings s;
    s.redis_address = redis_->address();
    s.smsc_address = smsc_->address();
    s.http_extra = http_extra;
    svc_ = std::make_unique<Service>(s);
    svc_->Start();
    ASSERT_TRUE(svc_->WaitServing());
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(svc_->port());
  }
  ProcStats Stats() {
    auto s = svc_->Stats();
    EXPECT_TRUE(s) << "the service is gone";
    return s.value_or(ProcStats{});
  }

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<Smsc> smsc_;
  std::unique_ptr<Service> svc_;
};

// Idle connections from three client processes: with park_idle they hold
// no thread of the service, and normal traffic is served meanwhile.
TEST_F(HostileTest, ParkedIdleConnectionsHoldNoThread) {
  constexpr int kProcesses = 3, kEach = 2000;
  if (!RaiseDescriptors(kProcesses * kEach + 1000)) {
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit below "
                 << kProcesses * kEach + 1000;
  }
  Up("  park_idle: true\n  idle_timeout: 600\n");
  LoadOptions traffic{
      .clients = 4, .duration = 1500ms, .check_mismatch = true, .tag = "60"};
  Load quiet(svc_->port(), traffic);
  quiet.Join();
  std::vector<Exchange> without = quiet.Exchanges();
  std::this_thread::sleep_for(300ms);  // the load's connections park
  ProcStats base = Stats();

  std::vector<std::unique_ptr<testsupport::Process>> clients;
  for (int i = 0; i < kProcesses; ++i) {
    clients.push_back(std::make_unique<testsupport::Process>());
    ASSERT_TRUE(clients.back()
                    ->Start({Tool("http_idle_clients"), address(),
                             std::to_string(kEach), "120",
                             "127.0.0." + std::to_string(11 + i)})
                    .ok());
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->WaitFor("ready", 60s)) << c->StderrLines().size();
  }
  // Each connection had a thread for its request and a moment after it;
  // those that are not needed any more end after 10 s without work.
  ProcStats peak = Stats();
  ProcStats held = SettleThreads(*svc_, base.threads + 20, 30s);
  traffic.tag = "61";
  Load busy(svc_->port(), traffic);
  busy.Join();
  std::vector<Exchange> with = busy.Exchanges();

  // A thread per connection would be 6000 more.
  EXPECT_LT(held.threads, base.threads + 100);
  for (const auto* xs : {&without, &with}) {
    auto counts = CountOutcomes(*xs);
    EXPECT_EQ(counts.size(), 2u) << Describe(counts);
    EXPECT_EQ(counts["200"], counts["400 OTP does not match"])
        << Describe(counts);
  }
  Note(
      "%d parked connections: threads %d -> %d (%d while they opened), RSS "
      "%ld kB -> %ld kB (%.2f kB each); traffic p99 %.2f ms without them, "
      "%.2f ms with them",
      kProcesses * kEach, base.threads, held.threads, peak.threads, base.rss_kb,
      held.rss_kb,
      static_cast<double>(held.rss_kb - base.rss_kb) / (kProcesses * kEach),
      QuantileMs(without, 0.99), QuantileMs(with, 0.99));
}

// A slowloris client trickles a header byte every second on as many
// connections as it can open, for 12 s; the head limit cuts each off with
// 408 and the per-client cap keeps it from taking the rest. A probe from
// another address keeps getting its replies throughout.
TEST_F(HostileTest, SlowlorisDoesNotStopService) {
  if (!RaiseDescriptors(8000)) GTEST_SKIP() << "RLIMIT_NOFILE hard limit";
  Up("  read_header_timeout: 3\n  read_timeout: 10\n  write_timeout: 10\n"
     "  idle_timeout: 20\n  max_connections: 5000\n"
     "  max_connections_per_client: 300\n  park_idle: true\n");
  testsupport::Process slow;
  ASSERT_TRUE(slow.Start({Tool("http_slowloris"), address(), "12", "1000",
                          "3000", "127.0.0.1"})
                  .ok());
  testsupport::Process probe;
  ASSERT_TRUE(
      probe.Start({Tool("http_probe"), address(), "12", "100", "127.0.0.2"})
          .ok());
  std::optional<std::string> summary = probe.WaitFor("summary", 60s);
  ASSERT_TRUE(summary);
  std::optional<std::string> last = slow.WaitFor("done", 30s);
  ASSERT_TRUE(last);
  std::vector<std::string> fails;
  for (const std::string& line : probe.StdoutLines()) {
    if (line.find(" fail ") != std::string::npos) fails.push_back(line);
  }
  EXPECT_TRUE(fails.empty())
      << fails.size() << " failed, the first: " << fails.front();
  // The attacker was cut off over and over: more opened than it could hold.
  long opened = 0, closed = 0;
  std::sscanf(last->c_str(), "done opened=%ld closed=%ld", &opened, &closed);
  EXPECT_GT(closed, 300);
  Note("slowloris: %s; probe: %s", last->c_str(), summary->c_str());
}

}  // namespace
}  // namespace e2e
