#include "pkg/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/runtime/loop.h"

namespace net {
namespace {

using errors::Error;
using errors::Result;

const char kTimeout[] = "i/o timeout";
const char kUseOfClosed[] = "use of closed network connection";

Error Timeout() { return Error::New(errors::Kind::kTimeout, kTimeout); }
Error UseOfClosed() { return Error::New(errors::Kind::kClosed, kUseOfClosed); }

// Waits until fd is ready for `events` or the deadline passes. Returns
// false on a passed deadline. On a user-space thread the wait switches to
// the next one on its loop.
bool WaitReady(int fd, short events, const Deadline& deadline) {
  return runtime::WaitFd(fd, events, deadline);
}

// Yields an empty string when the kernel cannot name the socket, so a failed lookup only leaves a
// gap in later texts and does not fail the connection.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return FormatAddr(&ss, len);
}

Error SetIntOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error::FromErrno(std::string("setsockopt ") + what, errno);
  }
  return {};
}

// Connects the non-blocking socket fd to addr, waiting until deadline.
Error ConnectOne(int fd, const addrinfo* ai, const Deadline& deadline) {
  int rc;
  do {
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EINPROGRESS) return Error::FromErrno("connect", errno);
  // A non-blocking connect signals its end, good or bad, by making the socket writable. Readiness
  // alone therefore proves nothing, and the outcome has to be fetched from SO_ERROR below.
  if (!WaitReady(fd, POLLOUT, deadline)) return Timeout();
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    return Error::FromErrno("getsockopt", errno);
  }
  if (soerr != 0) return Error::FromErrno("connect", soerr);
  return {};
}

std::string GaiText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  // For EAI_SYSTEM the resolver leaves the real reason in errno; the other codes carry their own
  // text.
  if (rc == EAI_SYSTEM) return errors::ErrnoText(errno);
  return errors::LowerFirst(::gai_strerror(rc));
}

// False for a port that the resolver would read as a number (leading
// blanks, an optional sign, decimal digits: what strtoul(3) takes) outside
// 0 to 65535. The resolver reduces such a number modulo 65536, so 99999
// would quietly become port 34463. Anything else is a service name and is
// left to the resolver; an empty port is port 0.
bool PortInRange(std::string_view port) {
  size_t i = 0;
  while (i < port.size() && std::isspace(static_cast<unsigned char>(port[i])))
    ++i;
  bool negative = false;
  if (i < port.size() && (port[i] == '+' || port[i] == '-'))
    negative = port[i++] == '-';
  // Covers the empty port and a lone sign such as "+".
  if (i == port.size()) return true;  // no digits: not a number
  unsigned long value = 0;
  for (size_t j = i; j < port.size(); ++j) {
    if (port[j] < '0' || port[j] > '9') return true;  // a service name
    // Stops accumulating once the value is out of range, so it peaks at 655359 and a long run of
    // digits cannot overflow. The scan still goes on, because a later non-digit makes the whole
    // text a service name: "99999" is refused, "99999x" is passed on.
    if (value <= 65535)
      value = value * 10 + static_cast<unsigned>(port[j] - '0');
  }
  // A minus sign is accepted only before zero: "-0" passes, "-1" does not, since it would wrap to
  // a large port.
  return value <= 65535 && !(negative && value != 0);
}

// Whether the resolver has nothing to look up for host and port: an IP
// address (or none) and a port number.
bool IsNumeric(const std::string& host, const std::string& port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host.empty() || IsIPAddress(host);
}

}  // namespace

bool IsIPAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The length is checked against the family's structure before any cast is read. Another family or
// a short length gives an empty string.
std::string FormatAddr(const void* sockaddr_ptr, size_t len) {
  const auto* sa = static_cast<const sockaddr*>(sockaddr_ptr);
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_ptr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr_ptr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string out = "[";
    out.append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return out;
  }
  return "";
}

Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view address) {
  auto fail = [&](const char* why) {
    return Error::New("address " + std::string(address) + ": " + why);
  };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1", the
    // rest is ":80" and the port "80".
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected ']' in address");
    port = rest.substr(1);
  } else {
    // Splitting at the last colon leaves any extra ones in the host, where they are caught: a bare
    // "::1" splits into ":" and "1" and is refused, as IPv6 needs brackets.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (!PortInRange(port))
    return Error::New("address " + std::string(port) + ": invalid port");
  return std::make_pair(std::string(host), std::string(port));
}

bool IsTimeout(const Error& err) { return err.Is(errors::Kind::kTimeout); }

Result<Conn> Conn::Dial(std::string_view address,
                        std::chrono::milliseconds timeout) {
  Deadline deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  auto hp = SplitHostPort(address);
  if (!hp.ok())
    return Error::Wrap("dial tcp: " + hp.error().text(), hp.error());
  auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = 0;
  const char* node = host.empty() ? nullptr : host.c_str();
  const char* service = port.c_str();
  auto resolve = [&] { rc = ::getaddrinfo(node, service, &hints, &list); };
  // The resolver has no form that waits on a descriptor: off the loop,
  // unless the address is numbers that it only parses.
  if (IsNumeric(host, port)) {
    resolve();
  } else {
    runtime::OffLoop(resolve);
  }
  if (rc != 0) {
    std::string what =
        "lookup " + (host.empty() ? std::string("localhost") : host);
    if (rc == EAI_SERVICE) what = "lookup tcp/" + port;
    Error cause = Error::New(what + ": " + GaiText(rc));
    return Error::Wrap("dial tcp: " + cause.text(), cause);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list,
                                                             ::freeaddrinfo);

  Error first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string remote = FormatAddr(ai->ai_addr, ai->ai_addrlen);
    sys::Fd fd(::socket(ai->ai_family,
                        ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        ai->ai_protocol));
    Error err;
    if (!fd.valid()) {
      err = Error::FromErrno("socket", errno);
    } else {
      err = ConnectOne(fd.get(), ai, deadline);
    }
    if (err.ok()) {
      std::string local = SockName(fd.get(), false);
      return Conn(std::move(fd), std::move(local), std::move(remote));
    }
    if (first.ok())
      first = Error::Wrap("dial tcp " + remote + ": " + err.text(), err);
    if (deadline && Clock::now() >= *deadline) break;
  }
  if (first.ok())
    first = Error::New("dial tcp " + std::string(address) +
                       ": no suitable address");
  return first;
}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::move(other.fd_)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)),
      blocking_(other.blocking_.load(std::memory_order_relaxed)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  fd_ = std::move(other.fd_);
  local_ = std::move(other.local_);
  remote_ = std::move(other.remote_);
  blocking_.store(other.blocking_.load(std::memory_order_relaxed),
                  std::memory_order_relaxed);
  return *this;
}

// Uses the addresses stored when the connection was made, so the text stays complete even after
// the descriptor is closed.
Error Conn::OpError(const char* op, const Error& cause) const {
  return Error::Wrap(
      std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + cause.text(),
      cause);
}

void Conn::NeedDeadlines() {
  if (!blocking_.load(std::memory_order_acquire)) return;
  // Both threads may get here at once; each sets the flag before it goes
  // on, and clears blocking_ only after.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  blocking_.store(false, std::memory_order_release);
}

Result<size_t> Conn::Read(void* buf, size_t n, Deadline deadline,
                          bool wait_first) {
  if (wait_first) {
    if (Error e = WaitReadable(deadline); !e.ok()) return e;
  }
  return Read(buf, n, deadline);
}

Result<size_t> Conn::Read(void* buf, size_t n, Deadline deadline) {
  if (!fd_.valid()) return OpError("read", UseOfClosed());
  if (deadline) NeedDeadlines();
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      if (n == 0) return size_t{0};
      return errors::EndOfStream();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("read", Error::FromErrno("read", errno));
    }
    if (!WaitReady(fd_.get(), POLLIN, deadline)) {
      return OpError("read", Timeout());
    }
  }
}

Error Conn::Write(std::string_view data, Deadline deadline) {
  if (!fd_.valid()) return OpError("write", UseOfClosed());
  if (deadline) NeedDeadlines();
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t put = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
    if (put >= 0) {
      p += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("write", Error::FromErrno("write", errno));
    }
    if (!WaitReady(fd_.get(), POLLOUT, deadline)) {
      return OpError("write", Timeout());
    }
  }
  return {};
}

Error Conn::WaitReadable(Deadline deadline) {
  if (!fd_.valid()) return OpError("read", UseOfClosed());
  if (!WaitReady(fd_.get(), POLLIN, deadline)) {
    return OpError("read", Timeout());
  }
  return {};
}

Error Conn::WaitWritable(Deadline deadline) {
  if (!fd_.valid()) return OpError("write", UseOfClosed());
  if (!WaitReady(fd_.get(), POLLOUT, deadline)) {
    return OpError("write", Timeout());
  }
  return {};
}

Error Conn::CloseWrite() {
  if (!fd_.valid()) return OpError("close", UseOfClosed());
  if (::shutdown(fd_.get(), SHUT_WR) != 0) {
    return OpError("close", Error::FromErrno("shutdown", errno));
  }
  return {};
}

Error Conn::SetNoDelay(bool on) {
  return SetIntOption(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0,
                      "TCP_NODELAY");
}

// Stops at the first option that fails; those set before it stay in force.
Error Conn::SetKeepAlive(std::chrono::seconds idle,
                         std::chrono::seconds interval) {
  if (Error e =
          SetIntOption(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
      !e.ok())
    return e;
  if (Error e = SetIntOption(fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE,
                             static_cast<int>(idle.count()), "TCP_KEEPIDLE");
      !e.ok())
    return e;
  return SetIntOption(fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL,
                      static_cast<int>(interval.count()), "TCP_KEEPINTVL");
}

Error Conn::SetBlocking() {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno("fcntl", errno);
  }
  blocking_.store(true, std::memory_order_relaxed);
  return {};
}

void Conn::Shutdown() {
  // Leaves the descriptor open, so its number cannot be reused while another thread is still in a
  // call on it. That thread's read then ends as end of stream and its write fails.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Error Conn::Close() { return fd_.Close(); }

Result<std::unique_ptr<Stream>> Dialer::Dial(std::string_view address) const {
  Deadline deadline;
  if (timeout.count() > 0) deadline = After(timeout);
  Result<Conn> conn = Conn::Dial(address, timeout);
  if (!conn.ok()) return conn.error();
  if (no_delay) {
    if (Error e = conn->SetNoDelay(true); !e.ok()) return e;
  }
  if (keep_alive) {
    if (Error e = conn->SetKeepAlive(keep_alive->idle, keep_alive->interval);
        !e.ok())
      return e;
  }
  auto tcp = std::make_unique<Conn>(std::move(*conn));
  if (!upgrade) return std::unique_ptr<Stream>(std::move(tcp));
  auto hp = SplitHostPort(address);
  std::string host = hp.ok() ? hp->first : std::string();
  return upgrade->Upgrade(std::move(tcp), host, deadline);
}

Result<Listener> Listener::Listen(std::string_view address) {
  std::string addr(address.empty() ? ":80" : address);
  auto hp = SplitHostPort(addr);
  if (!hp.ok())
    return Error::Wrap("listen tcp: " + hp.error().text(), hp.error());
  auto& [host, port] = *hp;

  addrinfo hints{};
  // An empty host tries one IPv6 wildcard socket first, which also takes IPv4 connections once
  // IPV6_V6ONLY is cleared below.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &list);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    std::string what =
        rc == EAI_SERVICE ? "lookup tcp/" + port : "lookup " + host;
    Error cause = Error::New(what + ": " + GaiText(rc));
    return Error::Wrap("listen tcp " + addr + ": " + cause.text(), cause);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list,
                                                             ::freeaddrinfo);
  // Only the first resolved address is bound, unlike Dial, which works through the list.
  const addrinfo* ai = list;
  std::string shown = "listen tcp " + addr + ": ";

  Listener l;
  // No SOCK_NONBLOCK here: Accept has no deadline and relies on accept4 to sleep until a
  // connection comes.
  l.fd_ = sys::Fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (!l.fd_.valid()) {
    Error e = Error::FromErrno("socket", errno);
    return Error::Wrap(shown + e.text(), e);
  }
  // Both options must be set before bind to affect it. SO_REUSEADDR lets a restarted server bind
  // while old connections linger in TIME_WAIT. Their results are ignored, so a refusal does not
  // stop the listener.
  SetIntOption(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  if (ai->ai_family == AF_INET6) {
    SetIntOption(l.fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
  }
  if (::bind(l.fd_.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    Error e = Error::FromErrno("bind", errno);
    return Error::Wrap(shown + e.text(), e);
  }
  if (::listen(l.fd_.get(), 4096) != 0) {
    Error e = Error::FromErrno("listen", errno);
    return Error::Wrap(shown + e.text(), e);
  }
  // Read back after bind, so that port 0 shows the port the kernel chose.
  l.addr_ = SockName(l.fd_.get(), false);
  return l;
}

Result<Conn> Listener::Accept(int* errnum) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Linux does not pass the listener's flags on to accepted sockets, so non-blocking mode, which
    // the deadlines in Read and Write depend on, is requested here.
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      sys::Fd owned(fd);
      std::string local = SockName(fd, false);
      return Conn(std::move(owned), std::move(local), FormatAddr(&ss, len));
    }
    // ECONNABORTED concerns one client that left before being accepted; the listener itself is
    // still good, so it waits for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errnum) *errnum = errno;
    Error e = Error::FromErrno("accept", errno);
    return Error::Wrap("accept tcp " + addr_ + ": " + e.text(), e);
  }
}

void Listener::Shutdown() {
  // On Linux this makes a blocked accept4 fail, so a thread waiting in Accept returns with an
  // error.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace net
