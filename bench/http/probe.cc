// A well-behaved client beside a hostile one: every INTERVAL_MS, for
// SECONDS, opens a new connection to ADDRESS from SOURCE, sends one
// request with Connection: close and waits at most 2 s for its reply.
//
// Usage: http_probe ADDRESS SECONDS INTERVAL_MS [SOURCE [PATH]]
// Prints one line per request: "T_MS ok LATENCY_MS" or "T_MS fail REASON",
// then "summary ok=N fail=N p50=MS p99=MS first_fail=S" (first_fail -1:
// none).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/http/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using benchhttp::ToInt;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One request; "" on success, else why not.
std::string Once(const sockaddr_in& src, const sockaddr_in& dst,
                 const std::string& path) {
  int fd = benchhttp::BoundSocket(src, SOCK_NONBLOCK);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  Clock::time_point end = Clock::now() + std::chrono::seconds(2);
  auto wait = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  std::string why;
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  std::string reply;
  int one = 1;  // the port is picked at connect
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
      errno != EINPROGRESS) {
    why = std::string("connect: ") + std::strerror(errno);
  } else if (!wait(POLLOUT)) {
    why = "connect timed out";
  } else if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(req.size())) {
    why = std::string("send: ") + std::strerror(errno);
  } else {
    for (;;) {
      if (!wait(POLLIN)) {
        why = "reply timed out";
        break;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      if (reply.compare(0, 9, "HTTP/1.1 ") != 0) {
        why = n == 0 ? "closed without a reply" : std::strerror(errno);
      }
      break;
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s ADDRESS SECONDS INTERVAL_MS [SOURCE [PATH]]\n",
                 argv[0]);
    return 2;
  }
  const auto duration = std::chrono::seconds(ToInt(argv[2]));
  const milliseconds interval(ToInt(argv[3]));
  const char* source = argc > 4 ? argv[4] : "127.0.0.2";
  const std::string path = argc > 5 ? argv[5] : "/probe";
  sockaddr_in src, dst;
  if (!benchhttp::Endpoints(argv[1], source, &src, &dst)) return 2;

  std::vector<double> latencies;
  long fails = 0;
  double first_fail = -1;
  Clock::time_point start = Clock::now(), end = start + duration;
  for (Clock::time_point next = start; Clock::now() < end; next += interval) {
    std::this_thread::sleep_until(next);
    Clock::time_point t0 = Clock::now();
    std::string why = Once(src, dst, path);
    double at = Ms(t0 - start);
    if (why.empty()) {
      latencies.push_back(Ms(Clock::now() - t0));
      std::printf("%.0f ok %.2f\n", at, latencies.back());
    } else {
      ++fails;
      if (first_fail < 0) first_fail = at / 1000;
      std::printf("%.0f fail %s\n", at, why.c_str());
    }
    std::fflush(stdout);
  }
  std::sort(latencies.begin(), latencies.end());
  auto q = [&](double p) {
    if (latencies.empty()) return 0.0;
    size_t i =
        static_cast<size_t>(p * static_cast<double>(latencies.size() - 1));
    return latencies[i];
  };
  std::printf("summary ok=%zu fail=%ld p50=%.2f p99=%.2f first_fail=%.1f\n",
              latencies.size(), fails, q(0.5), q(0.99), first_fail);
  return 0;
}
