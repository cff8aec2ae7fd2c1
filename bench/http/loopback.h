// What the benchmark's client programs share: arguments, the descriptor
// limit, and sockets bound to a chosen loopback source address.
//
// One source address has some 28 000 ephemeral ports towards one server
// address; clients that need more connections run as several processes,
// each from its own source (127.0.0.2, 127.0.0.3 ...).
#ifndef LARKSPUR_BENCH_HTTP_LOOPBACK_H_
#define LARKSPUR_BENCH_HTTP_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "pkg/net/net.h"

namespace benchhttp {

inline int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A descriptor per connection: the soft limit goes up to the hard one.
inline void RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The addresses of `source` (no port) and of "host:port"; false when
// either is not an IPv4 address.
inline bool Endpoints(std::string_view address, const char* source,
                      sockaddr_in* src, sockaddr_in* dst) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return false;
  *src = {};
  *dst = {};
  src->sin_family = dst->sin_family = AF_INET;
  dst->sin_port = htons(static_cast<uint16_t>(ToInt(hp->second)));
  return ::inet_pton(AF_INET, source, &src->sin_addr) == 1 &&
         ::inet_pton(AF_INET, hp->first.c_str(), &dst->sin_addr) == 1;
}

// A TCP socket (with `flags`, such as SOCK_NONBLOCK) bound to src. Its port
// is picked at connect, among those free towards the destination, not at
// bind among those free towards every destination. -1 on failure.
inline int BoundSocket(const sockaddr_in& src, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace benchhttp

#endif  // LARKSPUR_BENCH_HTTP_LOOPBACK_H_
