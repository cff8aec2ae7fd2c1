// Fault drills: the real service under load from client threads while its
// peers fail (Redis killed or stalled, the SMSC dropping the session or never
// answering) or its clients misbehave (thousands of idle connections, huge
// and endless bodies, pipelining without reading). Each drill checks that
// every request still gets an answer, that every code acknowledged with 200
// can be checked afterwards with the code the SMSC received, and that the
// service recovers by itself; the figures go to standard output.
//
// In a ThreadSanitizer build the service is a TSan binary too: a race report
// ends it with status 66 (see kRaceReportsAreFatal), which fails the drill.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/e2e/drill_clients.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/serving_model.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Children inherit the environment: in a ThreadSanitizer build, the service
// and the simulator stop at their first race report with status 66. This
// runs before main, while the test is still single-threaded, and does not
// change this binary's own options (read earlier, at its start).
const bool kRaceReportsAreFatal = [] {
  const char* old = std::getenv("TSAN_OPTIONS");
  std::string options = old ? old : "";
  if (!options.empty()) options += ":";
  options += "halt_on_error=1:exitcode=66";
  return ::setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();

// Resident memory that a drill may add over its baseline: a few MB in a
// plain build; ASan keeps freed memory in quarantine and TSan keeps shadow
// memory, so their bounds are wider.
long RssAllowanceKb() { return kSanitized ? 300 * 1024 : 16 * 1024; }

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Figures for the reliability notes, on standard output.
void Note(const char* fmt, auto... args) {
  std::printf("[drill] ");
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

int ProcessorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::vector<Exchange> Sends(const std::vector<Exchange>& xs) {
  std::vector<Exchange> out;
  for (const Exchange& x : xs) {
    if (x.send) out.push_back(x);
  }
  return out;
}

std::vector<Exchange> StartedAfter(std::vector<Exchange> xs,
                                   Clock::time_point t) {
  std::erase_if(xs, [&](const Exchange& x) { return x.start < t; });
  return xs;
}

std::string Joined(const std::vector<std::string>& lines, size_t last = 40) {
  std::string s;
  size_t from = lines.size() > last ? lines.size() - last : 0;
  for (size_t i = from; i < lines.size(); ++i) s += lines[i] + "\n";
  return s;
}

class DrillTest : public ::testing::Test {
 protected:
  // Starts Redis (persistence off unless redis_args turn it on), the
  // simulator and the service, and waits until the service serves.
  void Up(std::vector<std::string> redis_args = {},
          std::vector<std::string> smsc_flags = {}, bool pipeline = false) {
    redis_ = std::make_unique<RedisServer>(std::move(redis_args));
    ASSERT_TRUE(redis_->Start().ok());
    smsc_ = std::make_unique<Smsc>(std::move(smsc_flags));
    ASSERT_GT(smsc_->port(), 0);
    ServiceSettings s;
    s.redis_address = redis_->address();
    s.smsc_address = smsc_->address();
    if (pipeline) s.database_extra = "  pipeline: true\n";
    svc_ = std::make_unique<Service>(s);
    svc_->Start();
    ASSERT_TRUE(svc_->WaitServing()) << Joined(svc_->process().StderrLines());
  }

  void TearDown() override {
    if (!svc_) return;
    if (auto status = svc_->process().Wait(0ms); status && !expect_exit_) {
      ADD_FAILURE() << "the service ended: "
                    << testsupport::DescribeStatus(*status) << "\n"
                    << Joined(svc_->process().StderrLines());
    }
    for (testsupport::Process* p : {&svc_->process(), &smsc_->process()}) {
      for (const std::string& line : p->StderrLines()) {
        if (line.find("WARNING: ThreadSanitizer") != std::string::npos) {
          ADD_FAILURE() << "race report:\n" << Joined(p->StderrLines(), 200);
          break;
        }
      }
    }
  }

  int port() const { return svc_->port(); }

  // Every code acknowledged with 200 checks out with the code that the SMSC
  // received.
  void ExpectNoAckedCodeLost(const std::vector<Exchange>& xs) {
    std::vector<std::string> acked = AckedPhones(xs);
    std::vector<Exchange> lost =
        CheckAcked(port(), acked, SubmittedCodes(*smsc_));
    EXPECT_TRUE(lost.empty())
        << lost.size() << " of " << acked.size()
        << " acknowledged codes do not check out; the first: "
        << lost.front().phone << " -> " << lost.front().Outcome();
    Note("%zu acknowledged codes checked, %zu lost", acked.size(), lost.size());
  }

  // The thread count and memory once the thread count has held still for
  // 150 ms (connection threads of earlier clients take a moment to end).
  ProcStats SteadyStats() {
    ProcStats last = Stats();
    int same = 0;
    for (int i = 0; i < 100 && same < 3; ++i) {
      std::this_thread::sleep_for(50ms);
      ProcStats now = Stats();
      same = now.threads == last.threads ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  ProcStats Stats() {
    auto s = svc_->Stats();
    EXPECT_TRUE(s) << "the service is gone";
    return s.value_or(ProcStats{});
  }

  // The Redis drills, with and without database.pipeline.
  void RedisKilledAndRestarted(bool pipeline);
  void RedisStalledAndResumed(bool pipeline);

  bool expect_exit_ = false;  // the drill ends the service itself
  // Declared in this order so that the service stops first.
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<Smsc> smsc_;
  std::unique_ptr<Service> svc_;
};

// Waits up to `limit` for a load's first 200 to a send that started at or
// after t; returns when its reply arrived.
std::optional<Clock::time_point> FirstSuccessAfter(Load& load,
                                                   Clock::time_point t,
                                                   Clock::duration limit) {
  Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::optional<Clock::time_point> first;
    for (const Exchange& x : StartedAfter(load.Exchanges(), t)) {
      if (x.send && x.status == 200 && (!first || x.start + x.took < *first)) {
        first = x.start + x.took;
      }
    }
    if (first) return first;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Redis is killed with SIGKILL under load and started again on the same
// port. With every write fsynced before Redis answers, a code acknowledged
// with 200 survives the restart.
void DrillTest::RedisKilledAndRestarted(bool pipeline) {
  const char* mode = pipeline ? "redis kill, pipelined" : "redis kill";
  Up({"--appendonly", "yes", "--appendfsync", "always"}, {}, pipeline);
  Load load(port(), {.clients = 8, .duration = 40s, .tag = "11"});
  std::this_thread::sleep_for(1s);
  Clock::time_point killed = Clock::now();
  ASSERT_EQ(::kill(redis_->pid(), SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  redis_->Stop();  // reaps it
  ASSERT_TRUE(redis_->Start().ok());
  Clock::time_point restarted = Clock::now();
  auto recovered = FirstSuccessAfter(load, restarted, 20s);
  std::this_thread::sleep_for(1s);
  load.Stop();
  std::vector<Exchange> xs = load.Exchanges();

  ASSERT_TRUE(recovered) << "no send succeeded within 20 s of the restart: "
                         << Describe(
                                CountOutcomes(StartedAfter(xs, restarted)));
  std::vector<Exchange> before, outage, after;
  for (const Exchange& x : xs) {
    if (x.start + x.took < killed) {
      before.push_back(x);
    } else if (x.start > *recovered) {
      after.push_back(x);
    } else {
      outage.push_back(x);
    }
  }
  auto counts = CountOutcomes(xs);
  EXPECT_EQ(counts.count("no reply"), 0u) << Describe(counts);
  for (const Exchange& x : xs) {
    EXPECT_TRUE(x.status == 200 || x.status == 500) << x.Outcome();
  }
  EXPECT_EQ(
      CountOutcomes(before),
      (std::map<std::string, int>{{"200", static_cast<int>(before.size())}}));
  EXPECT_EQ(
      CountOutcomes(after),
      (std::map<std::string, int>{{"200", static_cast<int>(after.size())}}))
      << "failures after the first success";
  EXPECT_LT(*recovered - restarted, 10s);
  Note("%s: %zu sends before (p50 %.2f ms, p99 %.2f ms)", mode, before.size(),
       QuantileMs(before, 0.5), QuantileMs(before, 0.99));
  Note("%s: outage of %.2f s (kill to first 200), during it: %s", mode,
       Seconds(*recovered - killed), Describe(CountOutcomes(outage)).c_str());
  Note("%s: first 200 %.3f s after the restart; %zu sends after it: %s", mode,
       Seconds(*recovered - restarted), after.size(),
       Describe(CountOutcomes(after)).c_str());
  ExpectNoAckedCodeLost(xs);
}

TEST_F(DrillTest, RedisKilledAndRestartedUnderLoad) {
  RedisKilledAndRestarted(false);
}

TEST_F(DrillTest, RedisKilledAndRestartedUnderLoadPipelined) {
  RedisKilledAndRestarted(true);
}

// Redis stops answering (SIGSTOP) while keeping its connections: commands
// fail with a read time-out after 3 s, and requests beyond the pool wait 4 s
// for a connection and fail with the pool time-out. Pipelined, there is no
// pool to wait for: every command is written at once and fails at the read
// deadline of the oldest one on its connection, within its own 3 s. After
// SIGCONT the next request succeeds.
void DrillTest::RedisStalledAndResumed(bool pipeline) {
  const char* mode = pipeline ? "redis stall, pipelined" : "redis stall";
  Up({}, {}, pipeline);
  std::vector<Exchange> xs;
  {
    HttpClient http(port());
    for (int i = 0; i < 20; ++i) {
      xs.push_back(http.Send("+1200000" + std::to_string(1000 + i)));
      ASSERT_EQ(xs.back().status, 200) << xs.back().Outcome();
    }
  }
  // Two pool's worth of sends and some more, and a few checks: the first
  // wave holds every connection until its read time-out, the second takes
  // the connections freed then, the rest see the pool time-out.
  const int pool = 10 * ProcessorsAvailable();
  std::vector<Request> burst;
  for (int i = 0; i < 2 * pool + 30; ++i) {
    std::string phone = "+1210" + std::to_string(100000 + i);
    burst.push_back({"/sendOTP", SendBody(phone), phone});
  }
  for (int i = 0; i < 10; ++i) {
    burst.push_back({"/validateOTP", ValidateBody("+12000001000", "123456"),
                     "+12000001000"});
  }
  // The service serves each connection on a thread of its own, made as it
  // accepts it; under a sanitizer on a loaded machine that can take seconds
  // for the whole burst. Requests written meanwhile would reach the pool
  // spread over that time, and the second wave might never outlast a slot
  // wait. So every connection is opened first, and the requests are written
  // together once the service has a thread for each (on event loops: has
  // accepted each; or after 30 s).
  const int threads_before = ConnectionsHeld(SteadyStats());
  const int threads_wanted = threads_before + static_cast<int>(burst.size());
  int threads_seen = 0;
  Clock::time_point paused;
  auto all_accepted = [&] {
    Clock::time_point end = Clock::now() + 30s;
    for (;;) {
      threads_seen = ConnectionsHeld(Stats());
      if (threads_seen >= threads_wanted || Clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    redis_->Pause();
    paused = Clock::now();
  };
  std::vector<Exchange> stalled = Burst(port(), burst, 40s, all_accepted);
  redis_->Resume();
  EXPECT_GE(threads_seen, threads_wanted)
      << "the service did not take every connection of the burst in 30 s";
  Clock::time_point resumed = Clock::now();

  const std::string read_timeout =
      "read tcp 127.0.0.1:*->127.0.0.1:*: i/o timeout";
  const std::string dial_timeout = "dial tcp 127.0.0.1:*: i/o timeout";
  const std::string pool_timeout = "redis: connection pool timeout";
  std::map<std::string, std::vector<Exchange>> by_message;
  for (const Exchange& x : stalled) {
    ASSERT_EQ(x.status, x.send ? 500 : 400) << x.Outcome();
    std::string what = x.Outcome().substr(4);
    EXPECT_TRUE(what == read_timeout || what == pool_timeout ||
                what == dial_timeout)
        << what;
    by_message[what].push_back(x);
  }
  EXPECT_FALSE(by_message[read_timeout].empty());
  if (pipeline) {
    // Nothing waits for a connection: a stalled server still accepts them.
    // Every request was written just after the pause, and is answered
    // within its command's 3 s (plus the service's own time, which the
    // sanitizers stretch too much to bound).
    for (const Exchange& x : stalled) {
      EXPECT_EQ(x.Outcome().substr(4), read_timeout);
      EXPECT_GE(x.start + x.took - paused, 2900ms) << x.Outcome();
      if (!kSanitized) {
        EXPECT_LT(x.start + x.took - paused, 4500ms) << x.Outcome();
      }
    }
  } else {
    EXPECT_FALSE(by_message[pool_timeout].empty());
    for (const Exchange& x : by_message[read_timeout]) EXPECT_GE(x.ms(), 2900);
  }
  for (const Exchange& x : by_message[pool_timeout]) EXPECT_GE(x.ms(), 3900);
  for (const auto& [what, list] : by_message) {
    if (list.empty()) continue;
    Note("%s: %zu x \"%s\" after %.0f..%.0f ms (p50 %.0f ms)", mode,
         list.size(), what.c_str(), QuantileMs(list, 0), QuantileMs(list, 1),
         QuantileMs(list, 0.5));
  }

  HttpClient http(port());
  Exchange first = http.Send("+12200000000");
  EXPECT_EQ(first.status, 200) << first.Outcome();
  xs.push_back(first);
  Note(
      "%s: first send after SIGCONT answered %d in %.2f ms "
      "(%.2f ms after SIGCONT)",
      mode, first.status, first.ms(), Seconds(Clock::now() - resumed) * 1000);
  Load load(port(), {.clients = 8, .duration = 1500ms, .tag = "23"});
  load.Join();
  std::vector<Exchange> after = load.Exchanges();
  EXPECT_EQ(
      CountOutcomes(after),
      (std::map<std::string, int>{{"200", static_cast<int>(after.size())}}));
  Note("%s: %zu sends in the 1.5 s after: %s (p50 %.2f ms)", mode, after.size(),
       Describe(CountOutcomes(after)).c_str(), QuantileMs(after, 0.5));
  xs.insert(xs.end(), after.begin(), after.end());
  ExpectNoAckedCodeLost(xs);
}

TEST_F(DrillTest, RedisStalledAndResumed) { RedisStalledAndResumed(false); }

TEST_F(DrillTest, RedisStalledAndResumedPipelined) {
  RedisStalledAndResumed(true);
}

// An outage: failed sends between two successful ones.
struct Outage {
  Clock::time_point first_failure, recovered;
  std::vector<Exchange> failures;
};

std::vector<Outage> Outages(std::vector<Exchange> sends) {
  std::sort(sends.begin(), sends.end(),
            [](const Exchange& a, const Exchange& b) {
              return a.start + a.took < b.start + b.took;
            });
  std::vector<Outage> out;
  std::optional<Outage> open;
  // When the success that ended the last outage started.
  std::optional<Clock::time_point> recovery_start;
  for (const Exchange& x : sends) {
    Clock::time_point done = x.start + x.took;
    if (x.status != 200) {
      if (!open && recovery_start && x.start < *recovery_start) {
        // Refused before the recovery, but answered after it (a loaded
        // machine reorders replies): part of the outage that just ended.
        out.back().failures.push_back(x);
        continue;
      }
      if (!open) open = Outage{done, {}, {}};
      open->failures.push_back(x);
    } else if (open && x.start > open->first_failure) {
      // A success that started before the first failure may have been
      // answered just before the link went down.
      open->recovered = done;
      recovery_start = x.start;
      out.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open) out.push_back(std::move(*open));  // recovered stays unset
  return out;
}

// The SMSC closes the session after every 400th submit_sm, and answers
// each bind at once or, as a busy one does, 300 ms late: sends fail with
// "not connected" until the session has re-bound, 2 s after the drop (plus
// the bind's answer), and then succeed again. Nothing but the bind reaches
// the SMSC before it has been answered, so every re-bind succeeds at its
// first attempt.
class SmscDropDrill : public DrillTest,
                      public testing::WithParamInterface<int> {};

TEST_P(SmscDropDrill, SmscConnectionDroppedUnderLoad) {
  const int bind_delay_ms = GetParam();
  Up({}, {"--drop-after=400", "--bind-delay=" + std::to_string(bind_delay_ms)});
  Load load(port(),
            {.clients = 8, .duration = 5s, .failure_pause = 5ms, .tag = "30"});
  load.Join();
  std::vector<Exchange> xs = load.Exchanges();
  auto counts = CountOutcomes(xs);
  EXPECT_EQ(counts.count("no reply"), 0u) << Describe(counts);
  std::vector<Outage> outages = Outages(Sends(xs));
  ASSERT_FALSE(outages.empty()) << Describe(counts);
  // A failed first attempt would add the next wait, 7 s.
  const double longest = 2.0 + bind_delay_ms / 1000.0 + 2.5;
  for (const Outage& o : outages) {
    if (o.recovered == Clock::time_point{}) continue;  // cut off by the end
    double s = Seconds(o.recovered - o.first_failure);
    EXPECT_GE(s, 1.5);
    EXPECT_LE(s, longest);
    auto c = CountOutcomes(o.failures);
    EXPECT_GT(c["500 not connected"], 0) << Describe(c);
    Note("smsc drop (bind answered after %d ms): outage of %.2f s: %s",
         bind_delay_ms, s, Describe(c).c_str());
  }
  EXPECT_NE(outages.front().recovered, Clock::time_point{})
      << "no send succeeded after the first drop";
  for (const auto& [what, n] : counts) {
    EXPECT_TRUE(what == "200" || what.rfind("500 ", 0) == 0) << what;
  }
  for (const std::string& line : smsc_->process().StdoutLines()) {
    EXPECT_NE(line.rfind("unbound ", 0), 0u) << line;
  }
  Note("smsc drop (bind answered after %d ms): %zu sends in 5 s: %s",
       bind_delay_ms, xs.size(), Describe(counts).c_str());
  ExpectNoAckedCodeLost(xs);
}

INSTANTIATE_TEST_SUITE_P(BindDelay, SmscDropDrill, testing::Values(0, 300),
                         [](const testing::TestParamInfo<int>& p) {
                           return "BindAnsweredAfter" +
                                  std::to_string(p.param) + "ms";
                         });

// An SMSC that never answers a submit_sm: each send is answered 500 after
// about 1 s, and once the clients are gone the service has as many threads
// as before and no more memory than after a first such round.
TEST_F(DrillTest, SilentSmscTimesOutEachSendAndLeavesNothingBehind) {
  Up({}, {"--submit=silent"});
  ProcStats idle = SteadyStats();
  auto round = [&](int sends_each, const std::string& tag) {
    Load load(port(), {.clients = 32,
                       .duration = 60s,
                       .max_per_client = sends_each,
                       .failure_pause = 0ms,
                       .tag = tag});
    load.Join();
    return load.Exchanges();
  };
  std::vector<Exchange> first = round(1, "40");
  ProcStats warm = SettleThreads(*svc_, idle.threads, 10s);
  std::vector<Exchange> xs = round(3, "41");
  ProcStats after = SettleThreads(*svc_, idle.threads, 10s);

  xs.insert(xs.end(), first.begin(), first.end());
  EXPECT_EQ(CountOutcomes(xs),
            (std::map<std::string, int>{
                {"500 timeout waiting for response", 32 * 4}}));
  for (const Exchange& x : xs) {
    EXPECT_GE(x.ms(), 990);
    EXPECT_LE(x.ms(), 5000);
  }
  EXPECT_EQ(CountOutcomes(xs).size(), 1u);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_LE(after.rss_kb, warm.rss_kb + (kSanitized ? 32 : 4) * 1024);
  Note("silent smsc: %zu sends, each 500 after %.0f..%.0f ms (p50 %.0f ms)",
       xs.size(), QuantileMs(xs, 0), QuantileMs(xs, 1), QuantileMs(xs, 0.5));
  Note(
      "silent smsc: threads %d idle, %d after; RSS %ld kB idle, %ld kB "
      "after the first round, %ld kB after three more",
      idle.threads, after.threads, idle.rss_kb, warm.rss_kb, after.rss_kb);
}

// 10 000 connections are opened and left silent; each holds a thread of the
// service. Normal traffic is still served, and the threads go once the
// connections close.
TEST_F(DrillTest, TenThousandIdleConnectionsWhileServing) {
  // ThreadSanitizer keeps about 1 MB of its own per thread (3000 threads:
  // some 3 GB), so its build holds fewer.
  const int idle_count = kThreadSanitizer ? 3000 : 10000;
  // The service inherits this limit: each connection is a descriptor on
  // both sides.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = static_cast<rlim_t>(idle_count) + 1000;
  if (lim.rlim_max < need) {
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max << " < "
                 << need;
  }
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(lim.rlim_max, rlim_t{65536});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Up();
  ProcStats idle = SteadyStats();
  LoadOptions traffic{
      .clients = 4, .duration = 1500ms, .check_mismatch = true, .tag = "50"};
  Load quiet(port(), traffic);
  quiet.Join();
  std::vector<Exchange> without = quiet.Exchanges();
  ProcStats base = SettleThreads(*svc_, idle.threads, 5s);

  std::vector<Exchange> with;
  ProcStats held_stats;
  {
    Clock::time_point t0 = Clock::now();
    HeldConnections held(port(), idle_count);
    ASSERT_EQ(held.size(), static_cast<size_t>(idle_count))
        << "connect failed: " << std::strerror(held.first_error());
    Clock::time_point opened = Clock::now();
    // Wait until the service has accepted them all. On event loops they
    // are counted in descriptors, and the service may close a few others
    // meanwhile (the quiet load's connections, an idle Redis connection).
    const int slack = testsupport::ServingThreads() > 0 ? 16 : 0;
    const int wanted = ConnectionsHeld(base) + idle_count - slack;
    Clock::time_point end = Clock::now() + 30s;
    while (ConnectionsHeld(Stats()) < wanted && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    held_stats = Stats();
    ASSERT_GE(ConnectionsHeld(held_stats), wanted);
    // On event loops the connections wait without threads.
    if (testsupport::ServingThreads() > 0) {
      EXPECT_LE(held_stats.threads, base.threads);
    }
    Note(
        "idle connections: %d opened in %.2f s, accepted after %.2f s; "
        "threads %d -> %d, RSS %ld kB -> %ld kB (%.1f kB each)",
        idle_count, Seconds(opened - t0), Seconds(Clock::now() - t0),
        base.threads, held_stats.threads, base.rss_kb, held_stats.rss_kb,
        static_cast<double>(held_stats.rss_kb - base.rss_kb) / idle_count);
    traffic.tag = "51";
    Load busy(port(), traffic);
    busy.Join();
    with = busy.Exchanges();
  }
  for (const auto* xs : {&without, &with}) {
    auto counts = CountOutcomes(*xs);
    EXPECT_EQ(counts.size(), 2u) << Describe(counts);
    EXPECT_EQ(counts["200"], counts["400 OTP does not match"])
        << Describe(counts);
  }
  ProcStats after = SettleThreads(*svc_, base.threads, 30s);
  EXPECT_EQ(after.threads, base.threads);
  Note(
      "idle connections: without them %zu requests in 1.5 s, p50 %.2f ms, "
      "p99 %.2f ms; with them %zu, p50 %.2f ms, p99 %.2f ms",
      without.size(), QuantileMs(without, 0.5), QuantileMs(without, 0.99),
      with.size(), QuantileMs(with, 0.5), QuantileMs(with, 0.99));
  Note("idle connections: after closing them threads %d, RSS %ld kB",
       after.threads, after.rss_kb);
  with.insert(with.end(), without.begin(), without.end());
  ExpectNoAckedCodeLost(with);
}

std::string Head(const std::string& framing) {
  return "POST /sendOTP HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
}

// Huge and endless request bodies, streamed while other clients send codes:
// the service reads them with bounded memory, stops at the first JSON
// value's size limit, and keeps serving everyone else.
TEST_F(DrillTest, HugeAndEndlessBodiesWithBoundedMemory) {
  Up();
  const uint64_t kHundredMB = 100'000'000;
  const std::string kPhone = "+16000000001";
  const std::string kValue = "{\"phone_number\":\"";
  const std::string kDigits(4096, '5');
  const std::string kSpaces(4096, ' ');
  struct Case {
    const char* name;
    std::string head;  // through the blank line, and any body bytes to lead
    std::string filler;
    uint64_t filler_bytes;
    std::string tail;
    int status;  // expected; 0: none while streaming
    bool closed;
  };
  const Case cases[] = {
      // White space before the first value is skipped as it streams by:
      // all 100 MB are read and the send goes through.
      {"100 MB of white space, then a send",
       Head("Content-Length: 100000000\r\n"), " ",
       kHundredMB - SendBody(kPhone).size(), SendBody(kPhone), 200, false},
      // One string value of 100 MB: refused once it passes the 1 MiB limit
      // of a value, and the connection is closed with most of it unread.
      {"a 100 MB string", Head("Content-Length: 100000000\r\n") + kValue, "5",
       kHundredMB - kValue.size() - 2, "\"}", 400, true},
      {"endless chunked white space", Head("Transfer-Encoding: chunked\r\n"),
       "1000\r\n" + kSpaces + "\r\n", UINT64_MAX, "", 0, false},
      {"an endless chunked string",
       Head("Transfer-Encoding: chunked\r\n") + "11\r\n" + kValue + "\r\n",
       "1000\r\n" + kDigits + "\r\n", UINT64_MAX, "", 400, true},
  };

  Load load(
      port(),
      {.clients = 2, .duration = 120s, .check_mismatch = true, .tag = "60"});
  std::this_thread::sleep_for(300ms);
  ProcStats base = Stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakSampler peak(svc_->process().pid());
    Clock::time_point t0 = Clock::now();
    StreamResult r = StreamRequest(port(), c.head, c.filler, c.filler_bytes,
                                   c.tail, c.status == 0 ? 3s : 60s);
    std::this_thread::sleep_for(100ms);
    std::vector<Exchange> during = StartedAfter(load.Exchanges(), t0);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.server_closed, c.closed);
    if (c.status == 400) {
      EXPECT_EQ(r.body,
                "{\"status\":400,\"message\":\"Invalid request payload\"}\n");
    }
    if (c.status == 200) {
      EXPECT_EQ(r.bytes_sent, kHundredMB);
      EXPECT_EQ(SubmittedCodes(*smsc_).count(kPhone), 1u);
    }
    auto counts = CountOutcomes(during);
    EXPECT_GT(counts["200"], 0) << Describe(counts);
    EXPECT_EQ(counts.size(), 2u) << Describe(counts);
    long grew = peak.peak_rss_kb() - base.rss_kb;
    EXPECT_LT(grew, RssAllowanceKb());
    Note(
        "body drill \"%s\": %.1f MB sent in %.2f s, reply %d%s; RSS peak "
        "%+ld kB over %ld kB; meanwhile %zu requests, p50 %.2f ms, p99 "
        "%.2f ms",
        c.name, static_cast<double>(r.bytes_sent) / 1e6, Seconds(r.took),
        r.status, r.server_closed ? ", closed by the service" : "", grew,
        base.rss_kb, during.size(), QuantileMs(during, 0.5),
        QuantileMs(during, 0.99));
  }
  load.Stop();
  ExpectNoAckedCodeLost(load.Exchanges());
}

// A client that pipelines requests and never reads the replies: the service
// answers until the socket buffers are full, then its thread for that
// connection waits in write; everyone else is served, memory stays bounded,
// and the thread goes when the client does.
TEST_F(DrillTest, ClientThatNeverReadsItsReplies) {
  Up();
  Load warm(
      port(),
      {.clients = 4, .duration = 500ms, .check_mismatch = true, .tag = "70"});
  warm.Join();
  ProcStats base = SteadyStats();
  std::vector<Exchange> xs;
  {
    PeakSampler peak(svc_->process().pid());
    Clock::time_point t0 = Clock::now();
    SlowReader slow(
        port(),
        PostRequest("/validateOTP", ValidateBody("+17000000000", "123456")),
        1'000'000, 1s);
    ASSERT_TRUE(slow.connected());
    Clock::time_point stalled = Clock::now();
    Load load(port(), {.clients = 4,
                       .duration = 1500ms,
                       .check_mismatch = true,
                       .tag = "71"});
    load.Join();
    xs = load.Exchanges();
    auto counts = CountOutcomes(xs);
    EXPECT_EQ(counts.size(), 2u) << Describe(counts);
    EXPECT_EQ(counts["200"], counts["400 OTP does not match"])
        << Describe(counts);
    long grew = peak.peak_rss_kb() - base.rss_kb;
    EXPECT_LT(grew, RssAllowanceKb());
    Note(
        "slow reader: %d requests (%.1f MB) pipelined before the service "
        "stopped reading, after %.2f s; RSS peak %+ld kB over %ld kB; "
        "meanwhile %zu requests, p50 %.2f ms, p99 %.2f ms",
        slow.requests_written(),
        slow.requests_written() *
            static_cast<double>(
                PostRequest("/validateOTP",
                            ValidateBody("+17000000000", "123456"))
                    .size()) /
            1e6,
        Seconds(stalled - t0), grew, base.rss_kb, xs.size(),
        QuantileMs(xs, 0.5), QuantileMs(xs, 0.99));
  }
  ProcStats after = SettleThreads(*svc_, base.threads, 10s);
  EXPECT_EQ(after.threads, base.threads);
  Note("slow reader: after it left threads %d (before %d), RSS %ld kB",
       after.threads, base.threads, after.rss_kb);
  ExpectNoAckedCodeLost(xs);
}

// SIGTERM after a load: the service logs, closes the store and exits 0. In
// a ThreadSanitizer build this also shows that no background thread is left
// finished but never joined when the process ends.
TEST_F(DrillTest, SigtermAfterLoadExitsCleanly) {
  Up();
  Load load(port(), {.clients = 4, .duration = 1s, .tag = "80"});
  load.Join();
  expect_exit_ = true;
  svc_->process().Signal(SIGTERM);
  auto status = svc_->process().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testsupport::DescribeStatus(*status) << "\n"
      << Joined(svc_->process().StderrLines());
  EXPECT_NE(svc_->Log("Info.log")
                .find("msg=\"Shutting down the server gracefully...\""),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
