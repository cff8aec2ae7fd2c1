// The Redis client against a recording peer (exact bytes, scripted
// replies) and against a real redis-server (commands, failures of the
// server, the pool's behaviour under them).
#include "pkg/redis/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/resp_bytes.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::Cmd;
using testsupport::RedisServer;
using testsupport::ReplyCase;
using testsupport::ReplyCases;
using testsupport::RespRecorder;

// Tests below count on these numbers: a failed connection must leave 4 free slots, and the stalled
// server test expects reads to give up after 3 s.
Options TestOptions(const std::string& addr) {
  Options o;
  o.addr = addr;
  o.pool_size = 4;
  o.read_timeout = 3s;
  return o;
}

// Gives -1 when the text does not start with a number or the number overflows, because from_chars
// then leaves n alone. Text after the digits is ignored, so "299\n" gives 299.
int ToInt(const std::string& s) {
  int n = -1;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the clock is looked at, so it runs at least once, and once more
  // after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- The initialisation exchange, byte for byte ---

struct InitCase {
  std::string name;
  std::string password;
  int64_t db;
  std::string init;  // what must arrive, in one write, before the command
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a
  // dump of its bytes.
  friend void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }
};

class InitExchangeTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitExchangeTest, SentOnceInOneWriteBeforeTheFirstCommand) {
  const InitCase& c = GetParam();
  RespRecorder peer;
  Options o = TestOptions(peer.address());
  o.password = c.password;
  o.db = c.db;
  Client client(o);
  std::string ping = Cmd({"ping"});  // every command is answered "+OK"

  ASSERT_TRUE(client.Ping().ok());
  ASSERT_TRUE(client.Ping().ok());
  // Asks for the length of the exchange and both pings together. A repeated exchange would put
  // other bytes in place of the second ping.
  std::vector<std::string> chunks =
      peer.Chunks(0, c.init.size() + 2 * ping.size());
  std::string all;
  for (const auto& chunk : chunks) all += chunk;
  EXPECT_EQ(all, c.init + ping + ping);
  ASSERT_FALSE(chunks.empty());
  // The first chunk must hold the whole exchange and nothing else: auth and select travel
  // together, and the ping waits for their replies. Where there is no exchange, the first ping is
  // the first chunk.
  EXPECT_EQ(chunks[0], c.init.empty() ? ping : c.init);
  EXPECT_EQ(peer.Connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitExchangeTest,
    ::testing::Values(
        InitCase{"Nothing", "", 0, ""},
        InitCase{"NegativeDbSelectsNothing", "", -1, ""},
        InitCase{"PasswordOnly", "secret", 0, Cmd({"auth", "secret"})},
        InitCase{"DbOnly", "", 3, Cmd({"select", "3"})},
        InitCase{"PasswordAndDb", "s3 cr\r\net", 2,
                 Cmd({"auth", "s3 cr\r\net"}) + Cmd({"select", "2"})}),
    [](const auto& p) { return p.param.name; });

struct InitFailureCase {
  std::string name;
  std::vector<std::string> replies;  // to "auth" and "select"
  std::string want;
  friend void PrintTo(const InitFailureCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class InitFailureTest : public ::testing::TestWithParam<InitFailureCase> {};

TEST_P(InitFailureTest, FailsTheCommandAndClosesTheConnection) {
  const InitFailureCase& c = GetParam();
  RespRecorder peer;
  Options o = TestOptions(peer.address());
  o.password = "pw";
  o.db = 1;
  // Keeps the case without an answer short, as it has to wait out the whole read time-out.
  o.read_timeout = 200ms;
  Client client(o);
  peer.Script(c.replies);
  auto reply = client.Ping();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), c.want);
  EXPECT_TRUE(peer.Closed(0));
  const std::string init = Cmd({"auth", "pw"}) + Cmd({"select", "1"});
  // Both commands arrive even when auth is refused, because they were sent together before the
  // first reply was read.
  EXPECT_EQ(peer.Received(0, init.size()), init);
  // The failed connection must be gone and its slot given back: none open, all 4 slots free. A
  // slot lost here would shrink the pool with every failed start.
  EXPECT_EQ(client.Stats().open, 0);
  EXPECT_EQ(client.Stats().free_slots, 4);
}

// When more than one thing goes wrong, the earliest decides: an error reply to auth is reported
// even if select fails too or the server then closes.
INSTANTIATE_TEST_SUITE_P(
    Table, InitFailureTest,
    ::testing::Values(
        InitFailureCase{"AuthRefused",
                        {"-WRONGPASS invalid password\r\n", "+OK\r\n"},
                        "WRONGPASS invalid password"},
        InitFailureCase{"SelectRefused",
                        {"+OK\r\n", "-ERR DB index is out of range\r\n"},
                        "ERR DB index is out of range"},
        InitFailureCase{"FirstFailureWins",
                        {"-ERR first\r\n", "-ERR second\r\n"},
                        "ERR first"},
        InitFailureCase{
            "ErrorThenClosed", {"-ERR first\r\n", "<close>"}, "ERR first"},
        InitFailureCase{"ClosedByServer", {"<close>"}, "EOF"},
        // A network error is reported by its cause alone.
        InitFailureCase{"NoAnswer", {"", ""}, "i/o timeout"},
        InitFailureCase{"ProtocolError",
                        {"%x\r\n", "+OK\r\n"},
                        "redis: can't parse reply=\"%x\" reading string"}),
    [](const auto& p) { return p.param.name; });

// --- What becomes of the connection after a reply ---

class ReleaseTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReleaseTest, KeepsOrClosesTheConnection) {
  const ReplyCase& c = GetParam();
  RespRecorder peer;
  Options o = TestOptions(peer.address());
  o.read_timeout = 200ms;
  Client client(o);
  peer.Script({c.reply});
  auto got = client.Get("k");
  // The want column holds either the value or the error text, so one comparison covers replies of
  // both sorts.
  EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  // A kept connection is both open and idle once the command has returned, so it counts in both
  // figures. A dropped one counts in neither.
  EXPECT_EQ(client.Stats().open, c.kept ? 1 : 0);
  EXPECT_EQ(client.Stats().idle, c.kept ? 1 : 0);
  // Showing that no close comes costs the whole wait, so kept connections get 100 ms, while an
  // expected close may take up to 2000 ms.
  EXPECT_EQ(peer.Closed(0, c.kept ? 100 : 2000), !c.kept);
  // Comparing everything received also shows that the command was not sent a second time on this
  // connection.
  EXPECT_EQ(peer.Received(0), Cmd({"get", "k"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ReleaseTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& p) { return p.param.name; });

TEST(Client, ReadTimeoutNamesBothAddresses) {
  RespRecorder peer;
  Options o = TestOptions(peer.address());
  o.read_timeout = 100ms;
  Client client(o);
  peer.Script({""});
  auto start = std::chrono::steady_clock::now();
  auto got = client.Ping();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(got.ok());
  const std::string& text = got.error().text();
  // The local port is picked by the kernel, so just the fixed start and the peer's address at the
  // end can be compared.
  EXPECT_TRUE(text.starts_with("read tcp 127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with("->" + peer.address() + ": i/o timeout")) << text;
  // A connection that timed out cannot be reused: a late reply would be taken for the answer to
  // the next command.
  EXPECT_EQ(client.Stats().open, 0);
}

TEST(Client, DialErrorAndDefaults) {
  // Relies on nothing listening on port 1 of the loopback address.
  Client client(TestOptions("127.0.0.1:1"));
  EXPECT_EQ(client.Ping().error().text(),
            "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(Client(TestOptions("")).options().addr, "localhost:6379");
  Options defaults;
  EXPECT_EQ(defaults.pool_size, DefaultPoolSize());
  EXPECT_EQ(defaults.pool_timeout, 4s);
  EXPECT_EQ(defaults.read_timeout, 3s);
  EXPECT_EQ(defaults.write_timeout, 3s);
  EXPECT_EQ(defaults.dial_timeout, 5s);
  EXPECT_EQ(defaults.idle_timeout, 300s);
  EXPECT_EQ(defaults.idle_check_frequency, 60s);
  EXPECT_EQ(defaults.keep_alive, 300s);
  // The default size is not fixed to one number, just to a multiple of ten that is at least 10.
  EXPECT_GE(DefaultPoolSize(), 10);
  EXPECT_EQ(DefaultPoolSize() % 10, 0);
}

// --- Against a real server ---

class RealServerTest : public ::testing::Test {
 protected:
  // Every test gets a fixture, and so a server, of its own, and may stop, pause or reconfigure it
  // without disturbing the others. A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(server_.Start().ok()); }
  Options Opts() { return TestOptions(server_.address()); }
  RedisServer server_;
};

TEST_F(RealServerTest, SetGetAndLifetime) {
  Client client(Opts());
  EXPECT_EQ(*client.Ping(), "PONG");
  ASSERT_TRUE(client.Set("+1 555 0100", "012345", 300s).ok());
  EXPECT_EQ(*client.Get("+1 555 0100"), "012345");
  // The key is stored byte for byte: the same digits without the plus sign and spaces are a
  // different key.
  EXPECT_EQ(client.Get("15550100").error().text(), "redis: nil");
  EXPECT_EQ(server_.Cli({"exists", "+1 555 0100"}), "1");
  int ttl = ToInt(server_.Cli({"ttl", "+1 555 0100"}));
  // The range allows up to 9 s to pass between the write and the check. It also rejects the -1
  // that ToInt gives for unreadable output, and the negative replies redis uses for a missing key
  // or one without expiry.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // The length is needed because the literal contains a NUL: without it the string would end after
  // 3 bytes instead of 6. The line break inside the key must not upset the framing of the command.
  std::string odd("a\r\n\0 b", 6);
  ASSERT_TRUE(client.Set(odd, "999999", 300s).ok());
  EXPECT_EQ(*client.Get(odd), "999999");
  EXPECT_EQ(client.Get("").error().text(), "redis: nil");

  // An integer reply comes back from Do as its decimal text. The key then has 1 ms to live, so its
  // disappearance is polled for.
  EXPECT_EQ(*client.Do({"pexpire", "+1 555 0100", "1"}), "1");
  EXPECT_TRUE(Eventually([&] {
    return client.Get("+1 555 0100").error().text() == "redis: nil";
  }));
  EXPECT_EQ(client.Stats().open, 1);  // every command reused one connection
}

// The observer hears every command once, on the calling thread, with how
// it ended.
TEST_F(RealServerTest, ObserverSeesEachCommandAndHowItEnded) {
  struct Seen {
    std::string command;
    CommandResult result;
    std::chrono::nanoseconds took;
  };
  // Needs no lock, because the callback runs on the calling thread, which the callback itself
  // checks. It is declared before the client so that it outlives it.
  std::vector<Seen> seen;
  const std::thread::id caller = std::this_thread::get_id();
  Options o = Opts();
  o.on_command = [&](std::string_view command, CommandResult result,
                     std::chrono::nanoseconds took) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // The name is copied because a string_view does not own its bytes, and the list is read long
    // after the callback has returned.
    seen.push_back({std::string(command), result, took});
  };
  Client client(o);
  ASSERT_TRUE(client.Do({"rpush", "list", "x"}).ok());
  ASSERT_TRUE(client.Set("k", "v", 60s).ok());
  EXPECT_TRUE(client.Get("k").ok());
  EXPECT_FALSE(client.Get("absent").ok());
  EXPECT_FALSE(client.Get("list").ok());
  server_.Stop();
  EXPECT_FALSE(client.Ping().ok());

  // Four outcomes are told apart: success, an absent key, an error sent by the server (get on a
  // list), and a command that got no reply because the server was gone.
  const std::vector<std::pair<std::string, CommandResult>> want = {
      {"rpush", CommandResult::kOK},       {"set", CommandResult::kOK},
      {"get", CommandResult::kOK},         {"get", CommandResult::kNil},
      {"get", CommandResult::kErrorReply}, {"ping", CommandResult::kFailed},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].command, want[i].first) << i;
    EXPECT_EQ(seen[i].result, want[i].second) << i;
    EXPECT_GT(seen[i].took.count(), 0) << i;
  }
}

TEST_F(RealServerTest, ErrorRepliesKeepTheConnection) {
  Client client(Opts());
  ASSERT_TRUE(client.Do({"rpush", "list", "x"}).ok());
  EXPECT_EQ(
      client.Get("list").error().text(),
      "WRONGTYPE Operation against a key holding the wrong kind of value");
  // The error was a complete reply, so the stream is still in step and the connection can serve
  // the next command.
  EXPECT_EQ(client.Stats().open, 1);
  EXPECT_EQ(*client.Ping(), "PONG");
}

TEST(RealServer, PasswordAndDatabase) {
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Start().ok());
  Options o = TestOptions(server.address());
  o.password = "s3cret";
  o.db = 2;
  Client client(o);
  ASSERT_TRUE(client.Set("k", "222222", 300s).ok());
  // Reading from database 2 and finding nothing in database 0 proves that the select took effect,
  // and not just that the write succeeded.
  EXPECT_EQ(
      server.Cli({"--no-auth-warning", "-a", "s3cret", "-n", "2", "get", "k"}),
      "222222");
  EXPECT_EQ(server.Cli({"--no-auth-warning", "-a", "s3cret", "-n", "0",
                        "exists", "k"}),
            "0");

  // A negative number sends no select, so the key lands in database 0, which redis-cli also uses
  // when given no -n.
  o.db = -1;
  Client db0(o);
  ASSERT_TRUE(db0.Set("k0", "000000", 300s).ok());
  EXPECT_EQ(server.Cli({"--no-auth-warning", "-a", "s3cret", "get", "k0"}),
            "000000");

  o.password = "wrong";
  Client wrong(o);
  // Here the refusal answers the initialisation exchange, which closes the connection, unlike an
  // error reply to an ordinary command.
  EXPECT_EQ(wrong.Ping().error().text(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(wrong.Stats().open, 0);

  o.password = "";
  Client none(o);
  EXPECT_EQ(none.Ping().error().text(), "NOAUTH Authentication required.");
  EXPECT_EQ(none.Stats().open, 1);  // an error reply keeps the connection
}

TEST_F(RealServerTest, ServerIdleTimeoutGivesEOFThenANewConnection) {
  Client client(Opts());
  // Makes the server itself close clients that have been idle for more than 1 s.
  ASSERT_EQ(server_.Cli({"config", "set", "timeout", "1"}), "OK");
  ASSERT_TRUE(client.Ping().ok());
  // Wait until the server has dropped our connection; redis-cli's own
  // connection is then the only one listed.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string list = server_.Cli({"client", "list"});
        // The list has one line per connection, and the output is expected without its final
        // newline. One connection thus gives 0 newlines and two give 1.
        return std::count(list.begin(), list.end(), '\n') == 0;
      },
      10s));
  // The client learns of the close when it next uses the connection. That command fails with EOF
  // and is not retried, and the one after it dials anew.
  auto first = client.Ping();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "EOF");
  EXPECT_EQ(*client.Ping(), "PONG");
}

TEST_F(RealServerTest, StalledServerTimesOutReadsAndPoolWaits) {
  Options o = Opts();
  o.pool_size = 2;
  o.pool_timeout = 1s;  // shorter than the 3 s read time-out
  Client client(o);
  ASSERT_TRUE(client.Ping().ok());
  server_.Pause();

  struct Outcome {
    std::string text;
    std::chrono::steady_clock::duration took;
  };
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element, and the joins come before the results are read.
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> threads;
  for (auto& out : outcomes) {
    threads.emplace_back([&client, &out] {
      auto start = std::chrono::steady_clock::now();
      auto got = client.Ping();
      out = {got.ok() ? *got : got.error().text(),
             std::chrono::steady_clock::now() - start};
    });
  }
  for (auto& t : threads) t.join();
  // Four commands compete for 2 slots. Two hold them until their reads give up after 3 s, and the
  // other two stop waiting after 1 s, while both slots are still taken. With a pool time-out above
  // 3 s, the waiters would get a slot instead.
  int timeouts = 0, pool_timeouts = 0;
  for (const Outcome& out : outcomes) {
    if (out.text == "redis: connection pool timeout") {
      ++pool_timeouts;
      EXPECT_GE(out.took, 1s);
    } else {
      ++timeouts;
      EXPECT_TRUE(out.text.starts_with("read tcp 127.0.0.1:")) << out.text;
      EXPECT_TRUE(
          out.text.ends_with("->" + server_.address() + ": i/o timeout"))
          << out.text;
      EXPECT_GE(out.took, 3s);
    }
  }
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(pool_timeouts, 2);
  // Both timed-out connections were dropped, so the Ping after Resume has to dial a new one.
  EXPECT_EQ(client.Stats().open, 0);

  server_.Resume();
  EXPECT_EQ(*client.Ping(), "PONG");
}

TEST_F(RealServerTest, StoppedServerThenImmediateFailuresThenRecovery) {
  Options o = Opts();
  o.pool_size = 3;
  Client client(o);
  ASSERT_TRUE(client.Ping().ok());
  server_.Stop();

  // The idle connection is dead: the command that takes it fails.
  EXPECT_FALSE(client.Ping().ok());
  // The dead connection is dropped and not replaced within the same command, so the dial errors
  // below start from an empty pool.
  EXPECT_EQ(client.Stats().open, 0);
  std::string refused =
      "dial tcp " + server_.address() + ": connect: connection refused";
  // Three refused dials, as many as pool_size, after which the client must be probing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Ping().error().text(), refused);
  EXPECT_TRUE(client.Stats().probing);

  // With the server back, commands still fail at once with the last dial
  // error: nothing is dialled until the probe has got through.
  ASSERT_TRUE(server_.Start().ok());
  // Must come directly after the start, before waiting for the probe: the old error text and the 0
  // open connections show that this command did not dial.
  EXPECT_EQ(client.Ping().error().text(), refused);
  EXPECT_EQ(client.Stats().open, 0);
  ASSERT_TRUE(Eventually([&] { return !client.Stats().probing; }));
  // The successful probe has also cleared the error count, so commands may dial again.
  EXPECT_EQ(client.Stats().dial_errors, 0);
  EXPECT_EQ(*client.Ping(), "PONG");
}

TEST_F(RealServerTest, CloseTwiceAndCommandsAfterClose) {
  Client client(Opts());
  ASSERT_TRUE(client.Ping().ok());
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(client.Ping().error().text(), "redis: client is closed");
  EXPECT_TRUE(client.Ping().error().Is(errors::Kind::kClosed));
  EXPECT_EQ(client.Close().text(), "redis: client is closed");
  EXPECT_TRUE(client.Close().Is(errors::Kind::kClosed));
  EXPECT_TRUE(Eventually([&] {
    std::string list = server_.Cli({"client", "list"});
    return std::count(list.begin(), list.end(), '\n') == 0;
  }));
}

TEST_F(RealServerTest, CloseEndsACommandInFlight) {
  Client client(Opts());
  ASSERT_TRUE(client.Ping().ok());
  server_.Pause();
  errors::Error err;
  std::thread t([&] {
    auto got = client.Ping();
    err = got.ok() ? errors::Error() : got.error();
  });
  // Lets the Ping reach the paused server first. The wait must stay well below the 3 s read
  // time-out, or the command would end by itself.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Close().ok());
  t.join();
  // About 2.9 s of the read time-out are left when Close is called, so ending within 2 s shows
  // that Close, and not the time-out, ended the command.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(err.text(), "EOF");
  EXPECT_EQ(client.Stats().open, 0);
}

TEST_F(RealServerTest, IdleConnectionsAreReapedUsedOnesAreNot) {
  Options o = Opts();
  o.idle_timeout = 300ms;
  o.idle_check_frequency = 50ms;
  Client client(o);
  // Redis gives every connection its own id and does not reuse it, so an equal id means the same
  // connection.
  std::string id = *client.Do({"client", "id"});
  // Six rounds take at least 600 ms, twice the idle time-out, so the connection survives only if
  // each use restarts its idle time.
  for (int i = 0; i < 6; ++i) {  // in use every 100 ms: kept
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*client.Do({"client", "id"}), id);
  }
  ASSERT_TRUE(Eventually([&] { return client.Stats().open == 0; }));
  EXPECT_NE(*client.Do({"client", "id"}), id);
}

TEST_F(RealServerTest, ManyThreadsShareThePool) {
  Options o = Opts();
  o.pool_size = 4;
  Client client(o);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = "k" + std::to_string(t);
        // Every thread has its own key, and the values differ across threads and rounds: thread 3
        // in round 7 writes 103007. A reply handed to the wrong thread would therefore show up as
        // a mismatch.
        std::string value = std::to_string(100000 + t * 1000 + i);
        if (!client.Set(key, value, 300s).ok()) ++failures;
        auto got = client.Get(key);
        if (!got.ok() || *got != value) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  PoolStats s = client.Stats();
  EXPECT_LE(s.open, 4);
  // With all threads joined, every slot must be back, though up to 4 connections may stay open and
  // idle.
  EXPECT_EQ(s.free_slots, 4);
}

}  // namespace
}  // namespace redis
