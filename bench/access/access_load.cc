// Honest load for bench/access/run.sh: CONNECTIONS keep-alive connections
// (one thread each) post requests one after another for SECONDS, each
// carrying "Authorization: Bearer KEY" when a key is given.
//   send      POST /sendOTP, a different number per request: "+1777" and
//             10 digits, made of the connection's index and a counter
//   validate  POST /validateOTP with the right code of one of NUMBERS
//             stored numbers: number i is "+1555" and i in 10 digits, its
//             code i modulo 1 000 000 in 6; connection c walks i = c,
//             c + CONNECTIONS, ... (modulo NUMBERS)
//
// Usage: access_load ADDRESS send|validate CONNECTIONS SECONDS NUMBERS [KEY]
// Prints one line:
//   RESULT requests=N seconds=S ok=N other=N p50_us=N p99_us=N
// where "ok" counts the replies of status 200 and "other" every other
// reply or failed request.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/lib/http_reply.h"
#include "pkg/net/net.h"

namespace {

using Clock = std::chrono::steady_clock;

long ToLong(std::string_view s, long fallback) {
  long n = fallback;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s ADDRESS send|validate CONNECTIONS SECONDS "
                 "NUMBERS [KEY]\n",
                 argv[0]);
    return 2;
  }
  const std::string address = argv[1], mode = argv[2];
  const long connections = ToLong(argv[3], 64);
  const long seconds = ToLong(argv[4], 5);
  const long numbers = std::max(ToLong(argv[5], 1), 1L);
  const std::string auth =
      argc > 6 ? "Authorization: Bearer " + std::string(argv[6]) + "\r\n" : "";
  const bool send = mode == "send";

  std::atomic<long> ok{0}, other{0};
  std::mutex mu;
  std::vector<long> latencies_us;  // guarded by mu
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);

  auto run = [&](long c) {
    errors::Result<net::Conn> conn =
        net::Conn::Dial(address, std::chrono::milliseconds(5000));
    if (!conn.ok()) {
      std::fprintf(stderr, "dial %s: %s\n", address.c_str(),
                   conn.error().text().c_str());
      other.fetch_add(1);
      return;
    }
    conn->SetNoDelay(true);
    std::string buf;
    std::vector<long> mine;
    for (long n = 0; Clock::now() < end; ++n) {
      char json[96];
      if (send) {
        std::snprintf(json, sizeof json,
                      "{\"phone_number\":\"+1777%03ld%07ld\"}", c, n);
      } else {
        long i = (n * connections + c) % numbers;
        std::snprintf(json, sizeof json,
                      "{\"phone_number\":\"+1555%010ld\",\"otp\":\"%06ld\"}", i,
                      i % 1000000);
      }
      std::string body = json;
      std::string request =
          std::string("POST ") + (send ? "/sendOTP" : "/validateOTP") +
          " HTTP/1.1\r\nHost: bench\r\n" + auth +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      const Clock::time_point t0 = Clock::now();
      if (!conn->Write(request, end + std::chrono::seconds(5)).ok()) {
        other.fetch_add(1);
        break;
      }
      int status = benchlib::ReadReply(*conn, buf, nullptr,
                                       end + std::chrono::seconds(5));
      mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                         Clock::now() - t0)
                         .count());
      (status == 200 ? ok : other).fetch_add(1);
      if (status == 0) break;
    }
    std::lock_guard lock(mu);
    latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
  };
  std::vector<std::thread> threads;
  for (long c = 0; c < connections; ++c) threads.emplace_back(run, c);
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0L;
    return latencies_us[static_cast<size_t>(
        p * static_cast<double>(latencies_us.size() - 1))];
  };
  std::printf(
      "RESULT requests=%zu seconds=%.3f ok=%ld other=%ld p50_us=%ld "
      "p99_us=%ld\n",
      latencies_us.size(), elapsed, ok.load(), other.load(), pct(0.50),
      pct(0.99));
  return 0;
}
