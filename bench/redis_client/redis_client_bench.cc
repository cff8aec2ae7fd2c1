// Load generator for the Redis client: N threads share one Client and each
// runs GET or SET in a loop for a fixed time, one command in flight per
// thread, like redis-benchmark's clients with -P 1. Prints the operations
// per second. run.sh sets this beside redis-benchmark in the same run.
// With PIPELINE above 0 the client pipelines on that many connections.
// With TLS_CA set in the environment, it speaks TLS, trusting that file.
//
// Usage: redis_client_bench ADDR THREADS SECONDS get|set [VALUE_SIZE
//        [PIPELINE]]
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/redis/client.h"
#include "pkg/tls/tls.h"

namespace {

int ToInt(std::string_view s, int fallback) {
  int n = fallback;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s ADDR THREADS SECONDS get|set [VALUE_SIZE "
                 "[PIPELINE]]\n",
                 argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int threads = ToInt(argv[2], 1);
  const int seconds = ToInt(argv[3], 3);
  const std::string_view op = argv[4];
  const int value_size = argc > 5 ? ToInt(argv[5], 6) : 6;
  const int pipeline = argc > 6 ? ToInt(argv[6], 0) : 0;
  // redis-benchmark's key without -r, and a value of -d bytes.
  const std::string key = "key:__rand_int__";
  const std::string value(static_cast<size_t>(value_size), 'x');
  const bool is_set = op == "set";

  redis::Options options;
  options.addr = addr;
  options.pipeline = pipeline > 0;
  if (pipeline > 0) options.pipeline_connections = pipeline;
  if (const char* ca = std::getenv("TLS_CA"); ca != nullptr && *ca != 0) {
    auto ctx = tls::ClientContext::New({ca, "", "", ""});
    if (!ctx.ok()) {
      std::fprintf(stderr, "tls: %s\n", ctx.error().text().c_str());
      return 1;
    }
    options.tls = *ctx;
  }
  redis::Client client(options);
  if (auto pong = client.Ping(); !pong.ok()) {
    std::fprintf(stderr, "ping: %s\n", pong.error().text().c_str());
    return 1;
  }
  if (!is_set) {  // GET must find a value of the right size
    if (auto e = client.Set(key, value, std::chrono::seconds(3600)); !e.ok()) {
      std::fprintf(stderr, "set: %s\n", e.text().c_str());
      return 1;
    }
  }

  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> failures{0};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bool ok = is_set
                      ? client.Set(key, value, std::chrono::seconds(3600)).ok()
                      : client.Get(key).ok();
        if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
        ++n;
      }
      counts[static_cast<size_t>(t)] = n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (auto& w : workers) w.join();
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  long total = 0;
  for (long c : counts) total += c;
  if (failures > 0) {
    std::fprintf(stderr, "%ld of %ld commands failed\n", failures.load(),
                 total);
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(total) / elapsed);
  return 0;
}
