// The client with pipelining: against a recording peer (exact bytes,
// scripted replies, failures of one connection) and against a real
// redis-server (many threads on few connections, a stalled, stopped and
// restarted server, idle connections, Close).
#include "pkg/redis/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/net.h"
#include "pkg/redis/client.h"
#include "pkg/redis/pool.h"
#include "pkg/runtime/loop.h"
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
using Clock = std::chrono::steady_clock;

Options PipelineOptions(const std::string& addr, int connections = 2) {
  Options o;
  o.addr = addr;
  o.pipeline = true;
  o.pipeline_connections = connections;
  o.read_timeout = 3s;
  return o;
}

std::string Text(const errors::Result<std::string>& r) {
  return r.ok() ? *r : r.error().text();
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs fn on n threads at once and returns what each got, in thread order.
template <typename Fn>
std::vector<std::string> OnThreads(int n, Fn fn) {
  std::vector<std::string> out(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { out[static_cast<size_t>(i)] = fn(i); });
  }
  for (auto& t : threads) t.join();
  return out;
}

// Connections a real server has besides the asking redis-cli's own.
int ServerConnections(RedisServer& server) {
  std::string list = server.Cli({"client", "list"});
  return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
}

// --- Against a recording peer ---

TEST(Pipeline, InitExchangeFirstThenCommandsOnTheSameConnection) {
  RespRecorder peer;
  Options o = PipelineOptions(peer.address(), 1);
  o.password = "pw";
  o.db = 2;
  Client client(o);
  EXPECT_EQ(Text(client.Ping()), "OK");  // the recorder answers "+OK"
  EXPECT_TRUE(client.Set("k", "012345", 300s).ok());
  const std::string init = Cmd({"auth", "pw"}) + Cmd({"select", "2"});
  const std::string want =
      init + Cmd({"ping"}) + Cmd({"set", "k", "012345", "ex", "300"});
  std::vector<std::string> chunks = peer.Chunks(0, want.size());
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0], init);  // in one write, before any command
  EXPECT_EQ(peer.Received(0, want.size()), want);
  EXPECT_EQ(peer.Connections(), 1u);
  EXPECT_EQ(client.Stats().open, 1);
}

// What one reply does to its own command and to the connection.
class PipelineReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PipelineReplyTest, FailsOnlyWhatTheRulesSay) {
  const ReplyCase& c = GetParam();
  RespRecorder peer;
  Options o = PipelineOptions(peer.address(), 1);
  o.read_timeout = 300ms;
  Client client(o);
  peer.Script({c.reply, "$6\r\n000111\r\n"});
  EXPECT_EQ(Text(client.Get("a")), c.want);
  EXPECT_EQ(Text(client.Get("b")), "000111");
  EXPECT_EQ(peer.Connections(), c.kept ? 1u : 2u);
  EXPECT_EQ(peer.Closed(0, c.kept ? 100 : 2000), !c.kept);
}

INSTANTIATE_TEST_SUITE_P(Table, PipelineReplyTest,
                         ::testing::ValuesIn(ReplyCases()),
                         [](const auto& p) { return p.param.name; });

// The commands of one exchange go out together and their replies come back
// to it in order, while other callers' commands share the connection.
TEST(Pipeline, ExchangeKeepsItsCommandsTogether) {
  RespRecorder peer;
  Client client(PipelineOptions(peer.address(), 1));
  ASSERT_TRUE(client.Ping().ok());
  peer.Script({"+OK\r\n", ":1\r\n"});
  Command cmds[] = {{"set", "k", "012345", "ex", "300"}, {"wait", "1", "100"}};
  std::vector<Reply> replies = client.Exchange(cmds);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].value, "OK");
  EXPECT_EQ(replies[1].value, "1");
  const std::string both =
      Cmd({"set", "k", "012345", "ex", "300"}) + Cmd({"wait", "1", "100"});
  std::vector<std::string> chunks =
      peer.Chunks(0, Cmd({"ping"}).size() + both.size());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], both);

  // A broken reply fails its command and every later one.
  peer.Script({"+OK\r\n", "?\r\n"});
  Command three[] = {{"ping"}, {"ping"}, {"ping"}};
  replies = client.Exchange(three);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].value, "OK");
  EXPECT_EQ(replies[1].err.text(),
            "redis: can't parse reply=\"?\" reading string");
  EXPECT_EQ(replies[2].type, ReplyType::kBroken);
  EXPECT_EQ(replies[2].err.text(), replies[1].err.text());
}

// Commands queued while a batch is in flight go out together, in one
// write, once its replies are in, and each caller gets the reply to its
// own command. The hold is long here, so that only the replies let the
// commands go.
TEST(Pipeline, CommandsQueuedBehindABatchGoOutInOneWrite) {
  RespRecorder peer;
  PoolOptions po;
  po.size = 1;
  Pool pool(po, [&]() -> errors::Result<std::unique_ptr<Conn>> {
    auto c = net::Conn::Dial(peer.address(), 1s);
    if (!c.ok()) return c.error();
    return std::make_unique<Conn>(std::make_unique<net::Conn>(std::move(*c)));
  });
  redis::PipelineOptions o;
  o.connections = 1;
  o.hold = 30s;
  Pipeline pipeline(o, pool, [](Conn&) { return errors::Error(); });
  auto get = [&](int i) {
    const std::string key = "k" + std::to_string(i);
    Command cmd[] = {{"get", key}};
    std::vector<Reply> r = pipeline.Exchange(cmd);
    return r.size() == 1 ? r[0].value : std::string("?");
  };
  // The n-th command to arrive gets n.
  constexpr int kCallers = 24;
  std::vector<std::string> script;
  for (int n = 0; n <= kCallers; ++n) {
    script.push_back(":" + std::to_string(n) + "\r\n");
  }
  peer.Script(script);
  peer.HoldReplies();
  std::thread first([&] { EXPECT_EQ(get(0), "0"); });
  ASSERT_EQ(peer.Received(0, Cmd({"get", "k0"}).size()), Cmd({"get", "k0"}));
  std::atomic<int> started{0};
  std::vector<std::string> got(kCallers + 1);
  std::vector<std::thread> callers;
  for (int i = 1; i <= kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++started;
      got[static_cast<size_t>(i)] = get(i);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == kCallers; }));
  std::this_thread::sleep_for(200ms);    // into the queue, behind "get k0"
  EXPECT_EQ(peer.Chunks(0).size(), 1u);  // nothing written meanwhile
  peer.ReleaseReplies();
  first.join();
  for (auto& t : callers) t.join();

  std::vector<std::string> chunks = peer.Chunks(0);
  ASSERT_EQ(chunks.size(), 2u);
  const std::string& batch = chunks[1];
  size_t at = 0;
  for (int n = 1; n <= kCallers; ++n) {  // the batch, command by command
    int who = 0;
    for (int i = 1; i <= kCallers && who == 0; ++i) {
      const std::string cmd = Cmd({"get", "k" + std::to_string(i)});
      if (batch.compare(at, cmd.size(), cmd) == 0) who = i, at += cmd.size();
    }
    ASSERT_NE(who, 0) << batch.substr(at);
    EXPECT_EQ(got[static_cast<size_t>(who)], std::to_string(n)) << "k" << who;
  }
  EXPECT_EQ(at, batch.size());
}

// A reply that never comes: the command fails at its read deadline with the
// network layer's time-out, and so does every command in flight behind it
// on the same connection, which is closed.
TEST(Pipeline, ReadTimeoutFailsEveryCommandOnTheConnection) {
  RespRecorder peer;
  Options o = PipelineOptions(peer.address(), 1);
  o.read_timeout = 300ms;
  Client client(o);
  ASSERT_TRUE(client.Ping().ok());  // connects
  peer.Script({"", "", "", "", ""});
  auto start = Clock::now();
  std::vector<std::string> got =
      OnThreads(5, [&](int) { return Text(client.Ping()); });
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  for (const std::string& text : got) {
    EXPECT_TRUE(text.starts_with("read tcp 127.0.0.1:")) << text;
    EXPECT_TRUE(text.ends_with("->" + peer.address() + ": i/o timeout"))
        << text;
    EXPECT_EQ(text, got[0]);  // the same error, from the same connection
  }
  EXPECT_TRUE(peer.Closed(0));
  // Commands still queued when the connection broke never reached the
  // peer, and their silent replies must not fall to the next connection.
  peer.Script({});
  EXPECT_EQ(Text(client.Ping()), "OK");  // redialled on demand
  EXPECT_EQ(peer.Connections(), 2u);
}

// Commands wait at most pool_timeout for a connection to take them: here
// the initialisation exchange of the only connection is never answered.
TEST(Pipeline, PoolTimeoutWhileTheConnectionIsNotReady) {
  RespRecorder peer;
  Options o = PipelineOptions(peer.address(), 1);
  o.password = "pw";
  o.read_timeout = 3s;
  o.pool_timeout = 300ms;
  Client client(o);
  peer.Script({""});  // no answer to "auth"
  auto start = Clock::now();
  std::vector<std::string> got =
      OnThreads(3, [&](int) { return Text(client.Ping()); });
  EXPECT_LT(Clock::now() - start, 2500ms);  // well before the exchange fails
  for (const std::string& text : got) {
    EXPECT_EQ(text, "redis: connection pool timeout");
  }
  EXPECT_EQ(client.Stats().timeouts, 3);
  // The exchange fails at its own deadline and the connection is closed;
  // the next command gets a fresh one.
  EXPECT_TRUE(peer.Closed(0, 6000));
  EXPECT_EQ(Text(client.Ping()), "OK");
}

TEST(Pipeline, InitFailureFailsTheCommandsThatWaited) {
  RespRecorder peer;
  Options o = PipelineOptions(peer.address(), 1);
  o.password = "pw";
  Client client(o);
  peer.Script({"-WRONGPASS invalid password\r\n"});
  EXPECT_EQ(Text(client.Ping()), "WRONGPASS invalid password");
  EXPECT_TRUE(peer.Closed(0));
  EXPECT_EQ(client.Stats().open, 0);
}

TEST(Pipeline, DialErrorsThenTheProbe) {
  Options o = PipelineOptions("127.0.0.1:1", 2);
  Client client(o);
  const std::string refused =
      "dial tcp 127.0.0.1:1: connect: connection refused";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(client.Ping()), refused);
  EXPECT_TRUE(client.Stats().probing);  // after 2 failed dials, one per lane
  EXPECT_EQ(client.Stats().open, 0);
}

TEST(Pipeline, CommandsAfterCloseAndCloseTwice) {
  RespRecorder peer;
  Client client(PipelineOptions(peer.address()));
  ASSERT_TRUE(client.Ping().ok());
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(Text(client.Ping()), "redis: client is closed");
  EXPECT_TRUE(client.Ping().error().Is(errors::Kind::kClosed));
  EXPECT_EQ(client.Close().text(), "redis: client is closed");
  EXPECT_TRUE(client.Close().Is(errors::Kind::kClosed));
  EXPECT_TRUE(peer.Closed(0));
  EXPECT_EQ(peer.Received(0), Cmd({"ping"}));  // Close sent nothing
}

// --- Against a real server ---

class PipelineServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().ok()); }
  Options Opts(int connections = 2) {
    return PipelineOptions(server_.address(), connections);
  }
  RedisServer server_;
};

TEST_F(PipelineServerTest, ManyThreadsShareFewConnections) {
  Client client(Opts(2));
  // One caller at a time needs one connection; overlapping commands then
  // open the other, though the first is up.
  ASSERT_TRUE(client.Ping().ok());
  EXPECT_EQ(client.Stats().open, 1);
  std::atomic<int> failures{0};
  OnThreads(32, [&](int t) {
    for (int i = 0; i < 200; ++i) {
      std::string key = "k" + std::to_string(t);
      std::string value = std::to_string(100000 + t * 1000 + i);
      if (!client.Set(key, value, 300s).ok()) ++failures;
      auto got = client.Get(key);
      if (!got.ok() || *got != value) ++failures;
      if (client.Get("missing" + key).error().text() != "redis: nil") {
        ++failures;
      }
    }
    return std::string();
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ServerConnections(server_), 2);
  EXPECT_EQ(client.Stats().open, 2);
  EXPECT_EQ(server_.Cli({"ttl", "k0"}).size(), 3u);  // "300" or "299"
}

// The server's count of reads from its clients' sockets.
long ServerReads(RedisServer& server) {
  std::string info = server.Cli({"info", "stats"});
  const std::string key = "total_reads_processed:";
  size_t at = info.find(key);
  return at == std::string::npos ? -1 : std::stol(info.substr(at + key.size()));
}

// Event loops on threads of their own; Spawn starts n fibers on loop i in
// one turn. The loops are stopped and joined at the end of the scope.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      auto l = runtime::Loop::New();
      EXPECT_TRUE(l.ok()) << l.error().text();
      loops_.push_back(std::move(*l));
      runtime::Loop* loop = loops_.back().get();
      threads_.emplace_back([loop] { loop->Run(); });
    }
  }
  ~Loops() {
    for (auto& l : loops_) l->Stop();
    for (auto& t : threads_) t.join();
  }
  void Spawn(int i, int n, std::function<void(int)> fn) {
    runtime::Loop* loop = loops_[static_cast<size_t>(i)].get();
    loop->Post([loop, n, fn = std::move(fn)] {
      for (int f = 0; f < n; ++f) {
        EXPECT_TRUE(loop->Spawn([fn, f] { fn(f); }).ok());
      }
    });
  }

 private:
  std::vector<std::unique_ptr<runtime::Loop>> loops_;
  std::vector<std::thread> threads_;
};

TEST_F(PipelineServerTest, EachLoopHasALaneAndItsCallersShareWrites) {
  constexpr int kLoops = 3, kFibers = 20;
  Client client(Opts(2));
  Loops loops(kLoops);
  std::atomic<int> ended{0}, failures{0};
  // Brings each loop's lane up.
  for (int l = 0; l < kLoops; ++l) {
    loops.Spawn(l, 1, [&](int) {
      if (!client.Ping().ok()) ++failures;
      ++ended;
    });
  }
  ASSERT_TRUE(Eventually([&] { return ended == kLoops; }));
  // A connection per loop; the plain threads' lanes opened none.
  EXPECT_EQ(ServerConnections(server_), kLoops);
  EXPECT_EQ(client.Stats().open, kLoops);

  const long before = ServerReads(server_);
  ended = 0;
  for (int l = 0; l < kLoops; ++l) {
    loops.Spawn(l, kFibers, [&, l](int f) {
      std::string key = "k" + std::to_string(l) + "." + std::to_string(f);
      std::string value = std::to_string(100000 + l * 1000 + f);
      if (!client.Set(key, value, 300s).ok()) ++failures;
      auto got = client.Get(key);
      if (!got.ok() || *got != value) ++failures;
      ++ended;
    });
  }
  ASSERT_TRUE(Eventually([&] { return ended == kLoops * kFibers; }));
  const long reads = ServerReads(server_) - before;
  EXPECT_EQ(failures, 0);
  // Each loop's sets, then its gets, go out in one write each, as they are
  // all asked in one turn of the loop (the asking redis-cli adds a read or
  // two): a handful of reads for the 120 commands.
  EXPECT_GT(reads, 0);
  EXPECT_LE(reads, kLoops * 2 + 4)
      << "server reads for " << 2 * kLoops * kFibers << " commands";
  EXPECT_EQ(ServerConnections(server_), kLoops);
  EXPECT_EQ(server_.Cli({"get", "k2.19"}), "102019");
}

TEST_F(PipelineServerTest, PasswordAndDatabase) {
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Start().ok());
  Options o = PipelineOptions(server.address());
  o.password = "s3cret";
  o.db = 2;
  Client client(o);
  OnThreads(8, [&](int t) {
    EXPECT_TRUE(client.Set("k" + std::to_string(t), "222222", 300s).ok());
    return std::string();
  });
  EXPECT_EQ(
      server.Cli({"--no-auth-warning", "-a", "s3cret", "-n", "2", "get", "k7"}),
      "222222");
  o.password = "wrong";
  Client wrong(o);
  EXPECT_EQ(Text(wrong.Ping()),
            "WRONGPASS invalid username-password pair or user is disabled.");
}

TEST_F(PipelineServerTest, StalledServerTimesOutThenRecovers) {
  Options o = Opts(2);
  o.read_timeout = 1s;
  Client client(o);
  ASSERT_TRUE(client.Ping().ok());
  server_.Pause();
  struct Outcome {
    std::string text;
    Clock::time_point start, end;
  };
  std::vector<Outcome> outcomes(8);
  const Clock::time_point burst = Clock::now();
  OnThreads(8, [&](int i) {
    auto start = Clock::now();
    std::string text = Text(client.Ping());
    outcomes[static_cast<size_t>(i)] = {text, start, Clock::now()};
    return text;
  });
  for (const Outcome& out : outcomes) {
    EXPECT_TRUE(out.text.starts_with("read tcp 127.0.0.1:")) << out.text;
    EXPECT_TRUE(out.text.ends_with("->" + server_.address() + ": i/o timeout"))
        << out.text;
    // A command fails at the deadline of the oldest one on its connection,
    // which was written after the burst began, and never after its own.
    EXPECT_GE(out.end - burst, 1s);
    EXPECT_LT(out.end - out.start, 3s);
  }
  server_.Resume();
  EXPECT_EQ(Text(client.Ping()), "PONG");
}

TEST_F(PipelineServerTest, StoppedServerThenRecoveryWithoutRestart) {
  Client client(Opts(2));
  ASSERT_TRUE(client.Ping().ok());
  server_.Stop();
  // The connection is dead: the commands on it fail, then the dials do.
  const std::string refused =
      "dial tcp " + server_.address() + ": connect: connection refused";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Text(client.Ping()));
  EXPECT_EQ(got.back(), refused);
  EXPECT_TRUE(client.Stats().probing);
  ASSERT_TRUE(server_.Start().ok());
  ASSERT_TRUE(Eventually([&] { return !client.Stats().probing; }));
  EXPECT_EQ(Text(client.Ping()), "PONG");
}

TEST_F(PipelineServerTest, CloseEndsCommandsInFlight) {
  Client client(Opts(1));
  ASSERT_TRUE(client.Ping().ok());
  server_.Pause();
  std::vector<std::string> got;
  std::thread t(
      [&] { got = OnThreads(4, [&](int) { return Text(client.Ping()); }); });
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  EXPECT_TRUE(client.Close().ok());
  t.join();
  EXPECT_LT(Clock::now() - start, 2s);
  for (const std::string& text : got) EXPECT_EQ(text, "EOF");
  server_.Resume();
  EXPECT_TRUE(Eventually([&] { return ServerConnections(server_) == 0; }));
}

TEST_F(PipelineServerTest, IdleConnectionsAreClosedUsedOnesAreNot) {
  Options o = Opts(1);
  o.idle_timeout = 300ms;
  o.idle_check_frequency = 50ms;
  Client client(o);
  std::string id = Text(client.Do({"client", "id"}));
  for (int i = 0; i < 6; ++i) {  // in use every 100 ms: kept
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Text(client.Do({"client", "id"})), id);
  }
  ASSERT_TRUE(Eventually([&] { return client.Stats().open == 0; }));
  EXPECT_NE(Text(client.Do({"client", "id"})), id);
}

}  // namespace
}  // namespace redis
