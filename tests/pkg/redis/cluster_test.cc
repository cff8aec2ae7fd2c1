// The cluster mode of the client against recording peers: the bytes of a
// redirected command, the limits on redirections and on reading the map.
// Real clusters are in topology_test.cc.
#include "pkg/redis/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/redis/client.h"
#include "pkg/redis/slot.h"
#include "tests/support/redis_server.h"
#include "tests/support/resp_bytes.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::Bulk;
using testsupport::Cmd;
using testsupport::RespRecorder;

// A CLUSTER NODES reply in which `addr` serves every slot.
std::string AllSlotsAt(const std::string& addr) {
  return Bulk("n1 " + addr + "@1 myself,master - 0 0 1 connected 0-16383\n");
}

Options ClusterOptions(const std::string& seed) {
  Options o;
  o.cluster = {seed};
  o.pool_size = 2;
  o.refresh_interval = 200ms;
  return o;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Several commands on one connection (what ASK and wait_replicas send): a
// reply that cannot be read fails every later one with its error, and the
// connection is dropped.
TEST(ClientExchangeTest, ABrokenReplyFailsTheRest) {
  RespRecorder peer;
  peer.Script({"$1\r\nx\r\n", "<close>"});
  Options o;
  o.addr = peer.address();
  Client client(o);
  Command cmds[] = {{"get", "a"}, {"get", "b"}, {"get", "c"}};
  std::vector<Reply> replies = client.Exchange(cmds);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].type, ReplyType::kValue);
  EXPECT_EQ(replies[0].value, "x");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(replies[i].type, ReplyType::kBroken);
    EXPECT_EQ(replies[i].err.text(), "EOF");
  }
  EXPECT_EQ(peer.Received(0, 3 * Cmd({"get", "a"}).size()),
            Cmd({"get", "a"}) + Cmd({"get", "b"}) + Cmd({"get", "c"}));
  EXPECT_EQ(client.Stats().open, 0);
}

// "hello" lies in slot 866.
TEST(ClusterClientTest, MovedGoesToTheNamedNodeAndRereadsTheMap) {
  RespRecorder a, b;
  a.Script({AllSlotsAt(a.address()), "+PONG\r\n",
            "-MOVED 866 " + b.address() + "\r\n", AllSlotsAt(b.address())});
  b.Script({"$1\r\nv\r\n", "$1\r\nw\r\n"});
  Client client(ClusterOptions(a.address()));
  ASSERT_TRUE(client.Ping().ok());
  EXPECT_EQ(a.Received(0, Cmd({"cluster", "nodes"}).size()).substr(0, 26),
            Cmd({"cluster", "nodes"}).substr(0, 26));

  auto v = client.Get("hello");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "v");
  EXPECT_EQ(b.Received(0, Cmd({"get", "hello"}).size()), Cmd({"get", "hello"}));
  // The refresh reads the map again (from a, which now names b), and the
  // next command goes straight to b.
  std::string nodes = Cmd({"cluster", "nodes"});
  std::string get = Cmd({"get", "hello"});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Count(a.Received(0), nodes) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // the new map is installed
  auto w = client.Get("hello");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, "w");
  EXPECT_EQ(Count(a.Received(0), get), 1u);
}

// A script goes to the node of its first key, not of its digest or body.
TEST(ClusterClientTest, ScriptsGoToTheirFirstKeysNode) {
  RespRecorder a, b;
  const std::string map =
      Bulk("n1 " + a.address() +
           "@1 myself,master - 0 0 1 connected 0-8191\n"
           "n2 " +
           b.address() + "@1 master - 0 0 2 connected 8192-16383\n");
  a.Script({map, "+PONG\r\n"});
  b.Script({"+PONG\r\n", ":1\r\n", ":2\r\n", ":3\r\n"});
  Client client(ClusterOptions(a.address()));
  ASSERT_TRUE(client.Ping().ok());
  // A digest and a body on a's side, a key on b's.
  const std::string sha(40, 'd'), body = "return 1";
  ASSERT_LT(KeySlot(sha), 8192);
  ASSERT_LT(KeySlot(body), 8192);
  std::string key;
  for (int i = 0; KeySlot(key) < 8192; ++i) key = "k" + std::to_string(i);
  EXPECT_EQ(*client.Do({"evalsha", sha, "1", key, "x"}), "1");
  EXPECT_EQ(*client.Do({"EVAL", body, "2", key, key}), "2");
  // With no keys, the first argument decides, as for other commands.
  EXPECT_EQ(*client.Do({"get", key}), "3");
  const std::string want =
      Cmd({"ping"}) + Cmd({"evalsha", sha, "1", key, "x"}) +
      Cmd({"EVAL", body, "2", key, key}) + Cmd({"get", key});
  EXPECT_EQ(b.Received(0, want.size()), want);
  EXPECT_EQ(Count(a.Received(0), "eval"), 0u);
}

TEST(ClusterClientTest, AskSendsAskingWithTheCommandInOneWrite) {
  RespRecorder a, b;
  a.Script({AllSlotsAt(a.address()), "-ASK 866 " + b.address() + "\r\n",
            "$1\r\nx\r\n"});
  b.Script({"+OK\r\n", "$1\r\nv\r\n"});
  Client client(ClusterOptions(a.address()));
  auto v = client.Get("hello");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "v");
  std::string want = Cmd({"asking"}) + Cmd({"get", "hello"});
  std::vector<std::string> chunks = b.Chunks(0, want.size());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], want);
  // ASK leaves the map as it was: the next command goes to a again.
  auto x = client.Get("hello");
  ASSERT_TRUE(x.ok()) << x.error().text();
  EXPECT_EQ(*x, "x");
}

TEST(ClusterClientTest, ErrorRepliesEndTheCommand) {
  struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"-CLUSTERDOWN The cluster is down\r\n",
       "CLUSTERDOWN The cluster is down"},
      {"-TRYAGAIN Multiple keys request during rehashing of slot\r\n",
       "TRYAGAIN Multiple keys request during rehashing of slot"},
      {"-MOVED 99999 127.0.0.1:1\r\n", "MOVED 99999 127.0.0.1:1"},
      {"-ERR wrong\r\n", "ERR wrong"},
  };
  for (const auto& c : cases) {
    RespRecorder a;
    a.Script({AllSlotsAt(a.address()), c.reply});
    Client client(ClusterOptions(a.address()));
    auto v = client.Get("hello");
    ASSERT_FALSE(v.ok()) << c.reply;
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(ClusterClientTest, RedirectionsAreBounded) {
  RespRecorder a;
  std::string moved = "-MOVED 866 " + a.address() + "\r\n";
  // Every command, and every read of the map, is answered with MOVED.
  a.Script({AllSlotsAt(a.address()), moved, moved, moved, moved, moved, moved,
            moved, moved, moved, moved, moved, moved, moved, moved});
  Options o = ClusterOptions(a.address());
  o.max_redirects = 3;
  Client client(o);
  auto v = client.Get("hello");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "MOVED 866 " + a.address());
  // The first try and three redirections, on whichever connections the
  // reads of the map left free.
  std::string get = Cmd({"get", "hello"});
  size_t gets = 0;
  for (size_t i = 0; i < a.Connections(); ++i)
    gets += Count(a.Received(i), get);
  EXPECT_EQ(gets, 4u);
}

TEST(ClusterClientTest, TheMapIsReadAtMostOncePerInterval) {
  RespRecorder a, b;
  // Every command that reaches a, reads of the map included, is answered
  // MOVED to b; b answers everything.
  std::vector<std::string> script = {AllSlotsAt(a.address())};
  for (int i = 0; i < 5000; ++i) {
    script.push_back("-MOVED 866 " + b.address() + "\r\n");
  }
  a.Script(script);
  Options o = ClusterOptions(a.address());
  o.refresh_interval = 250ms;
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = client.Get("hello");
        EXPECT_TRUE(r.ok()) << r.error().text();
      }
    });
  }
  threads.clear();
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string nodes = Cmd({"cluster", "nodes"});
  size_t reads = 0;
  for (size_t i = 0; i < a.Connections(); ++i) {
    reads += Count(a.Received(i), nodes);
  }
  // One read before the first command, then at most one per interval
  // begun.
  size_t bound = 2 + static_cast<size_t>(elapsed / 250ms);
  EXPECT_GE(reads, 2u);
  EXPECT_LE(reads, bound);
}

TEST(ClusterClientTest, StartUpTriesEachSeedInTurn) {
  RespRecorder a;
  a.Script({AllSlotsAt(a.address()), "+PONG\r\n"});
  Options o = ClusterOptions("127.0.0.1:1");
  o.cluster.push_back(a.address());
  Client client(o);
  auto pong = client.Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(a.Received(0, 2 * Cmd({"ping"}).size()),
            Cmd({"cluster", "nodes"}) + Cmd({"ping"}));
  // The pools of the nodes summed; the dead seed, dropped once the map
  // was read, still counts in the totals.
  PoolStats stats = client.Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.dial_failures, 1);

  Client none(ClusterOptions("127.0.0.1:1"));
  EXPECT_EQ(none.Ping().error().text(),
            "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(none.Close().ok());
  EXPECT_EQ(none.Get("k").error().text(), "redis: client is closed");
  EXPECT_TRUE(none.Get("k").error().Is(errors::Kind::kClosed));
  EXPECT_EQ(none.Close().text(), "redis: client is closed");
  EXPECT_TRUE(none.Close().Is(errors::Kind::kClosed));
}

TEST(ClusterClientTest, SetWaitsForReplicasInTheSameWrite) {
  struct {
    std::string wait_reply;
    std::string error;  // "" for success
  } cases[] = {
      {":1\r\n", ""},
      {":2\r\n", ""},
      {":0\r\n",
       "redis: wait_replicas: 0 of 1 replicas acknowledged the write within "
       "1000 ms"},
      {"-ERR WAIT cannot be used with replica instances\r\n",
       "ERR WAIT cannot be used with replica instances"},
  };
  for (const auto& c : cases) {
    RespRecorder a;
    a.Script({AllSlotsAt(a.address()), "+OK\r\n", c.wait_reply});
    Options o = ClusterOptions(a.address());
    o.wait_replicas = 1;
    Client client(o);
    errors::Error err = client.Set("hello", "123456", 300s);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.error) << c.wait_reply;
    std::string want = Cmd({"set", "hello", "123456", "ex", "300"}) +
                       Cmd({"wait", "1", "1000"});
    std::string nodes = Cmd({"cluster", "nodes"});
    std::string all = a.Received(0, nodes.size() + want.size());
    EXPECT_EQ(all.substr(nodes.size()), want);
  }
}

}  // namespace
}  // namespace redis
