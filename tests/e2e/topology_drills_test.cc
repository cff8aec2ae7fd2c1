// Failover drills against real replicated Redis topologies: a cluster (3
// primaries, 3 replicas), and a primary with a replica and 3 sentinels. The
// service is under load from many connections while a primary is killed
// with SIGKILL. Each drill prints how long requests for that primary's
// numbers failed, checks that the service recovered by itself (and, in the
// cluster, that requests for other slots never failed), and counts the
// acknowledged codes that no longer validate, with wait_replicas 0 and 1.
// Slow to set up: run once, in the plain build.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

// A primary, a replica and three sentinels: the primary is killed under
// load; the sentinels promote the replica, the service finds it through
// them, and the killed primary comes back to be reconfigured as a replica.
class SentinelDrillTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    errors::Error e = sentinels_.Start();
    ASSERT_TRUE(e.ok()) << e.text();
    smsc_ = std::make_unique<Smsc>();
    ASSERT_GT(smsc_->port(), 0);
    ServiceSettings s;
    s.smsc_address = smsc_->address();
    s.database_extra = "  sentinel:\n    master: otp\n    addresses: [";
    for (const std::string& a : sentinels_.SentinelAddresses()) {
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

  testsupport::RedisSentinels sentinels_;
  std::unique_ptr<Smsc> smsc_;
  std::unique_ptr<Service> svc_;
};

TEST_P(SentinelDrillTest, PrimaryKilledUnderLoad) {
  const int wait_replicas = GetParam();
  Load load(svc_->port(), {.clients = 16, .duration = 90s, .tag = "22"});
  std::this_thread::sleep_for(1500ms);
  Clock::time_point killed = Clock::now();
  sentinels_.primary().Kill();
  auto promoted = [&] {
    return sentinels_.MasterPort() == sentinels_.replica().port();
  };
  for (auto end = Clock::now() + 40s; !promoted() && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(promoted()) << "the sentinels did not promote the replica";
  Clock::time_point failed_over = Clock::now();
  // A primary that comes back before every sentinel has taken the
  // failover in can be taken for the primary again, and the promoted
  // replica made its replica: wait until they all agree.
  errors::Error agreed =
      sentinels_.WaitMaster(sentinels_.replica().port(), 40s);
  ASSERT_TRUE(agreed.ok()) << agreed.text();
  // The killed primary comes back empty; the sentinels make it a replica
  // of the new primary.
  ASSERT_TRUE(sentinels_.primary().Start().ok());
  auto replicated = [&] {
    return testsupport::CliAt(sentinels_.replica().port(),
                              {"info", "replication"})
               .find("connected_slaves:1") != std::string::npos;
  };
  for (auto end = Clock::now() + 40s; !replicated() && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  Clock::time_point rejoined = Clock::now();
  EXPECT_TRUE(replicated()) << "the old primary did not rejoin";

  std::optional<Clock::time_point> recovered;
  for (auto end = Clock::now() + 20s; !recovered && Clock::now() < end;) {
    for (const Exchange& x : load.Exchanges()) {
      if (x.start > killed && x.status == 200 &&
          (!recovered || x.start + x.took < *recovered)) {
        recovered = x.start + x.took;
      }
    }
    if (!recovered) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  load.Stop();
  std::vector<Exchange> xs = load.Exchanges();
  ASSERT_TRUE(recovered) << "no send succeeded after the failover";

  std::vector<Exchange> failed;
  std::optional<Clock::time_point> first_fail, last_fail;
  for (const Exchange& x : xs) {
    if (x.status == 200) continue;
    failed.push_back(x);
    Clock::time_point at = x.start + x.took;
    if (!first_fail || at < *first_fail) first_fail = at;
    if (!last_fail || at > *last_fail) last_fail = at;
  }
  // Sends that start after the outage succeed.
  for (const Exchange& x : xs) {
    if (x.start > std::max(*recovered, rejoined) + 1s) {
      EXPECT_EQ(x.status, 200) << x.Outcome();
    }
  }
  std::vector<std::string> acked = AckedPhones(xs);
  std::vector<Exchange> lost =
      CheckAcked(svc_->port(), acked, SubmittedCodes(*smsc_));
  if (wait_replicas >= 1) {
    EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged codes lost";
  }
  Note(
      "sentinel, wait_replicas %d: primary killed; replica promoted %.2f s "
      "later, old primary a replica again %.2f s after the kill",
      wait_replicas, Seconds(failed_over - killed), Seconds(rejoined - killed));
  Note(
      "sentinel, wait_replicas %d: sends failed for %.2f s (%zu requests: "
      "%s); first success after the kill %.2f s after it",
      wait_replicas, first_fail ? Seconds(*last_fail - *first_fail) : 0.0,
      failed.size(), Describe(CountOutcomes(failed)).c_str(),
      Seconds(*recovered - killed));
  Note("sentinel, wait_replicas %d: %zu acknowledged codes checked, %zu lost",
       wait_replicas, acked.size(), lost.size());
}

INSTANTIATE_TEST_SUITE_P(WaitReplicas, SentinelDrillTest,
                         ::testing::Values(0, 1), [](const auto& p) {
                           return "WaitReplicas" + std::to_string(p.param);
                         });

INSTANTIATE_TEST_SUITE_P(WaitReplicas, ClusterDrillTest,
                         ::testing::Values(0, 1), [](const auto& p) {
                           return "WaitReplicas" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace e2e
