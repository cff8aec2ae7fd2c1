// Opens COUNT keep-alive connections to ADDRESS, makes one request on each
// so that the server has served it and now waits for the next, then holds
// them all idle for SECONDS (default 30) and exits.
//
// Usage: http_idle_clients ADDRESS COUNT [SECONDS [SOURCE]]
// SOURCE: the loopback address to connect from (say 127.0.0.2); one source
// address has some 28 000 ephemeral ports, so more connections than that
// take several processes with different sources.
// Prints "ready N" once N connections are idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/net/net.h"

namespace {

int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A blocking connection from source to host:port with a 5 s limit on each
// read; -1 on failure.
int DialFrom(const char* source, const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The port is picked at connect, among those free for this destination,
  // not at bind among those free for every destination.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  auto hp = net::SplitHostPort(argv[1]);
  if (!hp.ok()) {
    std::fprintf(stderr, "%s\n", hp.error().text().c_str());
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const std::string_view request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = DialFrom(source, hp->first, ToInt(hp->second));
    if (fd < 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    char buf[512];
    ssize_t n = -1;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    if (n < 9 || std::string_view(buf, 9) != "HTTP/1.1 ") {
      std::fprintf(stderr, "connection %d: no reply\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}
