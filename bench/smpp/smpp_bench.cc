// SendSMS throughput and round-trip latency against the SMSC simulator,
// with 1, 16 and 64 concurrent callers sharing the one bound session.
//
// Two peers, measured side by side in the same run against the same
// simulator, both writing a submit_sm and reading its answer with the same
// codec (no session threads, no dispatcher hop, no log line):
//   raw-own:    each caller has a bound connection of its own;
//   raw-shared: all callers share one bound connection, one round trip at a
//               time under a lock (the obvious client with one connection).
// The ratios session/raw-own and session/raw-shared show what the one
// shared session costs, and what its pipelining gains.
//
// SendSMS writes one process-log line per call; standard error goes to
// /dev/null while measuring.
//
// Usage: smpp_bench [--seconds=N] [--callers=1,16,64]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/pdu_reader.h"
#include "internal/infrastructure/smpp.h"
#include "pkg/net/net.h"
#include "tests/internal/infrastructure/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

// Runs `callers` threads doing call() until `seconds` pass.
template <typename MakeCall>
Figures Measure(int callers, double seconds, MakeCall make_call) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(callers));
  std::atomic<long> failures{0};
  std::atomic<bool> go{false};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        auto call = make_call(i);
        while (!go.load()) std::this_thread::yield();
        auto& mine = lat[static_cast<size_t>(i)];
        mine.reserve(1 << 16);
        while (Clock::now() < end) {
          auto t0 = Clock::now();
          bool ok = call();
          auto t1 = Clock::now();
          if (!ok) {
            failures++;
            continue;
          }
          mine.push_back(
              std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      });
    }
    go = true;
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures.load();
  f.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// One raw bound connection doing blocking submit/answer round trips.
class RawCaller {
 public:
  explicit RawCaller(const std::string& addr) {
    auto c = net::Conn::Dial(addr, std::chrono::seconds(2));
    if (!c.ok()) return;
    conn_ = std::make_unique<net::Conn>(std::move(*c));
    conn_->SetNoDelay(true);
    reader_ = std::make_unique<smpp::PDUReader>(
        [this](char* b, size_t n, smpp::PDUReader::Deadline d) {
          return conn_->Read(b, n, d);
        });
    if (!conn_->Write(smpp::NewBindTransceiver("bench", "pw").Encode()).ok() ||
        !reader_->Read(net::After(std::chrono::seconds(2))).ok()) {
      conn_.reset();
    }
  }
  bool operator()() {
    std::lock_guard l(mu_);
    if (!conn_) return false;
    smpp::PDU req = smpp::NewSubmitSM("12345", "+15551234567", "123456");
    if (!conn_->Write(req.Encode()).ok()) return false;
    auto r = reader_->Read(net::After(std::chrono::seconds(1)));
    return r.ok() && r->sequence_number() == req.sequence_number();
  }

 private:
  std::mutex mu_;  // one round trip at a time when shared
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<smpp::PDUReader> reader_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<int> callers = {1, 16, 64};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      std::string v = a.substr(10);
      std::from_chars(v.data(), v.data() + v.size(), seconds);
    } else if (a.rfind("--callers=", 0) == 0) {
      callers.clear();
      std::string v = a.substr(10);
      for (size_t p = 0; p <= v.size();) {
        size_t c = v.find(',', p);
        if (c == std::string::npos) c = v.size();
        int n = 0;
        std::from_chars(v.data() + p, v.data() + c, n);
        if (n > 0) callers.push_back(n);
        p = c + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: smpp_bench [--seconds=N] [--callers=1,16,64]\n");
      return 2;
    }
  }

  auto sim = simtest::SimProcess::Start({"--quiet"});
  if (!sim) {
    std::fprintf(stderr, "smpp_bench: the SMSC simulator did not start\n");
    return 1;
  }
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = sim->addr();
  cfg.SMPP.User = "bench";
  cfg.SMPP.Pass = "pw";
  cfg.SMPP.Src_Phone_Number = "12345";

  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);
  auto client = smpp::NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env));
  if (!client.ok()) return 1;

  struct Row {
    Figures session, own, shared;
  };
  std::vector<Row> results;
  for (int n : callers) {
    Figures session = Measure(n, seconds, [&](int) {
      return [&] {
        return (*client)->SendSMS(cfg, "+15551234567", "123456").ok();
      };
    });
    Figures own = Measure(n, seconds, [&](int) {
      auto c = std::make_shared<RawCaller>(sim->addr());
      return [c] { return (*c)(); };
    });
    auto one = std::make_shared<RawCaller>(sim->addr());
    Figures shared =
        Measure(n, seconds, [&](int) { return [one] { return (*one)(); }; });
    results.push_back({session, own, shared});
  }
  ::dup2(saved, 2);

  std::printf(
      "SendSMS over the one session vs raw connections, %.0f s each, against "
      "smsc-sim\n",
      seconds);
  std::printf("%7s | %10s %7s %7s | %10s %7s %7s | %10s %7s %7s | %9s %9s\n",
              "callers", "session/s", "p50 ms", "p99 ms", "raw-own/s", "p50 ms",
              "p99 ms", "shared/s", "p50 ms", "p99 ms", "vs own", "vs shared");
  auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
  for (size_t i = 0; i < callers.size(); ++i) {
    const Row& r = results[i];
    std::printf(
        "%7d | %10.0f %7.3f %7.3f | %10.0f %7.3f %7.3f | %10.0f %7.3f %7.3f | "
        "%9.2f %9.2f",
        callers[i], r.session.per_second, r.session.p50_ms, r.session.p99_ms,
        r.own.per_second, r.own.p50_ms, r.own.p99_ms, r.shared.per_second,
        r.shared.p50_ms, r.shared.p99_ms,
        ratio(r.session.per_second, r.own.per_second),
        ratio(r.session.per_second, r.shared.per_second));
    long failures = r.session.failures + r.own.failures + r.shared.failures;
    if (failures) std::printf("  (failures: %ld)", failures);
    std::printf("\n");
  }
  return 0;
}
