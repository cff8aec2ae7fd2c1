// A burst of sends through SendSMS against the SMSC simulator capped at
// RATE submit_sm a second per session (--max-rate), with the pacing keys
// absent, with max_rate = RATE, and with two binds at twice the rate. Prints
// for each run how many sends failed, with which text, how long the burst
// took, and the latency distribution of the sends.
//
// SendSMS writes one process-log line per call; standard error goes to
// /dev/null while measuring.
//
// Usage: smpp_pacing_bench [--sends=N] [--rate=N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/smpp.h"
#include "tests/internal/infrastructure/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::map<std::string, long> outcomes;
  std::vector<double> latency_ms;  // sorted
  double seconds = 0;
};

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

Run Burst(const std::string& addr, int sends, int64_t binds, int64_t rate,
          int64_t max_wait_ms) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = addr;
  cfg.SMPP.User = "bench";
  cfg.SMPP.Src_Phone_Number = "12345";
  cfg.SMPP.Binds = binds;
  cfg.SMPP.MaxRate = rate;
  cfg.SMPP.MaxWait = max_wait_ms;
  Run run;
  auto client = smpp::NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env));
  if (!client.ok()) return run;
  for (int n = 0; n < 500; ++n) {
    bool all = true;
    for (auto& b : (*client)->Binds) all = all && b->Bound();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> texts(static_cast<size_t>(sends));
  std::vector<double> lat(static_cast<size_t>(sends));
  std::atomic<int> next{0};
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < std::min(sends, 200); ++t) {
      pool.emplace_back([&] {
        for (int i = next++; i < sends; i = next++) {
          auto s = Clock::now();
          errors::Error err =
              (*client)->SendSMS(cfg, "+1555" + std::to_string(i), "123456");
          lat[static_cast<size_t>(i)] =
              std::chrono::duration<double, std::milli>(Clock::now() - s)
                  .count();
          texts[static_cast<size_t>(i)] = err.ok() ? "ok" : err.text();
        }
      });
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  for (const std::string& t : texts) ++run.outcomes[t];
  std::sort(lat.begin(), lat.end());
  run.latency_ms = std::move(lat);
  return run;
}

void Print(const char* name, const Run& r, int sends) {
  long failed = sends - (r.outcomes.count("ok") ? r.outcomes.at("ok") : 0);
  std::printf(
      "%-34s %6ld of %d failed in %6.1f s; latency ms p50 %7.1f "
      "p90 %7.1f p99 %7.1f max %7.1f\n",
      name, failed, sends, r.seconds, Quantile(r.latency_ms, 0.5),
      Quantile(r.latency_ms, 0.9), Quantile(r.latency_ms, 0.99),
      r.latency_ms.empty() ? 0.0 : r.latency_ms.back());
  for (const auto& [text, n] : r.outcomes) {
    if (text != "ok") std::printf("    %ld x %s\n", n, text.c_str());
  }
}

long Flag(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) != 0) continue;
    long v = 0;
    const char* p = a.c_str() + name.size() + 3;
    auto [end, ec] = std::from_chars(p, a.c_str() + a.size(), v);
    if (ec == std::errc() && *end == '\0' && v > 0) return v;
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int sends = static_cast<int>(Flag(argc, argv, "sends", 5000));
  const long rate = Flag(argc, argv, "rate", 100);
  auto sim = simtest::SimProcess::Start(
      {"--max-rate=" + std::to_string(rate), "--quiet"});
  if (!sim) {
    std::fprintf(stderr, "smpp_pacing_bench: smsc-sim did not start\n");
    return 1;
  }
  // Enough to wait for the whole burst at one bind's rate, and a margin.
  const int64_t wait_ms = 1000 * (sends / rate + 10);
  std::printf(
      "burst of %d sends from 200 threads; simulator capped at %ld "
      "submit_sm/s per session\n",
      sends, rate);
  Run none = Burst(sim->addr(), sends, 0, 0, 0);
  Print("keys absent", none, sends);
  Run paced = Burst(sim->addr(), sends, 0, rate, wait_ms);
  Print(("max_rate " + std::to_string(rate)).c_str(), paced, sends);
  Run two = Burst(sim->addr(), sends, 2, 2 * rate, wait_ms);
  Print(("binds 2, max_rate " + std::to_string(2 * rate)).c_str(), two, sends);
  if (paced.seconds > 0) {
    std::printf("two binds / one bind: %.2f x the time\n",
                two.seconds / paced.seconds);
  }
  return 0;
}
