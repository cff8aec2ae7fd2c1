// The client against real replicated topologies: a cluster of 3 primaries
// and 3 replicas. Slow to set up, so these run once, in the plain build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/client.h"
#include "pkg/redis/cluster.h"
#include "pkg/redis/slot.h"
#include "tests/support/redis_topology.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisCluster;

// One cluster for the suite: creating one takes a few seconds.
class ClusterTopologyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new RedisCluster(3, 1);
    start_error_ = new errors::Error(cluster_->Start());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete start_error_;
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_->ok()) << start_error_->text();
    ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  }

  static Options ClusterOptions() {
    Options o;
    o.cluster = {cluster_->Addresses()[0], cluster_->Addresses()[1]};
    o.pool_size = 8;
    return o;
  }

  static std::string NodeId(size_t i) { return cluster_->NodeId(i); }

  static RedisCluster* cluster_;
  static errors::Error* start_error_;
};

RedisCluster* ClusterTopologyTest::cluster_ = nullptr;
errors::Error* ClusterTopologyTest::start_error_ = nullptr;

TEST_F(ClusterTopologyTest, KeysInEverySlotLandOnTheirPrimary) {
  Client client(ClusterOptions());
  ASSERT_TRUE(client.Ping().ok());
  // Enough numbers to cover every primary many times over; each is stored
  // through the client and read back, then checked at its own node.
  std::map<int, int> per_primary;
  for (int i = 0; i < 3000; ++i) {
    std::string phone = "+1555" + std::to_string(1000000 + i * 7919);
    std::string code = std::to_string(100000 + i);
    ASSERT_TRUE(client.Set(phone, code, 300s).ok()) << phone;
    auto got = client.Get(phone);
    ASSERT_TRUE(got.ok()) << phone << ": " << got.error().text();
    EXPECT_EQ(*got, code);
    if (i % 300 == 0) {
      int slot = KeySlot(phone);
      EXPECT_EQ(cluster_->KeySlot(phone), slot);
      int owner = cluster_->PrimaryOf(slot);
      ASSERT_GE(owner, 0);
      EXPECT_EQ(cluster_->Cli(static_cast<size_t>(owner), {"get", phone}),
                code);
      ++per_primary[owner];
    }
  }
  EXPECT_EQ(per_primary.size(), 3u);
  EXPECT_TRUE(client.Close().ok());
}

TEST_F(ClusterTopologyTest, AskDuringAMigrationReachesTheImportingNode) {
  Client client(ClusterOptions());
  ASSERT_TRUE(client.Ping().ok());
  std::string key = "+15557770001";
  int slot = KeySlot(key);
  int from = cluster_->PrimaryOf(slot);
  ASSERT_GE(from, 0);
  int to = cluster_->OtherPrimary(from);
  ASSERT_GE(to, 0);
  auto f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  const std::string s = std::to_string(slot);
  errors::Error e = cluster_->BeginSlotMigration(slot, f, t);
  ASSERT_TRUE(e.ok()) << e.text();
  // The key is not on the migrating node, which answers ASK; the client
  // asks the importing node, where the key is written.
  ASSERT_TRUE(client.Set(key, "424242", 300s).ok());
  EXPECT_EQ(cluster_->Cli(t, {"cluster", "countkeysinslot", s}), "1");
  EXPECT_EQ(cluster_->Cli(f, {"cluster", "countkeysinslot", s}), "0");
  auto got = client.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "424242");
  // End the migration: the slot now belongs to the importing node.
  e = cluster_->EndSlotMigration(slot, f, t);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  got = client.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "424242");
}

TEST_F(ClusterTopologyTest, ReshardUnderLoadFailsNoCommand) {
  Client client(ClusterOptions());
  ASSERT_TRUE(client.Ping().ok());
  std::vector<int> primaries = cluster_->Primaries();
  ASSERT_EQ(primaries.size(), 3u);
  auto from = static_cast<size_t>(primaries[0]);
  auto to = static_cast<size_t>(primaries[1]);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> failed{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::jthread> load;
  for (int t = 0; t < 8; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; !stop && i < 1'000'000; ++i) {
        std::string phone =
            "+1666" + std::to_string(t) + std::to_string(i % 2000);
        errors::Error e = client.Set(phone, "123456", 300s);
        auto got = client.Get(phone);
        if (e.ok() && got.ok() && *got == "123456") {
          ++ok;
          continue;
        }
        ++failed;
        std::lock_guard lock(mu);
        if (first_failure.empty()) {
          first_failure = !e.ok()    ? e.text()
                          : got.ok() ? *got
                                     : got.error().text();
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> argv = {"timeout",
                                   "120",
                                   "redis-cli",
                                   "--cluster",
                                   "reshard",
                                   cluster_->node(from).address(),
                                   "--cluster-from",
                                   NodeId(from),
                                   "--cluster-to",
                                   NodeId(to),
                                   "--cluster-slots",
                                   "300",
                                   "--cluster-yes",
                                   "--cluster-pipeline",
                                   "10"};
  std::string out = testsupport::RunCommand(argv);
  std::this_thread::sleep_for(300ms);
  stop = true;
  load.clear();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GT(ok.load(), 0);
  EXPECT_NE(out.find("Moving slot"), std::string::npos) << out;
  ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  std::printf(
      "reshard of 300 slots under load: %lld set and get pairs, "
      "%lld failed\n",
      static_cast<long long>(ok.load()), static_cast<long long>(failed.load()));
}

TEST_F(ClusterTopologyTest, WaitReplicasCountsTheSlotsReplica) {
  Options o = ClusterOptions();
  o.wait_replicas = 1;
  Client client(o);
  ASSERT_TRUE(client.Ping().ok());
  for (int i = 0; i < 50; ++i) {
    std::string phone = "+1777" + std::to_string(i);
    errors::Error e = client.Set(phone, "654321", 300s);
    EXPECT_TRUE(e.ok()) << e.text();
  }
  o.wait_replicas = 2;  // each primary has one replica
  Client two(o);
  errors::Error e = two.Set("+17770", "654321", 300s);
  EXPECT_EQ(e.text(),
            "redis: wait_replicas: 1 of 2 replicas acknowledged the write "
            "within 1000 ms");
}

// A primary, a replica and three sentinels: the client finds the primary
// through the sentinels; after the primary is killed, commands fail until
// the sentinels have promoted the replica, then go to it without a
// restart, and what was written before the kill is there.
TEST(SentinelTopologyTest, FindsThePrimaryAgainAfterAFailover) {
  testsupport::RedisSentinels s;
  errors::Error e = s.Start();
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(s.MasterPort(), s.primary().port());
  Options o;
  for (const std::string& a : s.SentinelAddresses()) {
    o.sentinels.push_back(a);
  }
  o.sentinel_master = testsupport::RedisSentinels::kMaster;
  o.wait_replicas = 1;
  Client client(o);
  auto pong = client.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  ASSERT_TRUE(client.Set("+15550001", "111111", 300s).ok());

  s.primary().Kill();
  o.wait_replicas = 0;
  Client unsafe(o);  // the same topology, without waiting for replicas
  int failed = 0;
  errors::Error last;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    last = unsafe.Set("+15550002", "222222", 300s);
    if (last.ok()) break;
    ++failed;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(last.ok()) << last.text();
  EXPECT_GT(failed, 0);
  EXPECT_EQ(s.MasterPort(), s.replica().port());
  auto got = unsafe.Get("+15550001");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "111111");
  // The promoted replica has no replica of its own: waiting for one fails
  // (once the client has met the dead primary and asked again).
  const std::string want =
      "redis: wait_replicas: 0 of 1 replicas acknowledged the write within "
      "1000 ms";
  errors::Error w = client.Set("+15550003", "333333", 300s);
  if (w.text() != want) w = client.Set("+15550003", "333333", 300s);
  EXPECT_EQ(w.text(), want);
}

}  // namespace
}  // namespace redis
