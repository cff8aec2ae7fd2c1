/*
 * Checks address parsing, dialling, listening and the life of a connection, over loopback TCP and
 * with errors compared by their exact text. Tests that need a peer listen on port 0, dial the
 * address the listener reports, and accept on the same thread. The dial can return before Accept
 * is called because the kernel completes the handshake for a listening socket. Error texts are
 * built in layers: the operation, the addresses where there are some, then the cause, which
 * Inner() returns alone.
 */
#include "pkg/net/net.h"

#include <gtest/gtest.h>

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
    // Port 0 makes the kernel pick a free port, and Addr() tells which. The address is copied out
    // because the listener ends with this block.
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().text();
    addr = l->Addr();
  }
  auto c = Conn::Dial(addr, 5s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(c.error().Inner().text(), "connect: connection refused");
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
