// Byte streams with whole-operation deadlines and descriptive error texts,
// and TCP, the stream that every protocol of the service runs over today.
//
// Errors name the operation, the protocol and the addresses, then the cause:
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "read tcp 127.0.0.1:40312->127.0.0.1:6379: i/o timeout"
//   "listen tcp 127.0.0.1:8080: bind: address already in use"
// and a read that meets the peer's orderly close fails with "EOF". The
// wrapped cause of each error is the part after the addresses.
//
// HTTP, Redis and SMPP code reads and writes through Stream alone, so that
// another transport (TLS over a TCP connection) is one more implementation
// next to Conn, chosen where connections are dialled (Dialer) or accepted.
// Sockets are non-blocking underneath; Read and Write wait with poll(2) for
// the time left before their deadline.
#ifndef LARKSPUR_PKG_NET_NET_H_
#define LARKSPUR_PKG_NET_NET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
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

// Whether host is an IPv4 or IPv6 address in text form (no brackets).
bool IsIPAddress(const std::string& host);

// True when err (or its cause) is a passed deadline.
bool IsTimeout(const errors::Error& err);

// A connected byte stream, both ways.
//
// Threads: one thread may read (Read, WaitReadable) while another writes
// (Write, WaitWritable, CloseWrite); no two threads read, nor two write, at
// the same time. Shutdown may be called from any thread, at any time before
// Close, and wakes both. Close, and destroying the stream, come after every
// other call has returned.
//
// Deadlines cover a whole operation: a read or write that waits in pieces
// waits in all only until its deadline, and fails with an error for which
// IsTimeout holds once it has passed. A deadline bounds waiting only: what
// can be done without a wait is done even after it (a read takes bytes
// already there), and the first wait after it fails at once. None waits as
// long as it takes.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads between 1 and n bytes (n > 0). Fails with "EOF"
  // (errors::Kind::kEOF) once the peer has closed its side and every byte
  // before the close has been read, with a time-out once deadline has
  // passed, and with errors::Kind::kClosed after Close. A failed read reads
  // nothing.
  virtual errors::Result<size_t> Read(void* buf, size_t n,
                                      Deadline deadline) = 0;

  // Writes all of data. On failure (a time-out, the peer gone, Shutdown) an
  // unknown prefix of data may have gone out: the stream is fit only to be
  // closed.
  virtual errors::Error Write(std::string_view data, Deadline deadline) = 0;

  // Waits until a Read would not block: bytes are there (buffered in the
  // stream itself, or on the wire), the peer has closed its side, an error
  // waits to be reported, or Shutdown has been called. Fails with the
  // time-out a Read would report once deadline has passed (a passed
  // deadline asks whether the stream is readable now), and with
  // errors::Kind::kClosed after Close. Event loops ask this of a stream
  // before they wait on its descriptor: a stream may hold input that its
  // descriptor does not show.
  virtual errors::Error WaitReadable(Deadline deadline) = 0;
  // The same for Write: room to write, or an error that a Write would
  // report.
  virtual errors::Error WaitWritable(Deadline deadline) = 0;

  // Closes the sending side (a half-close): the peer reads to the end of
  // what was written and then EOF, while reads here go on. Later writes
  // fail.
  virtual errors::Error CloseWrite() = 0;
  // Ends both directions without closing: a Read or Write blocked on
  // another thread returns (reads with EOF or an error, writes with an
  // error), and later ones do the same.
  virtual void Shutdown() = 0;
  // Releases the connection; later calls do nothing and succeed.
  virtual errors::Error Close() = 0;

  // The local and remote addresses ("127.0.0.1:40312").
  virtual const std::string& LocalAddr() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
  // The descriptor that an event loop registers to learn when the stream
  // may have become readable or writable; -1 after Close. Only a hint:
  // ask WaitReadable (with a passed deadline) before waiting on it.
  virtual int fd() const = 0;
};

// A TCP connection as a Stream, with the TCP settings besides.
class Conn : public Stream {
 public:
  Conn() = default;
  Conn(sys::Fd fd, std::string local, std::string remote)
      : fd_(std::move(fd)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  // Moves are for a Conn no other thread uses.
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;

  // Resolves address ("host:port") with the system's resolver and connects
  // to its addresses in turn. A zero timeout leaves the limit to the
  // operating system; otherwise the whole dial fails with "i/o timeout" once
  // it has passed.
  static errors::Result<Conn> Dial(std::string_view address,
                                   std::chrono::milliseconds timeout);

  // Stream. Reads fail with "read tcp L->R: i/o timeout" once the deadline
  // has passed, "read tcp L->R: read: <cause>" otherwise; writes with
  // "write tcp L->R: <cause>".
  errors::Result<size_t> Read(void* buf, size_t n, Deadline deadline) override;
  errors::Error Write(std::string_view data, Deadline deadline) override;
  errors::Error WaitReadable(Deadline deadline) override;
  errors::Error WaitWritable(Deadline deadline) override;
  // shutdown(SHUT_WR); fails with "close tcp L->R: shutdown: <cause>".
  errors::Error CloseWrite() override;
  // shutdown(SHUT_RDWR).
  void Shutdown() override;
  errors::Error Close() override;
  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }
  int fd() const override { return fd_.get(); }

  // The same without a deadline.
  errors::Result<size_t> Read(void* buf, size_t n) { return Read(buf, n, {}); }
  // With wait_first, waits (WaitReadable) before the first read: for a
  // reply to a request just written, which cannot have arrived yet, that
  // saves a read that would only find nothing.
  errors::Result<size_t> Read(void* buf, size_t n, Deadline deadline,
                              bool wait_first);
  errors::Error Write(std::string_view data) { return Write(data, {}); }
  errors::Error Write(const void* buf, size_t n, Deadline deadline = {}) {
    return Write(std::string_view(static_cast<const char*>(buf), n), deadline);
  }

  errors::Error SetNoDelay(bool on);
  // Turns keep-alive on with the given idle time and probe interval.
  errors::Error SetKeepAlive(std::chrono::seconds idle,
                             std::chrono::seconds interval);
  // Blocking mode, for a connection whose reads and writes mostly have no
  // deadline: one of those then costs one system call rather than three
  // (read, poll, read). The first read or write with a deadline switches
  // the socket back for good, so deadlines hold either way. Call before
  // the connection is shared between threads.
  errors::Error SetBlocking();

  bool valid() const { return fd_.valid(); }

 private:
  errors::Error OpError(const char* op, const errors::Error& cause) const;
  // Before an operation with a deadline: out of blocking mode.
  void NeedDeadlines();

  sys::Fd fd_;
  std::string local_;
  std::string remote_;
  // In blocking mode; only ever cleared once set (by NeedDeadlines, on
  // whichever thread comes first).
  std::atomic<bool> blocking_{false};
};

// TCP keep-alive: the idle time before the first probe, and the interval
// between probes.
struct KeepAlive {
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
};

// Turns a connected TCP stream into another transport's stream (TLS), for
// one side of the connection. Implementations are immutable once built and
// shared by every thread that dials or accepts.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Runs the transport's opening exchange over conn, waiting only until
  // deadline, and returns the stream that speaks it. host is the host part
  // of the address dialled (empty on the accepting side). On failure conn
  // is closed and the error says why.
  virtual errors::Result<std::unique_ptr<Stream>> Upgrade(
      std::unique_ptr<Conn> conn, std::string_view host,
      Deadline deadline) const = 0;
  // The same for the accepting side, without waiting: the opening exchange
  // runs within the stream's first Read or Write, bound by that
  // operation's deadline, and its failure is that operation's (and every
  // later one's). For an accept loop, which must not wait on one client.
  virtual std::unique_ptr<Stream> Accepted(
      std::unique_ptr<Conn> conn) const = 0;
};

// How a client opens its connections: TCP with the settings below, and
// with upgrade set, the transport it names over the TCP connection. The one
// place where a client's transport is chosen.
struct Dialer {
  // For the whole dial, resolution included; zero leaves the limit to the
  // operating system.
  std::chrono::milliseconds timeout{0};
  bool no_delay = false;                // TCP_NODELAY
  std::optional<KeepAlive> keep_alive;  // none: the system's default
  // Null: plain TCP. Otherwise its opening exchange runs after the TCP
  // settings, within what is left of timeout.
  std::shared_ptr<const Upgrader> upgrade = nullptr;

  // Dials address as Conn::Dial does and applies the settings. Fails with
  // the dial's error, the first failed setting's ("setsockopt
  // TCP_NODELAY: <cause>"), or the upgrade's; nothing stays open then.
  errors::Result<std::unique_ptr<Stream>> Dial(std::string_view address) const;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  // Listens on address ("host:port"; an empty host means every interface,
  // an empty address means port 80 on every interface).
  static errors::Result<Listener> Listen(std::string_view address);

  // Waits for the next connection, a plain TCP stream; a server that
  // speaks over another transport wraps it. On failure *errnum (when
  // given) receives the errno, so callers can tell temporary failures
  // apart.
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
