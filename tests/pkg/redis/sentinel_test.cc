// The sentinel mode of the client against recording peers: what the
// sentinels and the primary are asked, and when they are asked again.
// Real sentinels are in topology_test.cc.
#include "pkg/redis/sentinel.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/redis/client.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp_bytes.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::Bulk;
using testsupport::Cmd;
using testsupport::RespRecorder;

// A sentinel's answer naming addr ("127.0.0.1:port").
std::string AddrReply(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return "*2\r\n" + Bulk(addr.substr(0, colon)) + Bulk(addr.substr(colon + 1));
}

// A role reply from a primary: its role, replication offset 0 and an empty list of replicas.
const std::string kPrimaryRole = "*3\r\n$6\r\nmaster\r\n:0\r\n*0\r\n";
const std::string kReplicaRole =
    "*5\r\n$5\r\nslave\r\n$9\r\n127.0.0.1\r\n:6379\r\n$9\r\nconnected\r\n:"
    "0\r\n";

// The master name must stay the one in kAsk, since the tests compare the sentinels' input byte for
// byte. The zero interval matters to the failover test, which expects the very next command after
// a failure to ask again.
Options SentinelOptions(std::vector<std::string> sentinels) {
  Options o;
  o.sentinels = std::move(sentinels);
  o.sentinel_master = "otp";
  o.pool_size = 2;
  o.rediscover_interval = 0ms;
  return o;
}

const std::string kAsk = Cmd({"sentinel", "get-master-addr-by-name", "otp"});

TEST(SentinelClientTest, StartUpAsksTheSentinelsInTurnAndChecksTheRole) {
  RespRecorder quiet, sentinel, primary;
  quiet.Script({"*-1\r\n"});  // knows no such primary
  sentinel.Script({AddrReply(primary.address())});
  // The replies are used in order across connections: the first answers the role check on
  // connection 0, the other two answer ping and get on connection 1.
  primary.Script({kPrimaryRole, "+PONG\r\n", "$6\r\n123456\r\n"});
  // The order of addresses drives the test: the first refuses the connection, the second answers
  // null, and just the third names a primary.
  Client client(
      SentinelOptions({"127.0.0.1:1", quiet.address(), sentinel.address()}));
  auto pong = client.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(quiet.Received(0, kAsk.size()), kAsk);
  EXPECT_EQ(sentinel.Received(0, kAsk.size()), kAsk);
  auto code = client.Get("+15551234567");
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, "123456");
  // The role is asked on a connection of its own, closed after it.
  EXPECT_EQ(primary.Received(0, Cmd({"role"}).size()), Cmd({"role"}));
  EXPECT_TRUE(primary.Closed(0));
  std::string want = Cmd({"ping"}) + Cmd({"get", "+15551234567"});
  EXPECT_EQ(primary.Received(1, want.size()), want);
}

// The sentinels' clients are made from the data nodes' settings, without
// their password and database: those are the data nodes' alone.
TEST(SentinelClientTest, SentinelsAreAskedWithoutTheNodesCredentials) {
  RespRecorder sentinel, primary;
  sentinel.Script({AddrReply(primary.address())});
  primary.Script(
      {"+OK\r\n", "+OK\r\n", kPrimaryRole, "+OK\r\n", "+OK\r\n", "+PONG\r\n"});
  Options o = SentinelOptions({sentinel.address()});
  o.password = "pw";
  o.db = 2;
  Client client(o);
  auto pong = client.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(sentinel.Received(0, kAsk.size()), kAsk);
  const std::string init = Cmd({"auth", "pw"}) + Cmd({"select", "2"});
  EXPECT_EQ(primary.Received(0, init.size() + Cmd({"role"}).size()),
            init + Cmd({"role"}));
  EXPECT_EQ(primary.Received(1, init.size() + Cmd({"ping"}).size()),
            init + Cmd({"ping"}));
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(sentinel.Received(0), kAsk);
}

// When no sentinel gives an address, the error of the last one tried is reported. A single good
// answer is not enough either: the node it names must have the primary's role.
TEST(SentinelClientTest, StartUpFailures) {
  {
    RespRecorder sentinel;
    sentinel.Script({"*-1\r\n"});
    Client client(SentinelOptions({"127.0.0.1:1", sentinel.address()}));
    EXPECT_EQ(client.Ping().error().text(), "redis: sentinel " +
                                                sentinel.address() +
                                                " knows no primary named otp");
  }
  {
    // Both ports refuse; listing port 2 first shows that the error kept is the later one, for port
    // 1.
    Client client(SentinelOptions({"127.0.0.1:2", "127.0.0.1:1"}));
    EXPECT_EQ(client.Ping().error().text(),
              "dial tcp 127.0.0.1:1: connect: connection refused");
  }
  {
    RespRecorder sentinel, replica;
    sentinel.Script({AddrReply(replica.address())});
    replica.Script({kReplicaRole});
    Client client(SentinelOptions({sentinel.address()}));
    EXPECT_EQ(
        client.Ping().error().text(),
        "redis: " + replica.address() + " is not a primary (role: slave)");
  }
}

TEST(SentinelClientTest, AFailureOrReadonlyAsksTheSentinelsAgain) {
  struct {
    std::string name;
    std::string reply;  // of the old primary to the failing command
    std::string error;
  } cases[] = {
      {"readonly", "-READONLY You can't write against a read only replica.\r\n",
       "READONLY You can't write against a read only replica."},
      {"closed", "<close>", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RespRecorder sentinel, old_primary, new_primary;
    sentinel.Script(
        {AddrReply(old_primary.address()), AddrReply(new_primary.address())});
    // One reply each for the role check, the first set and the failing set. With "<close>" the
    // connection ends instead of a reply, which the client reports as EOF.
    old_primary.Script({kPrimaryRole, "+OK\r\n", c.reply});
    new_primary.Script({kPrimaryRole, "+OK\r\n"});
    Client client(SentinelOptions({sentinel.address()}));
    ASSERT_TRUE(client.Set("k", "1", 300s).ok());
    // The failing command fails as it would on one server ...
    errors::Error e = client.Set("k", "2", 300s);
    EXPECT_EQ(e.text(), c.error);
    // ... and the next one goes, after a new question, to the new primary.
    e = client.Set("k", "3", 300s);
    EXPECT_TRUE(e.ok()) << e.text();
    // Both questions arrive on connection 0, so the sentinel connection is kept between them.
    EXPECT_EQ(sentinel.Received(0, 2 * kAsk.size()), kAsk + kAsk);
    EXPECT_EQ(new_primary.Received(0, Cmd({"role"}).size()), Cmd({"role"}));
    // The first command the new primary sees carries "3": the failed write of "2" is returned to
    // the caller and not replayed.
    std::string want = Cmd({"set", "k", "3", "ex", "300"});
    EXPECT_EQ(new_primary.Received(1, want.size()), want);
    // The former primary's connections are closed.
    EXPECT_TRUE(old_primary.Closed(old_primary.Connections() - 1));
  }
}

TEST(SentinelClientTest, SetWaitsForReplicasOnThePrimary) {
  RespRecorder sentinel, primary;
  sentinel.Script({AddrReply(primary.address())});
  primary.Script({kPrimaryRole, "+OK\r\n", ":0\r\n"});
  Options o = SentinelOptions({sentinel.address()});
  o.wait_replicas = 1;
  Client client(o);
  EXPECT_EQ(client.Set("k", "123456", 300s).text(),
            "redis: wait_replicas: 0 of 1 replicas acknowledged the write "
            "within 1000 ms");
  std::string want =
      Cmd({"set", "k", "123456", "ex", "300"}) + Cmd({"wait", "1", "1000"});
  EXPECT_EQ(primary.Received(1, want.size()), want);
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(client.Get("k").error().text(), "redis: client is closed");
  EXPECT_TRUE(client.Get("k").error().Is(errors::Kind::kClosed));
  EXPECT_EQ(client.Close().text(), "redis: client is closed");
  EXPECT_TRUE(client.Close().Is(errors::Kind::kClosed));
}

}  // namespace
}  // namespace redis
