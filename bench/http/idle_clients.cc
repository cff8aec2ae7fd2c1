// Opens COUNT keep-alive connections to ADDRESS, makes one request on each
// so that the server has served it and now waits for the next, then holds
// them all idle for SECONDS (default 30) and exits.
//
// Usage: http_idle_clients ADDRESS COUNT [SECONDS [SOURCE]]
// SOURCE: the loopback address to connect from (default 127.0.0.1).
// Prints "ready N" once N connections are idle.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/http/loopback.h"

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

  const std::string_view request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = DialFrom(src, dst);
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
