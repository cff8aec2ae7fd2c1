// TCP sockets with whole-operation deadlines and descriptive error texts.
//
// Errors name the operation, the protocol and the addresses, then the cause:
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "read tcp 127.0.0.1:40312->127.0.0.1:6379: i/o timeout"
//   "listen tcp 127.0.0.1:8080: bind: address already in use"
// and a read that meets the peer's orderly close fails with "EOF". The
// wrapped cause of each error is the part after the addresses.
//
// Sockets are non-blocking underneath; Read and Write wait with poll(2) for
// the time left before their deadline. A Conn may be read on one thread and
// written on another; Shutdown may be called from any thread to wake both.
#ifndef LARKSPUR_PKG_NET_NET_H_
#define LARKSPUR_PKG_NET_NET_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/sys/deadline.h"
#include "pkg/sys/fd.h"

namespace net {

// The network layer's deadlines are the system layer's (see deadline.h).
using Clock = sys::Clock;
using Deadline = sys::Deadline;
using sys::After;

// Splits "host:port" ("[v6]:port" for IPv6). Fails with "address X: missing
// port in address" and the like, and with "address 99999: invalid port" for
// a numeric port outside 0 to 65535. A port that is not a number is a
// service name, left to the resolver; an empty port is port 0.
errors::Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view address);

// True when err (or its cause) is a passed deadline.
bool IsTimeout(const errors::Error& err);

class Conn {
 public:
  Conn() = default;
  Conn(sys::Fd fd, std::string local, std::string remote)
      : fd_(std::move(fd)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Resolves address ("host:port") with the system's resolver and connects
  // to its addresses in turn. A zero timeout leaves the limit to the
  // operating system; otherwise the whole dial fails with "i/o timeout" once
  // it has passed.
  static errors::Result<Conn> Dial(std::string_view address,
                                   std::chrono::milliseconds timeout);

  // Reads between 1 and n bytes. Fails with "EOF" when the peer has closed
  // the connection, with "read tcp L->R: i/o timeout" once the deadline has
  // passed, and with "read tcp L->R: read: <cause>" otherwise.
  // With wait_first, polls before the first read: for a reply to a request
  // just written, which cannot have arrived yet, that saves a read that
  // would only find nothing.
  errors::Result<size_t> Read(void* buf, size_t n, Deadline deadline = {},
                              bool wait_first = false);

  // Writes all n bytes, or fails with "write tcp L->R: <cause>"; on failure
  // an unspecified prefix may have been written.
  errors::Error Write(const void* buf, size_t n, Deadline deadline = {});
  errors::Error Write(std::string_view data, Deadline deadline = {}) {
    return Write(data.data(), data.size(), deadline);
  }

  errors::Error SetNoDelay(bool on);
  // Turns keep-alive on with the given idle time and probe interval.
  errors::Error SetKeepAlive(std::chrono::seconds idle,
                             std::chrono::seconds interval);

  // shutdown(SHUT_RDWR): wakes a blocked Read or Write on another thread.
  void Shutdown();
  // Closes the socket; later calls do nothing and succeed.
  errors::Error Close();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  errors::Error OpError(const char* op, const errors::Error& cause) const;

  sys::Fd fd_;
  std::string local_;
  std::string remote_;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  // Listens on address ("host:port"; an empty host means every interface,
  // an empty address means port 80 on every interface).
  static errors::Result<Listener> Listen(std::string_view address);

  // Waits for the next connection. On failure *errnum (when given) receives
  // the errno, so callers can tell temporary failures apart.
  errors::Result<Conn> Accept(int* errnum = nullptr);

  // The bound address, "127.0.0.1:8080" or "[::]:8080".
  const std::string& Addr() const { return addr_; }
  int fd() const { return fd_.get(); }
  void Shutdown();
  errors::Error Close() { return fd_.Close(); }

 private:
  sys::Fd fd_;
  std::string addr_;
};

// "1.2.3.4:80" or "[::1]:80" for a socket address.
std::string FormatAddr(const void* sockaddr, size_t len);

}  // namespace net

#endif  // LARKSPUR_PKG_NET_NET_H_
