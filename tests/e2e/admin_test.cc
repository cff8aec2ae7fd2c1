// The admin listener of the real binary: health, readiness and metrics,
// against a real redis-server and the SMSC simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/net/net.h"
#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

const char kPhone[] = "+15550001111";

// The value of one series ("name{labels}") in a scrape, if present.
std::optional<double> Sample(const std::string& text,
                             const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The space after the series makes the match exact: a search for "x" skips the line "x_total
    // 3". The size test comes first so that the index is in range.
    if (line.size() > series.size() && line.rfind(series, 0) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// The value of a header field in a reply head, "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The leading line break lets a name match only at the start of a header line, not in the middle
  // of another field. The comparison is case-sensitive.
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  // If no line break follows, npos minus start still covers the rest of the head, so the last
  // field is returned whole.
  return head.substr(start, head.find("\r\n", start) - start);
}

// gtest builds a new fixture for each test, so each one has its own redis-server, and command
// counts from one test do not leak into the next.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  // Starts the service with an admin listener on a free port.
  std::unique_ptr<Service> Up(const Smsc& smsc) {
    ServiceSettings s;
    s.redis_address = redis_.address();
    s.smsc_address = smsc.address();
    s.admin_address = "auto";
    auto svc = std::make_unique<Service>(s);
    svc->Start();
    // ASSERT macros need a function returning void, so a failed start is only recorded here, along
    // with the process's stderr, and the service is returned all the same.
    EXPECT_TRUE(svc->WaitServing()) << Joined(svc->process().StderrLines());
    return svc;
  }

  // Polls /readyz until its status is `want` (within `limit`).
  Reply WaitReady(Service& svc, int want, std::chrono::seconds limit = 30s) {
    // When the time runs out the last reply is returned, whatever its status, so callers still
    // have to check it.
    auto end = std::chrono::steady_clock::now() + limit;
    Reply r;
    while (std::chrono::steady_clock::now() < end) {
      r = Get(svc.admin_port(), "/readyz");
      if (r.status == want) return r;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }

  // How many "ping" commands the server has run.
  long Pings() {
    std::string info = redis_.Cli({"info", "commandstats"});
    size_t at = info.find("cmdstat_ping:calls=");
    // Redis lists only commands that have been called, so a missing entry means zero.
    if (at == std::string::npos) return 0;
    // 19 is the length of the search key. From "cmdstat_ping:calls=4,usec=9" atol reads 4 and
    // stops at the comma.
    return std::atol(info.c_str() + at + 19);
  }

  RedisServer redis_;
};

// Checks status, type and body of the three endpoints, passes the metrics text to an outside
// checker, and then tries wrong methods and unknown paths on both listeners.
TEST_F(AdminTest, ServesHealthReadinessAndMetricsOnGetOnly) {
  Smsc smsc;
  auto svc = Up(smsc);
  ASSERT_GT(svc->admin_port(), 0);

  Reply health = Get(svc->admin_port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(HeaderValue(health.head, "Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(health.body, "ok\n");

  Reply ready = Get(svc->admin_port(), "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(HeaderValue(ready.head, "Content-Type"), "application/json");
  EXPECT_EQ(ready.body, "{\"redis\":\"ok\",\"smpp\":\"ok\"}\n");

  Reply metrics = Get(svc->admin_port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(HeaderValue(metrics.head, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  for (const char* series :
       {"larkspur_smpp_bound", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
        "process_start_time_seconds"}) {
    // Tests only that the series is there, because the values of the process metrics vary from run
    // to run.
    EXPECT_TRUE(Sample(metrics.body, series)) << series;
  }
  // Comparing the optional with a number also fails when the series is missing, so one check
  // covers presence and value.
  EXPECT_EQ(Sample(metrics.body, "larkspur_smpp_bound"), 1);
  EXPECT_NE(metrics.body.find("larkspur_build_info{version=\""),
            std::string::npos);

  // promtool, the Prometheus project's own checker, accepts the output.
  std::string file = svc->dir() + "/metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << metrics.body;
  // Both output streams go to a second file, so the checker's findings can be shown when the test
  // fails.
  std::string cmd =
      "promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(file + ".out");
  std::string findings((std::istreambuf_iterator<char>(out)), {});
  // A shell that cannot find promtool exits with 127, so a machine without the tool fails this
  // test rather than skipping the check.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
      << "promtool: " << findings << "\n"
      << metrics.body;

  // A known path with another method gives 405 and names GET in Allow; an unknown path gives 404
  // without that header, for which HeaderValue returns "". The row "/metrics/" shows that a
  // trailing slash makes a different path.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  } cases[] = {
      {"POST", "/healthz", 405, "GET"}, {"HEAD", "/readyz", 405, "GET"},
      {"PUT", "/metrics", 405, "GET"},  {"GET", "/", 404, ""},
      {"GET", "/sendOTP", 404, ""},     {"GET", "/metrics/", 404, ""},
  };
  for (const Case& c : cases) {
    Reply r = Get(svc->admin_port(), c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(HeaderValue(r.head, "Allow"), c.allow)
        << c.method << " " << c.path;
  }

  // The public listener serves none of it.
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    EXPECT_EQ(Get(svc->port(), path).status, 404) << path;
  }
}

// Makes a fixed set of requests on the public port, then compares one scrape with totals worked
// out by hand. Adding or removing a request here means adjusting each total it feeds.
TEST_F(AdminTest, CountersMoveByExactlyTheRequestsMade) {
  Smsc smsc;
  auto svc = Up(smsc);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(svc->port(), "/sendOTP", SendBody(kPhone)).status, 200);
  }
  auto code = smsc.CodeFor(kPhone, 3);
  // The code is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(code);
  EXPECT_EQ(
      Post(svc->port(), "/validateOTP", ValidateBody(kPhone, *code)).status,
      200);
  // The same code is accepted a second time, as a match does not use it up. This is why two
  // validations are expected below.
  EXPECT_EQ(
      Post(svc->port(), "/validateOTP", ValidateBody(kPhone, *code)).status,
      200);
  // Changes only the first digit, so the code keeps its length and is sure to differ: "0123"
  // becomes "1123" and "9123" becomes "0123".
  std::string wrong =
      (*code)[0] == '0' ? "1" + code->substr(1) : "0" + code->substr(1);
  EXPECT_EQ(
      Post(svc->port(), "/validateOTP", ValidateBody(kPhone, wrong)).status,
      400);
  // No code was ever sent to this phone, so the lookup finds nothing. It accounts for the one
  // "nil" get and the one "not_found" check.
  EXPECT_EQ(
      Post(svc->port(), "/validateOTP", ValidateBody("+1999", *code)).status,
      400);
  EXPECT_EQ(Post(svc->port(), "/sendOTP", "{}").status, 400);
  EXPECT_EQ(Get(svc->port(), "/sendOTP").status, 405);
  EXPECT_EQ(Get(svc->port(), "/elsewhere?phone=1").status, 404);
  EXPECT_EQ(Get(svc->port(), "/metrics").status, 404);

  std::string m = Get(svc->admin_port(), "/metrics").body;
  // sendOTP has 3 + 1 + 1 = 5 timed requests and validateOTP 2 + 2 = 4; the two unknown paths fall
  // under "other". Redis sees 3 sets, since "{}" and the GET are turned away before the store, and
  // 4 gets, of which 3 find a value. Rows expecting 0 also require the series to be present,
  // because a missing one does not equal 0.
  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {"larkspur_http_requests_total{endpoint=\"sendOTP\",code=\"200\"}", 3},
      {"larkspur_http_requests_total{endpoint=\"sendOTP\",code=\"400\"}", 1},
      {"larkspur_http_requests_total{endpoint=\"sendOTP\",code=\"405\"}", 1},
      {"larkspur_http_requests_total{endpoint=\"validateOTP\",code=\"200\"}",
       2},
      {"larkspur_http_requests_total{endpoint=\"validateOTP\",code=\"400\"}",
       2},
      {"larkspur_http_requests_total{endpoint=\"other\",code=\"404\"}", 2},
      {"larkspur_http_request_duration_seconds_count{endpoint=\"sendOTP\"}", 5},
      {"larkspur_http_request_duration_seconds_count{endpoint="
       "\"validateOTP\"}",
       4},
      {"larkspur_http_request_duration_seconds_count{endpoint=\"other\"}", 2},
      {"larkspur_otp_sends_total{result=\"sent\"}", 3},
      {"larkspur_otp_sends_total{result=\"store_error\"}", 0},
      {"larkspur_otp_sends_total{result=\"sms_error\"}", 0},
      {"larkspur_otp_checks_total{result=\"validated\"}", 2},
      {"larkspur_otp_checks_total{result=\"mismatch\"}", 1},
      {"larkspur_otp_checks_total{result=\"not_found\"}", 1},
      {"larkspur_otp_checks_total{result=\"store_error\"}", 0},
      {"larkspur_redis_commands_total{command=\"set\",result=\"ok\"}", 3},
      {"larkspur_redis_commands_total{command=\"get\",result=\"ok\"}", 3},
      {"larkspur_redis_commands_total{command=\"get\",result=\"nil\"}", 1},
      {"larkspur_redis_command_duration_seconds_count{command=\"set\"}", 3},
      {"larkspur_redis_pool_connections{state=\"in_use\"}", 0},
      {"larkspur_redis_pool_timeouts_total", 0},
      {"larkspur_redis_dial_failures_total", 0},
      {"larkspur_smpp_submits_total{status=\"0x00000000\"}", 3},
      {"larkspur_smpp_submit_duration_seconds_count", 3},
      {"larkspur_smpp_binds_total{result=\"ok\"}", 1},
      {"larkspur_smpp_binds_total{result=\"failed\"}", 0},
      {"larkspur_smpp_reconnects_total", 0},
      {"larkspur_smpp_pending_requests", 0},
      {"larkspur_smpp_bound", 1},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(Sample(m, w.series), w.value) << w.series << "\n" << m;
  }
}

TEST_F(AdminTest, RefusedSubmitsAreCountedByCommandStatus) {
  // The simulator answers each submit with status 0x58, which the service reports as "throttling
  // error" and counts under the eight-digit label 0x00000058.
  Smsc smsc({"--submit=status", "--submit-status=0x58"});
  auto svc = Up(smsc);
  for (int i = 0; i < 2; ++i) {
    Reply r = Post(svc->port(), "/sendOTP", SendBody(kPhone));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"status\":500,\"message\":\"throttling error\"}\n");
  }
  std::string m = Get(svc->admin_port(), "/metrics").body;
  EXPECT_EQ(Sample(m, "larkspur_smpp_submits_total{status=\"0x00000058\"}"), 2)
      << m;
  EXPECT_EQ(Sample(m, "larkspur_smpp_submits_total{status=\"0x00000000\"}"), 0);
  EXPECT_EQ(Sample(m, "larkspur_otp_sends_total{result=\"sms_error\"}"), 2);
  EXPECT_EQ(Sample(m, "larkspur_otp_sends_total{result=\"sent\"}"), 0);
  EXPECT_EQ(Sample(m,
                   "larkspur_http_requests_total{endpoint=\"sendOTP\","
                   "code=\"500\"}"),
            2);
  // The code was stored before the refusal.
  EXPECT_EQ(Sample(m,
                   "larkspur_redis_commands_total{command=\"set\","
                   "result=\"ok\"}"),
            2);
}

// Takes readiness through a full cycle: ready, 503 after the simulator is gone, and ready again
// once a new one listens on the same port.
TEST_F(AdminTest, ReadinessFollowsTheSmsc) {
  // Held by pointer so that the simulator can be ended in the middle of the test.
  auto smsc = std::make_unique<Smsc>();
  // Kept now, since the object that knows the port is destroyed below.
  const int smsc_port = smsc->port();
  auto svc = Up(*smsc);
  EXPECT_EQ(WaitReady(*svc, 200).status, 200);

  smsc.reset();  // SIGKILL: the session sees the connection drop
  Reply down = WaitReady(*svc, 503);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"redis\":\"ok\",\"smpp\":\"not connected\"}\n");
  EXPECT_EQ(
      Sample(Get(svc->admin_port(), "/metrics").body, "larkspur_smpp_bound"),
      0);
  // Liveness does not depend on the peers.
  EXPECT_EQ(Get(svc->admin_port(), "/healthz").status, 200);

  // The session re-binds by itself once the SMSC is back on its port.
  Smsc again({"--port=" + std::to_string(smsc_port)});
  // The service was started with the old address, so on any other port it could not find the new
  // simulator and the wait below would be pointless.
  ASSERT_EQ(again.port(), smsc_port);
  Reply up = WaitReady(*svc, 200);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"redis\":\"ok\",\"smpp\":\"ok\"}\n");
}

TEST_F(AdminTest, ReadinessSharesOnePingAndWaitsAboutASecond) {
  Smsc smsc;
  auto svc = Up(smsc);
  EXPECT_EQ(WaitReady(*svc, 200).status, 200);
  // A baseline is needed because the readiness polls made so far have already sent pings of their
  // own.
  const long before = Pings();

  redis_.Pause();
  constexpr int kProbes = 6;
  std::vector<std::future<std::pair<Reply, std::chrono::milliseconds>>> probes;
  for (int i = 0; i < kProbes; ++i) {
    // launch::async gives each probe its own thread, so that they overlap. Deferred tasks would
    // run one after another inside get() and could not share a ping.
    probes.push_back(std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      Reply r = Get(svc->admin_port(), "/readyz");
      return std::make_pair(
          r, std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start));
    }));
  }
  // All the probes are collected before Redis resumes, so each gets its answer while the server is
  // paused.
  for (auto& p : probes) {
    auto [r, took] = p.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"redis\":\"no reply to ping within 1s\",\"smpp\":\"ok\"}\n");
    // About a second: never the client's 3 s read time-out. Generous for
    // a loaded machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2900ms);
  }
  redis_.Resume();

  Reply up = WaitReady(*svc, 200, 15s);
  EXPECT_EQ(up.status, 200) << up.body;
  // The stalled ping reached Redis once for all six probes; the probe that
  // turned ready again sent at most a few more, one at a time.
  long pings = Pings() - before;
  // Six separate pings would reach the upper bound and fail, so passing shows that probes shared
  // one. The lower bound shows that readiness really asks Redis.
  EXPECT_GE(pings, 1);
  EXPECT_LT(pings, kProbes);
}

// Gives the service an admin address that is already in use and expects exit status 1, with the
// reason in both the error log and stderr.
TEST_F(AdminTest, AnAddressItCannotHaveEndsStartUpBeforeThePublicListener) {
  Smsc smsc;
  // Port 0 lets the system pick a free port. The listener stays open to the end of the test, which
  // keeps the address taken while the service tries to bind it.
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string addr = taken->Addr();

  ServiceSettings s;
  s.redis_address = redis_.address();
  s.smsc_address = smsc.address();
  s.admin_address = addr;
  // Built by hand rather than with Up, which would wait for a service that is never going to
  // serve.
  Service svc(s);
  svc.Start();
  auto status = svc.process().Wait(30s);
  // Wait may run out of time without a status, and the lines below dereference it.
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << testsupport::DescribeStatus(*status);
  const std::string want = "Admin server failed to start: listen tcp " + addr +
                           ": bind: address already in use";
  EXPECT_NE(svc.Log("Error.log").find("level=ERROR msg=\"" + want + "\""),
            std::string::npos)
      << svc.Log("Error.log");
  // The process has ended; its last lines may still be on their way.
  EXPECT_TRUE(svc.process().WaitFor(want, 5s, /*from_stderr=*/true))
      << Joined(svc.process().StderrLines());
  EXPECT_LT(Dial(svc.port()), 0) << "the public listener opened";
}

}  // namespace
}  // namespace e2e
