// The whole service: the real binary, a real redis-server and the SMSC
// simulator.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::DescribeStatus;
using testsupport::RedisServer;

const char kPhone[] = "+15551234567";

// Gives each test its own redis-server, so no stored codes or counters carry over. Smsc and
// Service objects are locals of the test bodies and are destroyed before redis_; a Service
// declared after its Smsc goes first of all.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  // The simulator must be running by now, since its address is built from the port it reported.
  ServiceSettings Settings(const Smsc& smsc) {
    ServiceSettings s;
    s.redis_address = redis_.address();
    s.smsc_address = smsc.address();
    return s;
  }

  // Starts svc and waits until it serves.
  void Up(Service& svc) {
    svc.Start();
    ASSERT_TRUE(svc.WaitServing()) << "stderr:\n"
                                   << Joined(svc.process().StderrLines());
  }

  RedisServer redis_;
};

// The same exchange with and without database.pipeline: the same replies,
// and the same commands reach Redis.
class SendThenValidateTest : public ServiceTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(SendThenValidateTest, Works) {
  Smsc smsc;
  // Port 0 means that the simulator did not start or did not report its port.
  ASSERT_GT(smsc.port(), 0);
  ServiceSettings settings = Settings(smsc);
  if (GetParam()) settings.database_extra = "  pipeline: true\n";
  Service svc(settings);
  // Clearing the counters before the service starts makes the command counts at the end cover its
  // startup ping as well as its requests, and nothing from before.
  ASSERT_EQ(redis_.Cli({"config", "resetstat"}), "OK");
  Up(svc);

  Reply sent = Post(svc.port(), "/sendOTP", SendBody(kPhone));
  ASSERT_EQ(sent.status, 200) << sent.head << "\n" << sent.body;
  EXPECT_EQ(sent.body, "");
  auto code = smsc.CodeFor(kPhone);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 6u);
  // What the simulator received is what Redis holds, under the number as sent.
  EXPECT_EQ(redis_.Cli({"get", kPhone}), *code);
  int ttl = std::atoi(redis_.Cli({"ttl", kPhone}).c_str());
  // The code is stored for 300 seconds. The lower bound leaves up to nine of them for the steps
  // since the send, so a slow run still passes.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // Validating twice shows that a successful check does not use up the code.
  for (int i = 0; i < 2; ++i) {
    Reply ok = Post(svc.port(), "/validateOTP", ValidateBody(kPhone, *code));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "\"OTP validated successfully\"\n");
  }
  // The wrong code must differ from the real one, even when that happens to be "000000".
  std::string wrong = *code == "000000" ? "000001" : "000000";
  Reply bad = Post(svc.port(), "/validateOTP", ValidateBody(kPhone, wrong));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"status\":400,\"message\":\"OTP does not match\"}\n");
  // No code was sent to this number, so the reply is the not-found message rather than the
  // mismatch one.
  Reply none = Post(svc.port(), "/validateOTP", ValidateBody("+1000", *code));
  EXPECT_EQ(none.body,
            "{\"status\":400,\"message\":\"OTP not found or expired\"}\n");

  std::string info = svc.Log("Info.log");
  EXPECT_NE(info.find("level=INFO msg=\"Server is up and running\""),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("level=INFO msg=\"Connected to SMPP server.\""),
            std::string::npos)
      << info;
  std::string stats = redis_.Cli({"info", "commandstats"});
  // Four checks, and this test's own "get" through redis-cli.
  for (const char* want : {"cmdstat_ping:calls=1,", "cmdstat_set:calls=1,",
                           "cmdstat_get:calls=5,"}) {
    // The comma after the count matters: "calls=1," does not match "calls=10,". The five gets are
    // two good checks, one wrong code, one unknown number and the redis-cli call; the ttl query is
    // counted under its own command.
    EXPECT_NE(stats.find(want), std::string::npos) << want << "\n" << stats;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SendThenValidateTest, ::testing::Bool(),
                         [](const auto& p) {
                           // The parameter becomes the end of the test name: true gives Pipelined
                           // and false gives Pooled.
                           return p.param ? "Pipelined" : "Pooled";
                         });

TEST_F(ServiceTest, SmscRefusalIs500WithItsText) {
  // The simulator answers submissions with status 0x58, which the service must pass on to the
  // client as the text "throttling error".
  Smsc smsc({"--submit=status", "--submit-status=0x58"});
  Service svc(Settings(smsc));
  Up(svc);
  Reply r = Post(svc.port(), "/sendOTP", SendBody(kPhone));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"status\":500,\"message\":\"throttling error\"}\n");
  // The code was stored before the send failed.
  EXPECT_EQ(redis_.Cli({"exists", kPhone}), "1");
  EXPECT_NE(svc.Log("Error.log")
                .find("msg=\"Error sending OTP via SMS: throttling error\""),
            std::string::npos);
}

TEST_F(ServiceTest, RedisDownFailsSendWith500AndValidateWith400) {
  Smsc smsc;
  Service svc(Settings(smsc));
  Up(svc);
  // Redis stops only after the service is up, so the failures come from handling requests and not
  // from startup.
  redis_.Stop();
  // The first command may meet the dead idle connection; every reply is a
  // failure carrying the store's error text either way.
  for (int i = 0; i < 3; ++i) {
    Reply s = Post(svc.port(), "/sendOTP", SendBody(kPhone));
    EXPECT_EQ(s.status, 500) << s.body;
    EXPECT_NE(s.body.find("\"message\":\""), std::string::npos);
    Reply v = Post(svc.port(), "/validateOTP", ValidateBody(kPhone, "123456"));
    EXPECT_EQ(v.status, 400) << v.body;
  }
  // The exact text is checked only after the loop, when the old idle connection has been used up
  // and the error comes from a fresh dial.
  Reply s = Post(svc.port(), "/sendOTP", SendBody(kPhone));
  EXPECT_NE(s.body.find("dial tcp " + redis_.address() +
                        ": connect: connection refused"),
            std::string::npos)
      << s.body;
  EXPECT_NE(svc.Log("Error.log").find("Error setting up values into redis: "),
            std::string::npos);
}

TEST_F(ServiceTest, SigtermWhileServingExitsZero) {
  Smsc smsc;
  Service svc(Settings(smsc));
  Up(svc);
  svc.process().Signal(SIGTERM);
  auto status = svc.process().Wait(10s);
  ASSERT_TRUE(status);
  // Exit status 0 shows that the service handled the signal; the default action of SIGTERM would
  // make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << DescribeStatus(*status);
  EXPECT_NE(svc.Log("Info.log")
                .find("msg=\"Shutting down the server gracefully...\""),
            std::string::npos);
}

// A request waiting on a stalled store when SIGTERM arrives is cut off:
// closing the store fails its command, and that failure must not reach the
// client as a reply.
TEST_F(ServiceTest, SigtermCutsARequestInFlightWithoutAReply) {
  Smsc smsc;
  Service svc(Settings(smsc));
  Up(svc);
  // A paused Redis keeps its connections but does not answer, so the request hangs in the store.
  // Stopping it would fail the command at once and produce a reply.
  redis_.Pause();
  // The request goes out through a plain socket because Post would block for the reply, while this
  // test has to send a signal in the meantime.
  int fd = Dial(svc.port());
  ASSERT_GE(fd, 0);
  // This request does not ask to close, so the connection ends because the service exits and not
  // because of a header.
  std::string req = PostRequest("/validateOTP", ValidateBody(kPhone, "123456"));
  ASSERT_EQ(::write(fd, req.data(), req.size()),
            static_cast<ssize_t>(req.size()));
  // Well inside the store's 3-second read deadline.
  std::this_thread::sleep_for(500ms);
  // The half second before this gives the request time to reach the store, so the signal finds it
  // waiting there.
  svc.process().Signal(SIGTERM);
  auto status = svc.process().Wait(10s);
  // Redis resumes only after the wait for the service, so it cannot answer the stalled command
  // first, and before the assertions, so that a failed one does not leave it paused.
  redis_.Resume();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << DescribeStatus(*status);
  std::string got;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {  // the peer is gone: this ends at once
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream and a reset connection both end the loop; either is fine as long as no bytes
    // came first.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_NE(svc.Log("Info.log")
                .find("msg=\"Shutting down the server gracefully...\""),
            std::string::npos);
}

TEST_F(ServiceTest, SigintWhileSmscUnreachableKillsBySignal) {
  ServiceSettings s;
  s.redis_address = redis_.address();
  s.smsc_address =
      "127.0.0.1:" + std::to_string(testsupport::FreePort());  // nobody there
  Service svc(s);
  svc.Start();
  ASSERT_TRUE(
      svc.process().WaitFor("Failed to establish OTP connection: ", 10s, true));
  // The info line follows the standard-error line; signal once it is there.
  for (int i = 0;
       i < 500 && svc.Log("Info.log").find("Retrying in 5 seconds...") ==
                      std::string::npos;
       ++i) {
    // 500 rounds of 10 ms allow about 5 seconds. If the line does not appear, the log check
    // further down reports it.
    std::this_thread::sleep_for(10ms);
  }
  svc.process().Signal(SIGINT);
  auto status = svc.process().Wait(10s);
  ASSERT_TRUE(status);
  // While the service is still retrying its SMSC connection, SIGINT must take its default action:
  // the process dies by the signal and has no exit code.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
      << DescribeStatus(*status);
  EXPECT_NE(svc.Log("Error.log").find("msg=\"Failed to connect: dial tcp "),
            std::string::npos);
  EXPECT_NE(svc.Log("Info.log").find("msg=\"Retrying in 5 seconds...\""),
            std::string::npos);
  // The missing shutdown message confirms that the graceful path did not run.
  EXPECT_EQ(svc.Log("Info.log").find("Shutting down"), std::string::npos);
}

TEST_F(ServiceTest, ListenAddressInUseExitsZero) {
  Smsc smsc;
  Service first(Settings(smsc));
  Up(first);
  ServiceSettings s = Settings(smsc);
  s.listen_address = "127.0.0.1:" + std::to_string(first.port());
  Service second(s);
  second.Start();
  // WaitServing would be misleading here, because the first instance accepts connections on the
  // same port. Waiting for the exit tells the two apart.
  auto status = second.process().Wait(15s);
  ASSERT_TRUE(status);
  // A failed listen still ends with status 0, so the error log is what shows the failure.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << DescribeStatus(*status);
  EXPECT_NE(second.Log("Error.log")
                .find("msg=\"Server failed to start: listen tcp " +
                      s.listen_address + ": bind: address already in use\""),
            std::string::npos)
      << second.Log("Error.log");
}

// A port outside 0 to 65535 is an unusable address for each of the three
// peers, not the port the resolver would reduce it to (99999 is 34463).
TEST_F(ServiceTest, PortOutOfRangeIsUnusable) {
  // Each case names the setting to break through a pointer to member, so one loop body serves all
  // three peers.
  struct Case {
    std::string ServiceSettings::*address;
    std::optional<int> exit;  // none: it keeps retrying
    std::string stderr_line;  // "" for none
    std::string error_log;    // "" for none
  } cases[] = {
      {&ServiceSettings::listen_address, 0, "",
       "msg=\"Server failed to start: listen tcp: address 99999: invalid "
       "port\""},
      {&ServiceSettings::redis_address, 1,
       "failed to initialize database: dial tcp: address 99999: invalid port",
       ""},
      {&ServiceSettings::smsc_address, std::nullopt,
       "ERROR Failed to establish OTP connection: dial tcp: address 99999: "
       "invalid port",
       "msg=\"Failed to connect: dial tcp: address 99999: invalid port\""},
  };
  Smsc smsc;
  for (const Case& c : cases) {
    // Each round starts from working settings and breaks a single address, so the failure can only
    // come from that one.
    ServiceSettings s = Settings(smsc);
    s.*c.address = "127.0.0.1:99999";
    // Cases have no names, so their expected messages identify the one that failed.
    SCOPED_TRACE(c.stderr_line + c.error_log);
    Service svc(s);
    svc.Start();
    if (c.exit) {
      auto status = svc.process().Wait(15s);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == *c.exit)
          << DescribeStatus(*status);
    }
    if (!c.stderr_line.empty()) {
      EXPECT_TRUE(svc.process().WaitFor(c.stderr_line, 10s, true))
          << Joined(svc.process().StderrLines());
    }
    if (!c.exit) {  // each failed attempt is followed by a retry
      for (int i = 0;
           i < 500 && svc.Log("Info.log").find("Retrying in 5 seconds...") ==
                          std::string::npos;
           ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_NE(svc.Log("Info.log").find("msg=\"Retrying in 5 seconds...\""),
                std::string::npos);
      // Wait with no time allowed returns nothing while the process runs, which shows that a bad
      // SMSC address does not end the service. The destructor kills it at the end of the round.
      EXPECT_FALSE(svc.process().Wait(0ms));
    }
    if (!c.error_log.empty()) {
      EXPECT_NE(svc.Log("Error.log").find(c.error_log), std::string::npos)
          << svc.Log("Error.log");
    }
  }
}

TEST_F(ServiceTest, LogsAsRegularFileExitsOne) {
  Smsc smsc;
  // scratch is declared before svc so that it is destroyed after it: the process is gone before
  // its directory is removed.
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  // A regular file already named logs makes the service's mkdir fail. The temporary stream closes
  // at the end of this statement, so the file is complete before the service starts.
  std::ofstream(dir + "/logs") << "not a directory\n";
  Service svc(Settings(smsc), dir);
  svc.Start();
  auto status = svc.process().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << DescribeStatus(*status);
  // The process has already exited, so a short wait is enough to find its message.
  auto line = svc.process().WaitFor(
      "ERROR failed to set up logger: mkdir logs: not a directory", 1s, true);
  EXPECT_TRUE(line) << Joined(svc.process().StderrLines());
}

TEST_F(ServiceTest, TwoInstancesShareOneRedis) {
  Smsc smsc;
  // Both instances get the same Redis and simulator but separate working directories and
  // configurations.
  Service a(Settings(smsc)), b(Settings(smsc));
  Up(a);
  Up(b);
  ASSERT_EQ(Post(a.port(), "/sendOTP", SendBody(kPhone)).status, 200);
  auto code = smsc.CodeFor(kPhone);
  ASSERT_TRUE(code);
  // Instance a stored the code and b accepts it, so it must come from Redis and not from the
  // memory of the process that sent it.
  EXPECT_EQ(Post(b.port(), "/validateOTP", ValidateBody(kPhone, *code)).status,
            200);
}

}  // namespace
}  // namespace e2e
