#include "pkg/net/net.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

// Every address the service dials or listens on goes through SplitHostPort;
// each failure is also what Dial and Listen report after their operation.
TEST(SplitHostPort, Forms) {
  // A null error marks an address that must parse, and host and port are compared only then. Rows
  // with an error leave both null.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"localhost:6379", "localhost", "6379", nullptr},
      {":8080", "", "8080", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"127.0.0.1:0", "127.0.0.1", "0", nullptr},
      {"127.0.0.1:65535", "127.0.0.1", "65535", nullptr},
      {"127.0.0.1:", "127.0.0.1", "", nullptr},
      {"127.0.0.1:+80", "127.0.0.1", "+80", nullptr},
      {"127.0.0.1:-0", "127.0.0.1", "-0", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"localhost:99x", "localhost", "99x", nullptr},  // a name, not a number
      {"localhost", nullptr, nullptr,
       "address localhost: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"127.0.0.1:99999", nullptr, nullptr, "address 99999: invalid port"},
      {"127.0.0.1:65536", nullptr, nullptr, "address 65536: invalid port"},
      {"127.0.0.1:-1", nullptr, nullptr, "address -1: invalid port"},
      {"[::1]:70000", nullptr, nullptr, "address 70000: invalid port"},
      {":+65536", nullptr, nullptr, "address +65536: invalid port"},
      {"localhost: 99999", nullptr, nullptr, "address  99999: invalid port"},
      {"localhost:18446744073709551617", nullptr, nullptr,
       "address 18446744073709551617: invalid port"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
      // A bad address fails before there is a peer to name, so the prefix is a bare "dial tcp: ",
      // without the address that a refused connection carries.
      auto dialed = Conn::Dial(c.in, 1s);
      ASSERT_FALSE(dialed.ok()) << c.in;
      EXPECT_EQ(dialed.error().text(), std::string("dial tcp: ") + c.error);
      EXPECT_EQ(dialed.error().Inner().text(), c.error);
      auto listened = Listener::Listen(c.in);
      ASSERT_FALSE(listened.ok()) << c.in;
      EXPECT_EQ(listened.error().text(), std::string("listen tcp: ") + c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(Conn, DialRefused) {
  // Learn a free port, then close it so nothing listens there.
  std::string addr;
  {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().text();
    addr = l->Addr();
  }
  auto c = Conn::Dial(addr, 5s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(c.error().Inner().text(), "connect: connection refused");
  // The dialler fails the same way.
  auto stream = Dialer{5s, true, KeepAlive{1s, 1s}}.Dial(addr);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text(), c.error().text());
}

TEST(Dialer, AppliesItsSettingsAndFailsOnTheFirstRefused) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto s = Dialer{5s, true, KeepAlive{60s, 5s}}.Dial(l->Addr());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), l->Addr());
  auto peer = l->Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE((*s)->Write("x", After(1s)).ok());
  // The kernel refuses a keep-alive idle time of 0.
  auto bad = Dialer{5s, false, KeepAlive{0s, 0s}}.Dial(l->Addr());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "setsockopt TCP_KEEPIDLE: invalid argument");
}

TEST(Conn, DialBadAddress) {
  auto c = Conn::Dial("localhost", 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "dial tcp: address localhost: missing port in address");
}

TEST(Conn, ReadWriteTimeoutAndEof) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto c = Conn::Dial(l->Addr(), 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Dial has already returned here, so the connection is waiting in the listener's queue and one
  // thread can play both ends.
  auto s = l->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(c->RemoteAddr(), l->Addr());
  EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());

  ASSERT_TRUE(c->Write("ping", After(1s)).ok());
  char buf[16];
  auto n = s->Read(buf, sizeof buf, After(1s));
  ASSERT_TRUE(n.ok());
  // Read gives a byte count and the buffer holds no terminator, so the string is built with its
  // length.
  EXPECT_EQ(std::string(buf, *n), "ping");

  // The clock is read before the 50 ms limit is made, so the measured time cannot fall short of
  // it. There is no upper bound, as a busy machine may wake late.
  auto t0 = Clock::now();
  auto timed = c->Read(buf, sizeof buf, After(50ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_EQ(timed.error().text(), "read tcp " + c->LocalAddr() + "->" +
                                      c->RemoteAddr() + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(timed.error()));
  EXPECT_EQ(timed.error().kind(), errors::Kind::kTimeout);
  // Waiting first fails the same way, and reads what arrives.
  auto waited = c->Read(buf, sizeof buf, After(20ms), /*wait_first=*/true);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().text(), timed.error().text());
  // The same connection has timed out twice by now and must still carry data: a time-out does not
  // close it.
  ASSERT_TRUE(s->Write("pong", After(1s)).ok());
  auto got = c->Read(buf, sizeof buf, After(1s), /*wait_first=*/true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "pong");

  // The end of the stream is reported as plain "EOF", without operation or addresses, and must not
  // count as a time-out.
  ASSERT_TRUE(s->Close().ok());
  auto eof = c->Read(buf, sizeof buf, After(1s));
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().text(), "EOF");
  EXPECT_EQ(eof.error().kind(), errors::Kind::kEOF);
  EXPECT_FALSE(IsTimeout(eof.error()));

  // Closing our own end gives another kind than the peer's close does: kClosed rather than kEOF,
  // for reads and writes alike.
  ASSERT_TRUE(c->Close().ok());
  auto closed = c->Read(buf, sizeof buf, After(1s));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), errors::Kind::kClosed);
  EXPECT_EQ(closed.error().Inner().text(), "use of closed network connection");
  errors::Error wrote = c->Write("x", After(1s));
  EXPECT_EQ(wrote.kind(), errors::Kind::kClosed);
}

TEST(Conn, ShutdownWakesReader) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto c = Conn::Dial(l->Addr(), 5s);
  ASSERT_TRUE(c.ok());
  auto s = l->Accept();
  ASSERT_TRUE(s.ok());
  std::thread reader([&] {
    char buf[4];
    auto r = c->Read(buf, sizeof buf);
    EXPECT_FALSE(r.ok());
  });
  // Gives the reader time to block in Read, so that Shutdown has a waiting thread to wake. The
  // join comes before c goes out of scope, since the thread uses it by reference.
  std::this_thread::sleep_for(20ms);
  c->Shutdown();
  reader.join();
}

// A connected pair over loopback: `near` dialled, `far` accepted.
struct Pair {
  Listener listener;
  Conn near, far;
};

Pair Connect(bool blocking = false) {
  Pair p;
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return p;
  p.listener = std::move(*l);
  auto c = Conn::Dial(p.listener.Addr(), 5s);
  auto s = p.listener.Accept();
  EXPECT_TRUE(c.ok() && s.ok());
  if (!c.ok() || !s.ok()) return p;
  p.near = std::move(*c);
  p.far = std::move(*s);
  if (blocking) {
    EXPECT_TRUE(p.near.SetBlocking().ok());
  }
  return p;
}

// Writes to s without a reader on the other side until the kernel's
// buffers are full and a write would wait.
void FillUp(Stream& s) {
  std::string big(8 << 20, 'x');
  for (int i = 0; i < 16; ++i) {
    if (!s.Write(big, After(50ms)).ok()) return;
  }
  ADD_FAILURE() << "128 MiB went out with no reader";
}

std::string TimeoutText(const char* op, const Stream& s) {
  return std::string(op) + " tcp " + s.LocalAddr() + "->" + s.RemoteAddr() +
         ": i/o timeout";
}

// Every wait on a connection with nothing to read, or no room to write,
// ends at its deadline with its direction's time-out, in blocking mode too;
// a deadline already passed ends the first wait at once.
TEST(Stream, EveryWaitEndsAtItsDeadline) {
  using Op = std::function<errors::Error(Stream&, Deadline)>;
  Op read = [](Stream& s, Deadline d) {
    char buf[8];
    auto r = s.Read(buf, sizeof buf, d);
    return r.ok() ? errors::Error() : r.error();
  };
  Op wait_readable = [](Stream& s, Deadline d) { return s.WaitReadable(d); };
  Op write = [](Stream& s, Deadline d) {
    return s.Write(std::string(64 << 20, 'x'), d);
  };
  Op wait_writable = [](Stream& s, Deadline d) { return s.WaitWritable(d); };
  struct Case {
    const char* name;
    bool blocking;
    bool full;  // the send buffers are full first
    Op op;
    const char* direction;
    Clock::duration wait;  // negative: a deadline already passed
  } cases[] = {
      {"Read", false, false, read, "read", 40ms},
      {"Read, blocking", true, false, read, "read", 40ms},
      {"Read, passed", false, false, read, "read", -1ms},
      {"WaitReadable", false, false, wait_readable, "read", 40ms},
      {"WaitReadable, passed", false, false, wait_readable, "read", -1ms},
      {"Write", false, false, write, "write", 40ms},
      {"Write, blocking", true, false, write, "write", 40ms},
      {"WaitWritable", false, true, wait_writable, "write", 40ms},
      {"WaitWritable, passed", false, true, wait_writable, "write", -1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect(c.blocking);
    if (c.full) FillUp(p.near);
    auto t0 = Clock::now();
    errors::Error err = c.op(p.near, t0 + c.wait);
    auto took = Clock::now() - t0;
    EXPECT_EQ(err.text(), TimeoutText(c.direction, p.near));
    EXPECT_TRUE(IsTimeout(err));
    if (c.wait > Clock::duration::zero()) {
      EXPECT_GE(took, c.wait);
    } else {
      EXPECT_LT(took, 1s);  // no wait to speak of
    }
  }
}

// Readiness: bytes that have arrived, and the peer's close, make a stream
// readable; a read then takes them, or meets EOF. A passed deadline asks
// without waiting; bytes already there are read whatever the deadline.
TEST(Stream, ReadinessAndWhatTheReadThenFinds) {
  Pair p = Connect();
  Deadline passed = Clock::now() - 1ms;
  EXPECT_TRUE(p.near.WaitWritable(passed).ok());
  ASSERT_TRUE(p.far.Write("ping", After(1s)).ok());
  EXPECT_TRUE(p.near.WaitReadable(After(1s)).ok());
  EXPECT_TRUE(p.near.WaitReadable(passed).ok());
  char buf[8];
  auto got = p.near.Read(buf, sizeof buf, passed);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(std::string(buf, *got), "ping");
  ASSERT_TRUE(p.far.Close().ok());
  EXPECT_TRUE(p.near.WaitReadable(After(1s)).ok());
  EXPECT_EQ(p.near.Read(buf, sizeof buf, After(1s)).error().text(), "EOF");
}

// Shutdown from another thread ends every wait that has no deadline, in
// blocking mode too: reads meet EOF, readiness waits succeed (a read would
// not block), writes fail.
TEST(Stream, ShutdownWakesEveryWait) {
  using Op = std::function<std::string(Stream&)>;
  auto text = [](const errors::Error& e) { return e.ok() ? "" : e.text(); };
  Op read = [](Stream& s) {
    char buf[8];
    auto r = s.Read(buf, sizeof buf, {});
    return r.ok() ? std::string("read ") + std::to_string(*r)
                  : r.error().text();
  };
  Op wait_readable = [&](Stream& s) { return text(s.WaitReadable({})); };
  Op write = [&](Stream& s) {
    return text(s.Write(std::string(64 << 20, 'x'), {}));
  };
  Op wait_writable = [&](Stream& s) { return text(s.WaitWritable({})); };
  struct Case {
    const char* name;
    bool blocking;
    bool full;
    Op op;
    const char* want;
    bool write_error;  // want follows "write tcp L->R: "
  } cases[] = {
      {"Read", false, false, read, "EOF", false},
      {"Read, blocking", true, false, read, "EOF", false},
      {"WaitReadable", false, false, wait_readable, "", false},
      {"Write", false, false, write, "write: broken pipe", true},
      {"Write, blocking", true, false, write, "write: broken pipe", true},
      {"WaitWritable", false, true, wait_writable, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect(c.blocking);
    if (c.full) FillUp(p.near);
    std::string got;
    std::thread waiter([&] { got = c.op(p.near); });
    std::this_thread::sleep_for(30ms);
    p.near.Shutdown();
    waiter.join();
    std::string want = c.want;
    if (c.write_error) {
      want = "write tcp " + p.near.LocalAddr() + "->" + p.near.RemoteAddr() +
             ": " + want;
    }
    EXPECT_EQ(got, want);
  }
}

// A half-close: the peer reads what was written and then EOF, and can
// still answer; writing after it fails.
TEST(Stream, CloseWriteEndsOneDirection) {
  Pair p = Connect();
  ASSERT_TRUE(p.near.Write("request", After(1s)).ok());
  ASSERT_TRUE(p.near.CloseWrite().ok());
  std::string in;
  char buf[16];
  for (;;) {
    auto r = p.far.Read(buf, sizeof buf, After(1s));
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "EOF");
      break;
    }
    in.append(buf, *r);
  }
  EXPECT_EQ(in, "request");
  ASSERT_TRUE(p.far.Write("reply", After(1s)).ok());
  auto r = p.near.Read(buf, sizeof buf, After(1s));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(std::string(buf, *r), "reply");
  EXPECT_EQ(p.near.Write("more", After(1s)).text(),
            "write tcp " + p.near.LocalAddr() + "->" + p.near.RemoteAddr() +
                ": write: broken pipe");
}

// After Close every operation fails with kClosed, naming its direction.
TEST(Stream, EveryOperationFailsAfterClose) {
  Pair p = Connect();
  ASSERT_TRUE(p.near.Close().ok());
  EXPECT_TRUE(p.near.Close().ok());
  EXPECT_EQ(p.near.fd(), -1);
  char buf[4];
  std::string where =
      " tcp " + p.near.LocalAddr() + "->" + p.near.RemoteAddr() + ": ";
  struct Case {
    const char* op;
    errors::Error err;
  } cases[] = {
      {"read", p.near.Read(buf, sizeof buf, After(1s)).error()},
      {"read", p.near.WaitReadable(After(1s))},
      {"write", p.near.Write("x", After(1s))},
      {"write", p.near.WaitWritable(After(1s))},
      {"close", p.near.CloseWrite()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), errors::Kind::kClosed) << c.op;
    EXPECT_EQ(c.err.text(), c.op + where + "use of closed network connection");
  }
}

TEST(Listener, AddressInUse) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The first listener is still alive and holds the port, so binding the same address must fail.
  auto again = Listener::Listen(l->Addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "listen tcp " + l->Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace net
