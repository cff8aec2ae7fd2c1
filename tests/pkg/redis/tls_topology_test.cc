// The client over TLS against real replicated topologies whose nodes listen
// with TLS only and speak TLS to each other: a cluster of 3 primaries, and a
// primary, a replica and three sentinels. Slow to set up, so these run
// once, in the plain build.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/client.h"
#include "pkg/redis/slot.h"
#include "pkg/tls/tls.h"
#include "tests/support/pki.h"
#include "tests/support/redis_topology.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::RedisCluster;
using testsupport::RedisSentinels;
using testsupport::ServerTLS;
using testsupport::TestCA;

// A certificate for the nodes, naming "localhost" and, with ips, 127.0.0.1.
ServerTLS NodeTLS(const TestCA& ca, bool ips = true) {
  testsupport::IssueOptions o;
  if (!ips) o.ips.clear();
  CertFiles node = ca.Issue("node", o);
  return {ca.cert_file(), node.cert, node.key};
}

std::shared_ptr<const net::Upgrader> Trusting(const TestCA& ca,
                                              const std::string& name = "") {
  auto ctx = tls::ClientContext::New({ca.cert_file(), "", "", name});
  EXPECT_TRUE(ctx.ok()) << ctx.error().text();
  return ctx.ok() ? *ctx : nullptr;
}

// One TLS cluster of 3 primaries per suite (creating one takes a few
// seconds), its nodes' certificate naming 127.0.0.1 when kIPs.
template <bool kIPs>
class TLSClusterFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    cluster_ = new RedisCluster(3, 0, NodeTLS(*ca_, kIPs));
    start_error_ = new errors::Error(cluster_->Start());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete start_error_;
    delete ca_;
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_->ok()) << start_error_->text();
    ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  }

  // Seeded with node 0, reached as seed_host.
  static Options ClusterOptions(const std::string& server_name = "",
                                const std::string& seed_host = "127.0.0.1") {
    Options o;
    std::string seed = cluster_->Addresses()[0];
    o.cluster = {seed_host + seed.substr(seed.find(':'))};
    o.pool_size = 4;
    o.dial_timeout = 3s;
    o.tls = Trusting(*ca_, server_name);
    return o;
  }

  // Stores keys spread over every slot through client and reads them back;
  // the first failure's text, or "" (and then every primary holds some).
  static std::string SetAndGetEverywhere(Client& client,
                                         const std::string& tag) {
    std::map<int, int> per_primary;
    for (int i = 0; i < 1500; ++i) {
      std::string phone = "+1555" + std::to_string(1000000 + i * 7919) + tag;
      std::string code = std::to_string(100000 + i);
      if (errors::Error e = client.Set(phone, code, 300s); !e.ok()) {
        return e.text();
      }
      auto got = client.Get(phone);
      if (!got.ok()) return got.error().text();
      EXPECT_EQ(*got, code);
      if (i % 150 == 0) {
        int owner = cluster_->PrimaryOf(KeySlot(phone));
        EXPECT_GE(owner, 0);
        if (owner < 0) continue;
        EXPECT_EQ(cluster_->Cli(static_cast<size_t>(owner), {"get", phone}),
                  code);
        ++per_primary[owner];
      }
    }
    EXPECT_EQ(per_primary.size(), 3u);
    return "";
  }

  static inline TestCA* ca_ = nullptr;
  static inline RedisCluster* cluster_ = nullptr;
  static inline errors::Error* start_error_ = nullptr;
};

using TLSClusterTest = TLSClusterFixture<true>;
using TLSClusterByNameTest = TLSClusterFixture<false>;

// Every node is reached on the TLS port that the slot map names and is
// checked against its own address, or against server_name when set.
TEST_F(TLSClusterTest, KeysInEverySlotLandOnTheirPrimaryOverTLS) {
  for (const std::string name : {"", "localhost"}) {
    SCOPED_TRACE("server_name=" + name);
    Client client(ClusterOptions(name));
    auto pong = client.Ping();
    ASSERT_TRUE(pong.ok()) << pong.error().text();
    EXPECT_EQ(SetAndGetEverywhere(client, name), "");
    EXPECT_TRUE(client.Close().ok());
  }
  Client other(ClusterOptions("redis.example.com"));
  auto pong = other.Ping();
  ASSERT_FALSE(pong.ok());
  EXPECT_EQ(pong.error().text(),
            "tls: certificate verify failed: hostname mismatch");
}

// The nodes' certificate names "localhost" only. Seeded by that name, the
// client still checks each node it learns from the slot map against that
// node's own host (127.0.0.1), which fails; with server_name set, every
// node is checked against it instead.
TEST_F(TLSClusterByNameTest, EachNodeIsCheckedAgainstItsOwnHost) {
  {
    Client client(ClusterOptions("", "localhost"));
    EXPECT_EQ(SetAndGetEverywhere(client, "a"),
              "tls: certificate verify failed: IP address mismatch");
  }
  Client named(ClusterOptions("localhost"));
  auto pong = named.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(SetAndGetEverywhere(named, "b"), "");
}

// A slot handed to another primary after the client learnt the map: the
// old owner answers MOVED with the new owner's TLS port, which the client
// follows over TLS.
TEST_F(TLSClusterTest, FollowsAMovedSlotOverTLS) {
  Client client(ClusterOptions());
  ASSERT_TRUE(client.Ping().ok());
  std::string key = "+15558880001";
  int slot = KeySlot(key);
  int from = cluster_->PrimaryOf(slot);
  ASSERT_GE(from, 0);
  int to = cluster_->OtherPrimary(from);
  ASSERT_GE(to, 0);
  auto f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  // The hand-over of an empty slot.
  errors::Error moved = cluster_->BeginSlotMigration(slot, f, t);
  if (moved.ok()) moved = cluster_->EndSlotMigration(slot, f, t);
  ASSERT_TRUE(moved.ok()) << moved.text();
  ASSERT_TRUE(cluster_->WaitHealthy(30s).ok());
  ASSERT_EQ(cluster_->Cli(f, {"config", "resetstat"}), "OK");
  errors::Error e = client.Set(key, "515151", 300s);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(cluster_->Cli(t, {"get", key}), "515151");
  EXPECT_NE(cluster_->Cli(f, {"info", "errorstats"}).find("errorstat_MOVED:"),
            std::string::npos);
  auto got = client.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "515151");
}

// A primary, a replica and three sentinels, all over TLS: the client asks
// the sentinels over TLS, reaches the primary they name over TLS, and
// after the primary is killed finds the promoted replica the same way.
TEST(TLSSentinelTest, FindsThePrimaryOverTLSAndAgainAfterAFailover) {
  TestCA ca;
  RedisSentinels s(NodeTLS(ca));
  errors::Error e = s.Start();
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(s.MasterPort(), s.primary().port());
  Options o;
  o.sentinels = s.SentinelAddresses();
  o.sentinel_master = RedisSentinels::kMaster;
  o.dial_timeout = 3s;
  o.tls = Trusting(ca);
  Client client(o);
  auto pong = client.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  ASSERT_TRUE(client.Set("+15550001", "111111", 300s).ok());
  EXPECT_EQ(s.primary().Cli({"get", "+15550001"}), "111111");

  s.primary().Kill();
  errors::Error last;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    last = client.Set("+15550002", "222222", 300s);
    if (last.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(last.ok()) << last.text();
  EXPECT_EQ(s.MasterPort(), s.replica().port());
  EXPECT_EQ(s.replica().Cli({"get", "+15550002"}), "222222");
  auto got = client.Get("+15550001");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "111111");
}

}  // namespace
}  // namespace redis
