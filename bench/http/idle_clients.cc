// Opens COUNT keep-alive connections to ADDRESS, makes one request on each
// so that the server has served it and now waits for the next, then holds
// them all idle for SECONDS (default 30) and exits.
//
// Usage: http_idle_clients ADDRESS COUNT [SECONDS [SOURCE]]
// SOURCE: the loopback address to connect from (default 127.0.0.1).
// Environment: TLS_CA, when set, speaks TLS to the server, trusting the
// CA certificate in that file (the server's certificate must name the
// address's IP).
// BURST, when set (plain TCP only), opens them BURST at a time: every
// connection of a burst is dialled and sent its request before any reply
// is read, as many clients arriving at once do.
// Prints "ready N" once N connections are idle.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/http/loopback.h"
#include "pkg/tls/tls.h"

namespace {

using benchhttp::ToInt;

// A blocking connection from src to dst with a 5 s limit on each read and
// write; -1 on failure.
int DialFrom(const sockaddr_in& src, const sockaddr_in& dst) {
  int fd = benchhttp::BoundSocket(src);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on fd, over TLS when tls is set, and its reply's first bytes
// read; the connection, held open, or null on failure.
std::unique_ptr<net::Stream> Served(int fd, const std::string& host,
                                    const tls::ClientContext* tls,
                                    std::string_view request) {
  const net::Deadline deadline = net::After(std::chrono::seconds(5));
  auto tcp = std::make_unique<net::Conn>(sys::Fd(fd), "", "");
  std::unique_ptr<net::Stream> s;
  if (tls == nullptr) {
    s = std::move(tcp);
  } else {
    auto up = tls->Upgrade(std::move(tcp), host, deadline);
    if (!up.ok()) {
      std::fprintf(stderr, "%s\n", up.error().text().c_str());
      return nullptr;
    }
    s = std::move(*up);
  }
  char buf[512];
  if (!s->Write(request, deadline).ok()) return nullptr;
  auto n = s->Read(buf, sizeof buf, deadline);
  if (!n.ok() || *n < 9 || std::string_view(buf, 9) != "HTTP/1.1 ")
    return nullptr;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS COUNT [SECONDS [SOURCE]]\n",
                 argv[0]);
    return 2;
  }
  int count = ToInt(argv[2]);
  int seconds = argc > 3 ? ToInt(argv[3]) : 30;
  const char* source = argc > 4 ? argv[4] : "127.0.0.1";
  sockaddr_in src, dst;
  if (!benchhttp::Endpoints(argv[1], source, &src, &dst)) {
    std::fprintf(stderr, "bad address %s or source %s\n", argv[1], source);
    return 2;
  }
  benchhttp::RaiseDescriptorLimit();

  std::shared_ptr<const tls::ClientContext> tls;
  if (const char* ca = std::getenv("TLS_CA"); ca != nullptr && *ca != 0) {
    auto ctx = tls::ClientContext::New({ca, "", "", ""});
    if (!ctx.ok()) {
      std::fprintf(stderr, "%s\n", ctx.error().text().c_str());
      return 2;
    }
    tls = *ctx;
  }
  const std::string host(net::SplitHostPort(argv[1])->first);

  const std::string_view request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  const char* burst_env = std::getenv("BURST");
  const int burst = tls == nullptr && burst_env != nullptr
                        ? std::max(ToInt(burst_env), 1)
                        : 1;
  std::vector<std::unique_ptr<net::Stream>> conns;
  conns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i += burst) {
    const int n = std::min(burst, count - i);
    std::vector<int> fds;
    for (int j = 0; j < n; ++j) {
      int fd = DialFrom(src, dst);
      if (fd < 0) {
        std::fprintf(stderr, "connection %d: %s\n", i + j,
                     std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
    if (n == 1) {
      std::unique_ptr<net::Stream> s = Served(fds[0], host, tls.get(), request);
      if (!s) {
        std::fprintf(stderr, "connection %d: no reply\n", i);
        return 1;
      }
      conns.push_back(std::move(s));
      continue;
    }
    const net::Deadline deadline = net::After(std::chrono::seconds(10));
    const size_t first = conns.size();
    for (int fd : fds) {
      auto c = std::make_unique<net::Conn>(sys::Fd(fd), "", "");
      if (!c->Write(request, deadline).ok()) {
        std::fprintf(stderr, "connection %d: write failed\n", i);
        return 1;
      }
      conns.push_back(std::move(c));
    }
    for (size_t j = first; j < conns.size(); ++j) {
      char buf[512];
      auto got = conns[j]->Read(buf, sizeof buf, deadline);
      if (!got.ok() || *got < 9 || std::string_view(buf, 9) != "HTTP/1.1 ") {
        std::fprintf(stderr, "connection %zu: no reply\n", j);
        return 1;
      }
    }
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;  // the connections close with conns
}
