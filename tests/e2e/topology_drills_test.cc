// Failover drills against a real Redis Cluster (3 primaries, 3 replicas):
// the service under load from many connections while the primary that owns
// some numbers is killed with SIGKILL. Each drill prints how long requests
// for that primary's numbers failed, checks that requests for other slots
// never failed and that the service recovered by itself, and counts the
// acknowledged codes that no longer validate, with wait_replicas 0 and 1.
// Slow to set up: run once, in the plain build.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/slot.h"
#include "pkg/redis/slot_map.h"
#include "tests/e2e/drill_clients.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/redis_topology.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisCluster;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Note(const char* fmt, auto... args) {
  std::printf("[drill] ");
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

std::string Joined(const std::vector<std::string>& lines, size_t last = 40) {
  std::string s;
  size_t from = lines.size() > last ? lines.size() - last : 0;
  for (size_t i = from; i < lines.size(); ++i) s += lines[i] + "\n";
  return s;
}

class ClusterDrillTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<RedisCluster>(3, 1);
    errors::Error e = cluster_->Start();
    ASSERT_TRUE(e.ok()) << e.text();
    smsc_ = std::make_unique<Smsc>();
    ASSERT_GT(smsc_->port(), 0);
    ServiceSettings s;
    s.smsc_address = smsc_->address();
    s.database_extra = "  cluster: [";
    for (const std::string& a : cluster_->Addresses()) {
      s.database_extra += a + ", ";
    }
    s.database_extra.resize(s.database_extra.size() - 2);
    s.database_extra +=
        "]\n  wait_replicas: " + std::to_string(GetParam()) + "\n";
    svc_ = std::make_unique<Service>(s);
    svc_->Start();
    ASSERT_TRUE(svc_->WaitServing()) << Joined(svc_->process().StderrLines());
  }

  void TearDown() override {
    if (!svc_) return;
    if (auto status = svc_->process().Wait(0ms)) {
      ADD_FAILURE() << "the service ended: "
                    << testsupport::DescribeStatus(*status) << "\n"
                    << Joined(svc_->process().StderrLines());
    }
  }

  // Declared in this order so that the service stops first.
  std::unique_ptr<RedisCluster> cluster_;
  std::unique_ptr<Smsc> smsc_;
  std::unique_ptr<Service> svc_;
};

TEST_P(ClusterDrillTest, PrimaryKilledUnderLoad) {
  const int wait_replicas = GetParam();
  // Who serves what before the kill.
  auto map = redis::SlotMap::Parse(cluster_->Cli(0, {"cluster", "nodes"}),
                                   cluster_->Addresses()[0]);
  ASSERT_TRUE(map.ok()) << map.error().text();
  std::vector<int> primaries = cluster_->Primaries();
  ASSERT_EQ(primaries.size(), 3u);
  size_t victim = static_cast<size_t>(primaries[0]);
  std::string victim_addr = cluster_->node(victim).address();
  auto on_victim = [&](const std::string& phone) {
    const std::string* owner = map->PrimaryOf(redis::KeySlot(phone));
    return owner != nullptr && *owner == victim_addr;
  };

  Load load(svc_->port(), {.clients = 16, .duration = 60s, .tag = "21"});
  std::this_thread::sleep_for(1500ms);
  Clock::time_point killed = Clock::now();
  cluster_->node(victim).Kill();
  // A replica takes the slots over; then the old primary comes back, empty,
  // and rejoins as the new primary's replica, so that wait_replicas can be
  // met again.
  errors::Error healthy = cluster_->WaitHealthy(30s);
  Clock::time_point failed_over = Clock::now();
  ASSERT_TRUE(healthy.ok()) << healthy.text();
  ASSERT_TRUE(cluster_->node(victim).Start().ok());
  ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  Clock::time_point rejoined = Clock::now();

  // Recovery: a send for the victim's numbers that starts after the rejoin
  // succeeds; then two more seconds of load.
  std::optional<Clock::time_point> recovered;
  for (auto end = Clock::now() + 20s; !recovered && Clock::now() < end;) {
    for (const Exchange& x : load.Exchanges()) {
      if (x.start > killed && x.status == 200 && on_victim(x.phone) &&
          (!recovered || x.start + x.took < *recovered)) {
        recovered = x.start + x.took;
      }
    }
    if (!recovered) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  load.Stop();
  std::vector<Exchange> xs = load.Exchanges();
  ASSERT_TRUE(recovered) << "no send for the killed primary's slots "
                            "succeeded after the failover";

  std::vector<Exchange> victim_fail, others, others_fail;
  std::optional<Clock::time_point> first_fail, last_fail;
  for (const Exchange& x : xs) {
    bool ok = x.status == 200;
    if (on_victim(x.phone)) {
      if (ok) continue;
      victim_fail.push_back(x);
      Clock::time_point at = x.start + x.took;
      if (!first_fail || at < *first_fail) first_fail = at;
      if (!last_fail || at > *last_fail) last_fail = at;
    } else {
      others.push_back(x);
      if (!ok) others_fail.push_back(x);
    }
  }
  EXPECT_TRUE(others_fail.empty())
      << others_fail.size() << " requests for other slots failed: "
      << Describe(CountOutcomes(others_fail));
  EXPECT_GT(others.size(), 0u);

  // Every acknowledged code that still validates with the code the SMSC
  // received; those that do not were lost with the killed primary.
  std::vector<std::string> acked = AckedPhones(xs);
  std::vector<Exchange> lost =
      CheckAcked(svc_->port(), acked, SubmittedCodes(*smsc_));
  if (wait_replicas >= 1) {
    EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged codes lost";
  }
  Note(
      "cluster, wait_replicas %d: primary killed; replica promoted %.2f s "
      "later, old primary rejoined %.2f s after the kill",
      wait_replicas, Seconds(failed_over - killed), Seconds(rejoined - killed));
  Note(
      "cluster, wait_replicas %d: its numbers failed for %.2f s (%zu "
      "requests: %s); first success after the kill %.2f s after it",
      wait_replicas, first_fail ? Seconds(*last_fail - *first_fail) : 0.0,
      victim_fail.size(), Describe(CountOutcomes(victim_fail)).c_str(),
      Seconds(*recovered - killed));
  Note("cluster, wait_replicas %d: %zu requests for other slots, %zu failed",
       wait_replicas, others.size(), others_fail.size());
  Note("cluster, wait_replicas %d: %zu acknowledged codes checked, %zu lost",
       wait_replicas, acked.size(), lost.size());
}

INSTANTIATE_TEST_SUITE_P(WaitReplicas, ClusterDrillTest,
                         ::testing::Values(0, 1), [](const auto& p) {
                           return "WaitReplicas" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace e2e
