// Pacing, the window and several binds through NewSMPPClient and SendSMS,
// against the SMSC simulator with its own limits (--max-rate, --window).
// Each burst comes from many threads at once; the simulator's summary of
// each session (printed when it ends) says what it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/smpp.h"
#include "pkg/metrics/metrics.h"
#include "tests/internal/infrastructure/fake_smsc.h"
#include "tests/internal/infrastructure/sim_process.h"

namespace smpp {
namespace {

using namespace std::chrono_literals;
using simtest::SimProcess;
using Clock = std::chrono::steady_clock;

// SendSMS writes a process-log line per call; thousands of them would bury
// a failure's report, so standard error goes to /dev/null while alive.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

struct Keys {
  int64_t binds = 0, max_rate = 0, window = 0, max_wait = 0;
};

config::Config TestConfig(const std::string& addr, Keys k) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = addr;
  cfg.SMPP.User = "otp";
  cfg.SMPP.Pass = "pw";
  cfg.SMPP.Src_Phone_Number = "12345";
  cfg.SMPP.Binds = k.binds;
  cfg.SMPP.MaxRate = k.max_rate;
  cfg.SMPP.Window = k.window;
  cfg.SMPP.MaxWait = k.max_wait;
  return cfg;
}

// A client whose every bind is bound, or null.
std::shared_ptr<SMPPClient> Connect(
    const config::Config& cfg, std::shared_ptr<SubmitMetrics> metrics = {}) {
  ClientOptions o;
  o.startup_pause = 200ms;
  o.session.retry_unit = 100ms;
  o.session.bind_timeout = 2s;
  errors::Result<std::shared_ptr<SMPPClient>> c =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  if (!c.ok()) return nullptr;
  (*c)->metrics = std::move(metrics);
  for (int n = 0; n < 500; ++n) {
    bool all = true;
    for (auto& b : (*c)->Binds) all = all && b->Bound();
    if (all) return *c;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

struct Outcome {
  std::string text;  // "" for success
  Clock::duration took;
};

// The value of larkspur_smpp_submits_total{status="STATUS"}, or -1.
long Series(const metrics::Registry& registry, const std::string& status) {
  std::string text;
  registry.WriteText(&text);
  const std::string key =
      "larkspur_smpp_submits_total{status=\"" + status + "\"} ";
  size_t p = text.find(key);
  if (p == std::string::npos) return -1;
  return std::strtol(text.c_str() + p + key.size(), nullptr, 10);
}

// `sends` sends from `threads` threads at once, each to its own number.
std::vector<Outcome> Burst(SMPPClient& client, const config::Config& cfg,
                           int sends, int threads) {
  QuietStderr quiet;
  std::vector<Outcome> out(static_cast<size_t>(sends));
  std::atomic<int> next{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < sends; i = next++) {
        auto t0 = Clock::now();
        errors::Error err =
            client.SendSMS(cfg, "+1555" + std::to_string(i), "123456");
        out[static_cast<size_t>(i)] = {err.ok() ? "" : err.text(),
                                       Clock::now() - t0};
      }
    });
  }
  pool.clear();
  return out;
}

std::map<std::string, int> Count(const std::vector<Outcome>& xs) {
  std::map<std::string, int> m;
  for (const Outcome& x : xs) ++m[x.text.empty() ? "ok" : x.text];
  return m;
}

std::string Describe(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + ": " + std::to_string(v) + "; ";
  return s;
}

// The integer after "key=" in line, or -1.
long Value(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + key.size() + 2, nullptr, 10);
}

// Ends the simulator and returns the summary line of each session.
std::vector<std::string> Summaries(SimProcess& sim) {
  sim.Signal(SIGTERM);
  sim.WaitFor(10s);
  // Returns once standard output has ended: every line has been read.
  sim.WaitLine("no such line", 5s);
  std::vector<std::string> out;
  for (const auto& l : sim.Lines("session ")) {
    if (l.text.find(" ended: ") != std::string::npos) out.push_back(l.text);
  }
  return out;
}

// A burst of ten times max_rate: after the first second's worth, the
// submits reach the SMSC at max_rate, within a few per cent, over 5 s;
// none fails, since max_wait covers the whole burst.
TEST(Pacing, HoldsTheRateThroughABurst) {
  constexpr int kRate = 50;
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  config::Config cfg =
      TestConfig(sim->addr(), {.max_rate = kRate, .max_wait = 30000});
  auto client = Connect(cfg);
  ASSERT_TRUE(client);
  std::vector<Outcome> xs = Burst(*client, cfg, 10 * kRate, 100);
  EXPECT_EQ(Count(xs)["ok"], 10 * kRate) << Describe(Count(xs));
  // The simulator's lines may trail its answers a little.
  std::vector<simtest::Line> sms;
  for (int n = 0; n < 500 && sms.size() < 10 * kRate; ++n) {
    if (n > 0) std::this_thread::sleep_for(10ms);
    sms = sim->Lines("SMS ");
  }
  ASSERT_EQ(sms.size(), static_cast<size_t>(10 * kRate));
  // The bucket's first second's worth goes at once; from then on the rate
  // holds: measured over the 5 s from the second second's first arrival,
  // well clear of the burst's own tail.
  const double seconds =
      std::chrono::duration<double>(sms[7 * kRate].at - sms[2 * kRate].at)
          .count();
  const double rate = 5 * kRate / seconds;
  EXPECT_GE(rate, kRate * 0.95);
  EXPECT_LE(rate, kRate * 1.05);
  // The burst itself is at most one second's worth ahead of the rate.
  const double burst =
      std::chrono::duration<double>(sms[2 * kRate].at - sms[0].at).count();
  EXPECT_GE(burst, 1.0 * 0.95);
}

// The window is never exceeded: an SMSC that answers each submit 50 ms
// late and refuses more than 4 unanswered ones refuses none.
TEST(Pacing, WindowIsNeverExceeded) {
  auto sim = SimProcess::Start({"--submit-delay=50", "--window=4", "--quiet"});
  ASSERT_TRUE(sim);
  config::Config cfg =
      TestConfig(sim->addr(), {.window = 4, .max_wait = 30000});
  auto client = Connect(cfg);
  ASSERT_TRUE(client);
  std::vector<Outcome> xs = Burst(*client, cfg, 200, 40);
  EXPECT_EQ(Count(xs)["ok"], 200) << Describe(Count(xs));
  std::vector<std::string> sessions = Summaries(*sim);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Value(sessions[0], "queue_full"), 0) << sessions[0];
  EXPECT_EQ(Value(sessions[0], "max_unanswered"), 4) << sessions[0];
  EXPECT_EQ(Value(sessions[0], "texted"), 200) << sessions[0];
}

// Sends that find no place within max_wait fail with the queue text, after
// max_wait and before the SMSC's answer, are counted, and are not texted.
TEST(Pacing, SendsBeyondMaxWaitFailWithTheQueueText) {
  auto sim = SimProcess::Start({"--submit-delay=800"});
  ASSERT_TRUE(sim);
  metrics::Registry registry;
  config::Config cfg = TestConfig(sim->addr(), {.window = 1, .max_wait = 100});
  auto client = Connect(cfg, std::make_shared<SubmitMetrics>(registry));
  ASSERT_TRUE(client);
  std::vector<Outcome> xs = Burst(*client, cfg, 5, 5);
  EXPECT_EQ(Count(xs), (std::map<std::string, int>{
                           {"ok", 1}, {"smpp: send queue full", 4}}));
  for (const Outcome& x : xs) {
    if (x.text.empty()) continue;
    EXPECT_GE(x.took, 100ms);
    EXPECT_LT(x.took, 800ms);
  }
  EXPECT_EQ(Series(registry, "queue_full"), 4);
  EXPECT_TRUE(sim->WaitLine("SMS ", 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim->Lines("SMS ").size(), 1u);
}

// An SMSC that throttles at 50 a second: without pacing most of a burst is
// refused; with max_rate above the SMSC's rate, the halving after the first
// refusals brings the rate down and far fewer are lost.
TEST(Pacing, ThrottlingSmscLosesFarFewerWithPacing) {
  auto sim = SimProcess::Start({"--max-rate=50", "--quiet"});
  ASSERT_TRUE(sim);
  int unpaced = 0;
  {
    config::Config cfg = TestConfig(sim->addr(), {});
    auto client = Connect(cfg);
    ASSERT_TRUE(client);
    auto counts = Count(Burst(*client, cfg, 300, 100));
    unpaced = counts["throttling error"];
    EXPECT_GT(unpaced, 100) << Describe(counts);
  }
  metrics::Registry registry;
  config::Config cfg =
      TestConfig(sim->addr(), {.max_rate = 100, .max_wait = 30000});
  auto client = Connect(cfg, std::make_shared<SubmitMetrics>(registry));
  ASSERT_TRUE(client);
  auto counts = Count(Burst(*client, cfg, 300, 100));
  const int paced = counts["throttling error"];
  EXPECT_LT(paced * 3, unpaced) << Describe(counts);
  EXPECT_EQ(counts["ok"] + paced, 300) << Describe(counts);
  EXPECT_EQ(Series(registry, "0x00000058"), paced);
  EXPECT_LT(client->pacer->Rate(), 100);  // still below max_rate
}

// Two binds, each to an SMSC session capped at 30 a second, carry 60 a
// second between them; one bind at the same max_rate is throttled.
TEST(Pacing, TwoBindsCarryTwiceOneBindsCappedRate) {
  auto sim = SimProcess::Start({"--max-rate=30", "--quiet"});
  ASSERT_TRUE(sim);
  std::map<std::string, int> one;
  {
    config::Config cfg =
        TestConfig(sim->addr(), {.max_rate = 60, .max_wait = 30000});
    auto client = Connect(cfg);
    ASSERT_TRUE(client);
    one = Count(Burst(*client, cfg, 240, 60));
  }
  config::Config cfg =
      TestConfig(sim->addr(), {.binds = 2, .max_rate = 60, .max_wait = 30000});
  auto client = Connect(cfg);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Binds.size(), 2u);
  auto two = Count(Burst(*client, cfg, 240, 60));
  EXPECT_GE(two["ok"], 240 * 98 / 100) << Describe(two);
  EXPECT_GT(one["throttling error"], 5 * (240 - two["ok"])) << Describe(one);
  client.reset();
  // Each of the two binds' sessions took about half.
  std::vector<std::string> sessions = Summaries(*sim);
  ASSERT_EQ(sessions.size(), 3u);
  // Sessions are numbered in the order accepted: 1 was the single bind.
  for (const std::string& s : sessions) {
    const long id = std::strtol(s.c_str() + 8, nullptr, 10);
    if (id == 1) continue;
    EXPECT_GE(Value(s, "texted"), 240 * 4 / 10) << s;
    EXPECT_LE(Value(s, "throttled"), 240 * 2 / 100) << s;
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With two binds, losing one leaves sends to the other; the info log says
// where each bind is bound and when one is lost.
TEST(Binds, ALostBindLeavesTheOthersAndIsLogged) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/smpp-binds-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl, old = fs::current_path();
  fs::current_path(dir);
  std::atomic<int> submits{0};
  simtest::FakeSMSC fake([&](simtest::FakeConn& c, int index) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    // The second connection (bind 2) is lost after its bind, and its
    // re-binds are refused; the first serves every submit.
    c.AnswerBind(*bind, index >= 2 ? 0x0E : 0);
    if (index != 0) return;
    while (true) {
      errors::Result<PDU> p = c.Read(10s);
      if (!p.ok()) return;
      if (p->command_id() != kSubmitSM) continue;
      ++submits;
      c.Write(PDU::NewResponse(kSubmitSMResp, p->sequence_number()));
    }
  });
  ASSERT_TRUE(fake.ok());
  config::Config cfg = TestConfig(fake.addr(), {.binds = 2});
  cfg.Env = "development";
  ClientOptions o;
  o.session.retry_unit = 100ms;
  errors::Result<std::shared_ptr<SMPPClient>> client =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  ASSERT_TRUE(client.ok());
  const fs::path info = dir / "logs" / "Info.log";
  for (int n = 0;
       n < 500 && ReadFile(info).find("SMPP bind 2 lost") == std::string::npos;
       ++n) {
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, int> counts = Count(Burst(**client, cfg, 20, 1));
  EXPECT_EQ(counts, (std::map<std::string, int>{{"ok", 20}}));
  EXPECT_EQ(submits.load(), 20);
  std::string log = ReadFile(info);
  fs::current_path(old);
  fs::remove_all(dir);
  for (const std::string& want :
       {"msg=\"SMPP bind 1 bound to " + fake.addr() + "\"",
        "msg=\"SMPP bind 2 bound to " + fake.addr() + "\"",
        std::string("msg=\"SMPP bind 2 lost: EOF\"")}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

// Counts the lines of the info log that contain `needle`.
int CountIn(const std::filesystem::path& log, const std::string& needle) {
  const std::string text = ReadFile(log);
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos;
       p = text.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

// Waits up to `limit` for pred.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The first SMSC is down at start-up: both binds go to the fallback. Once
// it is up, both move back to it; once it is killed, both go to the
// fallback again. Sends succeed in each phase, through the SMSC the binds
// are on, and the info log says where each bind is.
TEST(Fallback, BindsFollowTheFirstSmscDownAndBackUp) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/smpp-fallback-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl, old = fs::current_path();
  fs::current_path(dir);
  const fs::path info = dir / "logs" / "Info.log";

  std::string first_addr;
  {
    simtest::FakeSMSC closed([](simtest::FakeConn&, int) {});
    first_addr = closed.addr();  // refuses connections from here on
  }
  const std::string port = first_addr.substr(first_addr.rfind(':') + 1);
  auto second = SimProcess::Start({});
  ASSERT_TRUE(second);
  config::Config cfg = TestConfig(first_addr, {.binds = 2});
  cfg.Env = "development";
  cfg.SMPP.FallbackAddr = second->addr();
  ClientOptions o;
  o.startup_pause = 200ms;
  o.session.retry_unit = 100ms;
  o.session.bind_timeout = 1s;
  errors::Result<std::shared_ptr<SMPPClient>> got =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  ASSERT_TRUE(got.ok());
  std::shared_ptr<SMPPClient> client = *got;
  auto both_bound = [&] {
    return client->Binds[0]->Bound() && client->Binds[1]->Bound();
  };
  auto sends_reach = [&](SimProcess& sim, int n) {
    const size_t before = sim.Lines("SMS ").size();
    auto counts = Count(Burst(*client, cfg, n, 2));
    EXPECT_EQ(counts["ok"], n) << Describe(counts);
    EXPECT_TRUE(
        Eventually([&] { return sim.Lines("SMS ").size() >= before + n; }, 5s));
  };
  const std::string on_second = " bound to " + second->addr() + " (fallback)";
  const std::string on_first = " bound to " + first_addr + "\"";

  // 1. Start-up on the fallback.
  ASSERT_TRUE(Eventually(both_bound, 10s));
  sends_reach(*second, 10);
  EXPECT_EQ(CountIn(info, "SMPP bind 1" + on_second), 1);
  EXPECT_EQ(CountIn(info, "SMPP bind 2" + on_second), 1);
  EXPECT_EQ(CountIn(info, "Trying the fallback SMSC " + second->addr()), 1);

  // 2. The first SMSC comes up: both binds move back to it.
  auto first = SimProcess::Start({"--port=" + port});
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually(
      [&] {
        return CountIn(info, "SMPP bind 1" + on_first) == 1 &&
               CountIn(info, "SMPP bind 2" + on_first) == 1 && both_bound();
      },
      15s))
      << ReadFile(info);
  sends_reach(*first, 10);

  // 3. The first SMSC is killed: both binds go to the fallback again.
  first->Signal(SIGKILL);
  first->WaitFor(5s);
  ASSERT_TRUE(Eventually(
      [&] {
        return CountIn(info, "SMPP bind 1" + on_second) == 2 &&
               CountIn(info, "SMPP bind 2" + on_second) == 2 && both_bound();
      },
      15s))
      << ReadFile(info);
  sends_reach(*second, 10);
  EXPECT_TRUE(second->Lines("unbound ").empty());

  client.reset();
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace smpp
