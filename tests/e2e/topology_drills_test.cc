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
#include <functional>
#include <memory>
#include <optional>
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
using testsupport::RedisSentinels;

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

// "[a, b, c]"
std::string YamlList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (const std::string& i : items) s += (s.size() > 1 ? ", " : "") + i;
  return s + "]";
}

using PhonePred = std::function<bool(const std::string&)>;

// The failed exchanges among xs for which pred holds, and when the first
// and last of them ended.
struct Failures {
  std::vector<Exchange> xs;
  std::optional<Clock::time_point> first, last;
  double Span() const { return first ? Seconds(*last - *first) : 0.0; }
};
Failures FailuresOf(const std::vector<Exchange>& xs, const PhonePred& pred) {
  Failures f;
  for (const Exchange& x : xs) {
    if (x.status == 200 || !pred(x.phone)) continue;
    f.xs.push_back(x);
    Clock::time_point at = x.start + x.took;
    if (!f.first || at < *f.first) f.first = at;
    if (!f.last || at > *f.last) f.last = at;
  }
  return f;
}

// The service on a topology under load, with wait_replicas = the param.
class TopologyDrill : public ::testing::TestWithParam<int> {
 protected:
  void StartService(const std::string& database_extra) {
    smsc_ = std::make_unique<Smsc>();
    ASSERT_GT(smsc_->port(), 0);
    ServiceSettings s;
    s.smsc_address = smsc_->address();
    s.database_extra = database_extra +
                       "  wait_replicas: " + std::to_string(GetParam()) + "\n";
    svc_ = std::make_unique<Service>(s);
    svc_->Start();
    ASSERT_TRUE(svc_->WaitServing()) << Joined(svc_->process().StderrLines());
  }

  // Checks that the service still runs, then stops it, before the
  // topology (a member of the derived fixture) goes.
  void TearDown() override {
    if (!svc_) return;
    if (auto status = svc_->process().Wait(0ms)) {
      ADD_FAILURE() << "the service ended: "
                    << testsupport::DescribeStatus(*status) << "\n"
                    << Joined(svc_->process().StderrLines());
    }
    svc_.reset();
  }

  // Waits up to 20 s for a send after `killed` to a number for which pred
  // holds to succeed; then two seconds more of load; then stops it.
  std::optional<Clock::time_point> Recover(Load& load, Clock::time_point killed,
                                           const PhonePred& pred) {
    std::optional<Clock::time_point> recovered;
    for (auto end = Clock::now() + 20s; !recovered && Clock::now() < end;) {
      for (const Exchange& x : load.Exchanges()) {
        if (x.start > killed && x.status == 200 && pred(x.phone) &&
            (!recovered || x.start + x.took < *recovered)) {
          recovered = x.start + x.took;
        }
      }
      if (!recovered) std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);
    load.Stop();
    return recovered;
  }

  // Checks every acknowledged code with the code the SMSC received and
  // prints how many no longer validate; with wait_replicas, none may.
  void CountLost(const char* topology, const std::vector<Exchange>& xs) {
    std::vector<std::string> acked = AckedPhones(xs);
    std::vector<Exchange> lost =
        CheckAcked(svc_->port(), acked, SubmittedCodes(*smsc_));
    if (GetParam() >= 1) {
      EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged codes lost";
    }
    Note("%s, wait_replicas %d: %zu acknowledged codes checked, %zu lost",
         topology, GetParam(), acked.size(), lost.size());
  }

  std::unique_ptr<Smsc> smsc_;
  std::unique_ptr<Service> svc_;
};

// The cluster: a replica takes the killed primary's slots over; then the
// old primary comes back, empty, and rejoins as the new primary's replica,
// so that wait_replicas can be met again.
class ClusterDrillTest : public TopologyDrill {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<RedisCluster>(3, 1);
    errors::Error e = cluster_->Start();
    ASSERT_TRUE(e.ok()) << e.text();
    StartService("  cluster: " + YamlList(cluster_->Addresses()) + "\n");
  }
  std::unique_ptr<RedisCluster> cluster_;
};

TEST_P(ClusterDrillTest, PrimaryKilledUnderLoad) {
  // Who serves what before the kill.
  auto map = redis::SlotMap::Parse(cluster_->Cli(0, {"cluster", "nodes"}),
                                   cluster_->Addresses()[0]);
  ASSERT_TRUE(map.ok()) << map.error().text();
  std::vector<int> primaries = cluster_->Primaries();
  ASSERT_EQ(primaries.size(), 3u);
  size_t victim = static_cast<size_t>(primaries[0]);
  std::string victim_addr = cluster_->node(victim).address();
  PhonePred on_victim = [&](const std::string& phone) {
    const std::string* owner = map->PrimaryOf(redis::KeySlot(phone));
    return owner != nullptr && *owner == victim_addr;
  };
  PhonePred elsewhere = [&](const std::string& p) { return !on_victim(p); };

  Load load(svc_->port(), {.clients = 16, .duration = 60s, .tag = "21"});
  std::this_thread::sleep_for(1500ms);
  Clock::time_point killed = Clock::now();
  cluster_->node(victim).Kill();
  errors::Error healthy = cluster_->WaitHealthy(30s);
  Clock::time_point failed_over = Clock::now();
  ASSERT_TRUE(healthy.ok()) << healthy.text();
  ASSERT_TRUE(cluster_->node(victim).Start().ok());
  ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  Clock::time_point rejoined = Clock::now();
  std::optional<Clock::time_point> recovered = Recover(load, killed, on_victim);
  std::vector<Exchange> xs = load.Exchanges();
  ASSERT_TRUE(recovered) << "no send for the killed primary's slots "
                            "succeeded after the failover";

  Failures victim_fail = FailuresOf(xs, on_victim);
  Failures others_fail = FailuresOf(xs, elsewhere);
  size_t others = static_cast<size_t>(
      std::count_if(xs.begin(), xs.end(),
                    [&](const Exchange& x) { return elsewhere(x.phone); }));
  EXPECT_TRUE(others_fail.xs.empty())
      << others_fail.xs.size() << " requests for other slots failed: "
      << Describe(CountOutcomes(others_fail.xs));
  EXPECT_GT(others, 0u);
  Note(
      "cluster, wait_replicas %d: primary killed; replica promoted %.2f s "
      "later, old primary rejoined %.2f s after the kill",
      GetParam(), Seconds(failed_over - killed), Seconds(rejoined - killed));
  Note(
      "cluster, wait_replicas %d: its numbers failed for %.2f s (%zu "
      "requests: %s); first success after the kill %.2f s after it",
      GetParam(), victim_fail.Span(), victim_fail.xs.size(),
      Describe(CountOutcomes(victim_fail.xs)).c_str(),
      Seconds(*recovered - killed));
  Note("cluster, wait_replicas %d: %zu requests for other slots, %zu failed",
       GetParam(), others, others_fail.xs.size());
  CountLost("cluster", xs);
}

// Sentinels: they promote the replica, the service finds it through them,
// and the killed primary comes back to be made a replica of it.
class SentinelDrillTest : public TopologyDrill {
 protected:
  void SetUp() override {
    errors::Error e = sentinels_.Start();
    ASSERT_TRUE(e.ok()) << e.text();
    StartService(
        std::string("  sentinel:\n    master: ") + RedisSentinels::kMaster +
        "\n    addresses: " + YamlList(sentinels_.SentinelAddresses()) + "\n");
  }
  RedisSentinels sentinels_;
};

TEST_P(SentinelDrillTest, PrimaryKilledUnderLoad) {
  PhonePred any = [](const std::string&) { return true; };
  Load load(svc_->port(), {.clients = 16, .duration = 90s, .tag = "22"});
  std::this_thread::sleep_for(1500ms);
  Clock::time_point killed = Clock::now();
  sentinels_.primary().Kill();
  int new_port = sentinels_.replica().port();
  for (auto end = Clock::now() + 40s;
       sentinels_.MasterPort() != new_port && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(sentinels_.MasterPort(), new_port)
      << "the sentinels did not promote the replica";
  Clock::time_point failed_over = Clock::now();
  // A primary that comes back before every sentinel has taken the
  // failover in can be taken for the primary again, and the promoted
  // replica made its replica: wait until they all agree.
  errors::Error agreed = sentinels_.WaitMaster(new_port, 40s);
  ASSERT_TRUE(agreed.ok()) << agreed.text();
  ASSERT_TRUE(sentinels_.primary().Start().ok());
  auto replicated = [&] {
    return testsupport::CliAt(new_port, {"info", "replication"})
               .find("connected_slaves:1") != std::string::npos;
  };
  for (auto end = Clock::now() + 40s; !replicated() && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  Clock::time_point rejoined = Clock::now();
  EXPECT_TRUE(replicated()) << "the old primary did not rejoin";
  std::optional<Clock::time_point> recovered = Recover(load, killed, any);
  std::vector<Exchange> xs = load.Exchanges();
  ASSERT_TRUE(recovered) << "no send succeeded after the failover";

  // Sends that start after the outage succeed.
  for (const Exchange& x : xs) {
    if (x.start > std::max(*recovered, rejoined) + 1s) {
      EXPECT_EQ(x.status, 200) << x.Outcome();
    }
  }
  Failures failed = FailuresOf(xs, any);
  Note(
      "sentinel, wait_replicas %d: primary killed; replica promoted %.2f s "
      "later, old primary a replica again %.2f s after the kill",
      GetParam(), Seconds(failed_over - killed), Seconds(rejoined - killed));
  Note(
      "sentinel, wait_replicas %d: sends failed for %.2f s (%zu requests: "
      "%s); first success after the kill %.2f s after it",
      GetParam(), failed.Span(), failed.xs.size(),
      Describe(CountOutcomes(failed.xs)).c_str(), Seconds(*recovered - killed));
  CountLost("sentinel", xs);
}

std::string WaitName(const ::testing::TestParamInfo<int>& p) {
  return "WaitReplicas" + std::to_string(p.param);
}
INSTANTIATE_TEST_SUITE_P(WaitReplicas, ClusterDrillTest,
                         ::testing::Values(0, 1), WaitName);
INSTANTIATE_TEST_SUITE_P(WaitReplicas, SentinelDrillTest,
                         ::testing::Values(0, 1), WaitName);

}  // namespace
}  // namespace e2e
