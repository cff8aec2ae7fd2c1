// Opens COUNT keep-alive connections to ADDRESS, makes one request on each
// so that the server has served it and now waits for the next, then holds
// them all idle for SECONDS (default 30) and exits.
//
// Usage: http_idle_clients ADDRESS COUNT [SECONDS]
// Prints "ready N" once N connections are idle.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/net/net.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS COUNT [SECONDS]\n", argv[0]);
    return 2;
  }
  std::string_view count_arg = argv[2];
  int count = 0, seconds = 30;
  std::from_chars(count_arg.data(), count_arg.data() + count_arg.size(), count);
  if (argc > 3) {
    std::string_view s = argv[3];
    std::from_chars(s.data(), s.data() + s.size(), seconds);
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const std::string_view request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<net::Conn> conns;
  conns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    errors::Result<net::Conn> c =
        net::Conn::Dial(argv[1], std::chrono::seconds(5));
    if (!c.ok()) {
      std::fprintf(stderr, "connection %d: %s\n", i, c.error().text().c_str());
      return 1;
    }
    if (errors::Error e =
            c->Write(request, net::After(std::chrono::seconds(5)));
        !e.ok()) {
      std::fprintf(stderr, "connection %d: %s\n", i, e.text().c_str());
      return 1;
    }
    char buf[512];
    errors::Result<size_t> n =
        c->Read(buf, sizeof buf, net::After(std::chrono::seconds(5)));
    if (!n.ok() || std::string_view(buf, *n).substr(0, 9) != "HTTP/1.1 ") {
      std::fprintf(stderr, "connection %d: no reply\n", i);
      return 1;
    }
    conns.push_back(std::move(*c));
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
