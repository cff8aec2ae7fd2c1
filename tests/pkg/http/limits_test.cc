// The server's time limits, connection caps and parked idle connections,
// over real sockets on loopback, with raw clients that stall at each point
// of a request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/server.h"
#include "tests/pkg/http/raw_client.h"
#include "tests/pkg/http/running.h"
#include "tests/support/serving_model.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char kGet[] = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
const char k408[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n408 Request Timeout";

using httptest::Running;

// Reads the request body to its end and answers with method and body.
void Echo(ResponseWriter& w, Request& r) {
  std::string body;
  char buf[256];
  for (;;) {
    errors::Result<size_t> n = r.body->Read(buf, sizeof buf);
    if (!n.ok()) {
      w.WriteHeader(400);
      return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  w.Write(r.method + " " + body);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

httptest::RawClient Connect(const std::string& addr) {
  errors::Result<httptest::RawClient> c = httptest::RawClient::Connect(addr);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(*c);
}

// Everything the server sends until it closes, or what came before a read
// failed; *closed says whether the server did close.
std::string UntilClose(httptest::RawClient& c, bool* closed) {
  errors::Result<std::string> all = c.ReadToClose();
  *closed = all.ok() || all.error().text().find("reset") != std::string::npos;
  return all.ok() ? *all : "";
}

class Limits : public ::testing::TestWithParam<bool> {
 protected:
  ServerOptions Options(ConnLimits limits) {
    ServerOptions o;
    o.limits = limits;
    o.park_idle = GetParam();
    o.park_after = milliseconds(0);  // every wait for a request is parked
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Parked, Limits, ::testing::Bool(), [](const auto& p) {
  return p.param ? "Parked" : "ThreadPerConn";
});

// A client stalls at one point of its request; the server must answer
// with the expected bytes (none, or 408) and close, not earlier than the
// limit and well before the client would have finished.
struct StallCase {
  const char* name;
  ConnLimits limits;
  std::vector<std::string> before;  // whole requests answered first
  std::string sent;                 // then these bytes, and nothing more
  bool trickle;                     // sent one byte every 100 ms
  std::string want;                 // what the server sends after `before`
  milliseconds at_least;            // from the first byte of `sent`
};

TEST_P(Limits, StalledClientsAreCutOffAtTheLimit) {
  const milliseconds k300(300), k500(500);
  const std::string partial_head = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string partial_body =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc";
  const StallCase cases[] = {
      {"idle before the first request",
       {.idle = k300},
       {},
       "",
       false,
       "",
       k300},
      {"idle after a request", {.idle = k300}, {kGet}, "", false, "", k300},
      {"nothing sent on a new connection",
       {.read_header = k300},
       {},
       "",
       false,
       "",
       k300},
      {"mid-head", {.read_header = k500}, {}, partial_head, false, k408, {}},
      {"mid-head, whole-request limit",
       {.read = k500},
       {},
       partial_head,
       false,
       k408,
       {}},
      // The head limit of a later request starts with its first byte: the
      // pause before it (longer than the limit) does not count.
      {"mid-head of a later request",
       {.read_header = k500},
       {kGet},
       partial_head,
       false,
       k408,
       k500},
      {"mid-body", {.read = k500}, {}, partial_body, false, k408, {}},
      {"trickled head",
       {.read_header = k500},
       {},
       partial_head,
       true,
       k408,
       k500},
      {"trickled body", {.read = k500}, {}, partial_body, true, k408, k500},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(Echo, Options(c.limits));
    httptest::RawClient client = Connect(r.addr);
    for (const std::string& req : c.before) {
      ASSERT_TRUE(client.Send(req).ok());
      errors::Result<std::string> reply = client.ReadReply();
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      ASSERT_EQ(reply->substr(0, 15), "HTTP/1.1 200 OK");
    }
    if (!c.before.empty() && !c.sent.empty()) {
      std::this_thread::sleep_for(milliseconds(700));
    }
    Clock::time_point t0 = Clock::now();
    std::atomic<bool> stop{false};
    std::thread trickler;
    if (c.trickle) {
      // Bounded: at most 60 bytes, 6 s, whatever the server does.
      trickler = std::thread([&] {
        for (size_t i = 0; i < c.sent.size() && !stop; ++i) {
          if (!client.stream().Write(c.sent.substr(i, 1), {}).ok()) break;
          std::this_thread::sleep_for(milliseconds(100));
        }
      });
    } else if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent).ok());
    }
    bool closed = false;
    std::string got = UntilClose(client, &closed);
    Clock::duration took = Clock::now() - t0;
    stop = true;
    if (trickler.joinable()) trickler.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, c.want);
    EXPECT_GE(took, c.at_least - milliseconds(20)) << Seconds(took);
    // A trickled request would have taken 2.5 s and more.
    if (c.trickle) {
      EXPECT_LT(took, milliseconds(2500)) << Seconds(took);
    }
  }
}

TEST_P(Limits, ReplyThatCannotBeWrittenInTimeClosesTheConnection) {
  // 1 MiB per reply, 32 pipelined requests: far more than the socket
  // buffers hold while the client reads nothing.
  const std::string mib(1 << 20, 'x');
  Running r(
      [&](ResponseWriter& w, Request&) {
        for (int i = 0; i < 16; ++i) w.Write(mib.substr(0, mib.size() / 16));
      },
      Options({.write = milliseconds(500)}));
  httptest::RawClient client = Connect(r.addr);
  std::string pipelined;
  for (int i = 0; i < 32; ++i) pipelined += kGet;
  ASSERT_TRUE(client.Send(pipelined).ok());
  std::this_thread::sleep_for(milliseconds(1500));
  bool closed = false;
  std::string got = UntilClose(client, &closed);
  // Without the limit the server would write every reply and then wait
  // for more requests: the read would end in a time-out instead.
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), 32 * mib.size());
}

TEST_P(Limits, RequestsWithinTheLimitsAreServed) {
  Running r(Echo, Options({.read_header = milliseconds(2000),
                           .read = milliseconds(2000),
                           .write = milliseconds(2000),
                           .idle = milliseconds(2000)}));
  httptest::RawClient client = Connect(r.addr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client
                    .Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: "
                          "2\r\n\r\nhi")
                    .ok());
    errors::Result<std::string> reply = client.ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_NE(reply->find("\r\n\r\nPOST hi"), std::string::npos) << *reply;
    std::this_thread::sleep_for(milliseconds(300));
  }
}

// A connection from a chosen loopback source address.
int DialFrom(const std::string& source, const std::string& addr) {
  auto [host, port] = *net::SplitHostPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  int one = 1;  // the port is picked at connect
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one GET on fd; the first bytes of the reply, or "" when the
// server closed at once.
std::string RequestOn(int fd) {
  if (::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) < 0) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct CapCase {
  const char* name;
  size_t max, per_client;
  std::vector<const char*> sources;  // opened in order, each kept open
  std::vector<bool> served;
};

TEST_P(Limits, ConnectionsBeyondACapAreClosedAtOnceAndCounted) {
  const CapCase cases[] = {
      {"in all",
       2,
       0,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
       {true, true, false}},
      {"per client",
       0,
       1,
       {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"},
       {true, false, true, false}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{0};
    ServerOptions o = Options({});
    o.max_connections = c.max;
    o.max_connections_per_client = c.per_client;
    o.on_refused = [&] { ++refused; };
    Running r(Echo, o);
    std::vector<int> fds;
    int want_refused = 0;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      int fd = DialFrom(c.sources[i], r.addr);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      std::string reply = RequestOn(fd);
      EXPECT_EQ(reply.substr(0, 15), c.served[i] ? "HTTP/1.1 200 OK" : "")
          << "connection " << i;
      if (!c.served[i]) ++want_refused;
    }
    EXPECT_EQ(refused.load(), want_refused);
    // Once the first connection has gone, its place is free again.
    ::close(fds[0]);
    bool served = false;
    for (int tries = 0; tries < 50 && !served; ++tries) {
      int fd = DialFrom(c.sources[0], r.addr);
      served = RequestOn(fd).substr(0, 15) == "HTTP/1.1 200 OK";
      if (served) {
        fds[0] = fd;
      } else {
        ::close(fd);
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    EXPECT_TRUE(served);
    for (int fd : fds) ::close(fd);
  }
}

// The same requests, pipelined in one write and trickled byte by byte,
// give the same bytes whether idle connections are parked or not, and
// whether limits are set or not.
TEST(LimitsParked, SameBytesWithAndWithoutParking) {
  const std::string pipelined =
      std::string(kGet) +
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
      "HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n" +
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  const std::string trickled =
      "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string last =
      "GET /end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<std::string> outputs;
  for (bool park : {false, true}) {
    for (bool limited : {false, true}) {
      ServerOptions o;
      o.park_idle = park;
      o.park_after = milliseconds(0);
      if (limited) {
        o.limits = {milliseconds(5000), milliseconds(5000), milliseconds(5000),
                    milliseconds(5000)};
      }
      Running r(Echo, o);
      httptest::RawClient c = Connect(r.addr);
      ASSERT_TRUE(c.Send(pipelined).ok());
      for (char ch : trickled) {
        ASSERT_TRUE(c.Send(std::string(1, ch)).ok());
        std::this_thread::sleep_for(milliseconds(2));
      }
      ASSERT_TRUE(c.Send(last).ok());
      errors::Result<std::string> all = c.ReadToClose();
      ASSERT_TRUE(all.ok()) << all.error().text();
      bool dates_ok;
      outputs.push_back(httptest::MaskDate(*all, &dates_ok));
      EXPECT_TRUE(dates_ok);
    }
  }
  EXPECT_NE(outputs[0].find("POST xyz"), std::string::npos) << outputs[0];
  for (size_t i = 1; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], outputs[0]) << i;
  }
}

// Connections that take turns share threads when parked, and have one
// each otherwise. (Connections that arrive while no thread waits get a new
// thread each, like the connections of a server that does not park.)
TEST(LimitsParked, ThreadsAreReusedAcrossConnections) {
  for (bool park : {false, true}) {
    SCOPED_TRACE(park ? "parked" : "thread per connection");
    std::mutex mu;
    std::set<std::thread::id> ids;
    ServerOptions o;
    o.park_idle = park;
    o.park_after = milliseconds(0);
    Running r(
        [&](ResponseWriter& w, Request&) {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
          w.Write("ok");
        },
        o);
    // Each connection opens once the one before it has been answered and
    // parked, so that a parked server has a thread waiting for it.
    constexpr int kConns = 8;
    std::vector<httptest::RawClient> clients;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kConns; ++i) {
        if (round == 0) clients.push_back(Connect(r.addr));
        httptest::RawClient& c = clients[static_cast<size_t>(i)];
        ASSERT_TRUE(c.Send(kGet).ok());
        ASSERT_TRUE(c.ReadReply().ok());
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    std::lock_guard lock(mu);
    if (size_t loops = testsupport::ServingThreads(); loops > 0) {
      // On event loops, whether parking is asked for or not: the loops'
      // threads serve every connection.
      EXPECT_LE(ids.size(), loops);
    } else if (park) {
      EXPECT_LT(ids.size(), static_cast<size_t>(kConns));
    } else {
      EXPECT_EQ(ids.size(), static_cast<size_t>(kConns));
    }
  }
}

// A handler that waits (for the store, say) holds its thread, not the
// others: the parking set starts another thread to watch the rest.
TEST(LimitsParked, ABlockedHandlerDoesNotHoldOthersBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ServerOptions o;
  o.park_idle = true;
  o.park_after = milliseconds(0);
  Running r(
      [&](ResponseWriter& w, Request& req) {
        std::unique_lock lock(mu);
        if (req.path == "/wait") {
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
          w.Write(released ? "released" : "timed out");
        } else {
          released = true;
          cv.notify_all();
          w.Write("release");
        }
      },
      o);
  httptest::RawClient waiting = Connect(r.addr);
  httptest::RawClient releasing = Connect(r.addr);
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n").ok());
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(releasing.Send(kGet).ok());
  errors::Result<std::string> second = releasing.ReadReply();
  ASSERT_TRUE(second.ok()) << second.error().text();
  errors::Result<std::string> first = waiting.ReadReply();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_NE(first->find("\r\n\r\nreleased"), std::string::npos) << *first;
}

TEST(LimitsParked, CloseEndsParkedConnections) {
  ServerOptions o;
  o.park_idle = true;
  auto r = std::make_unique<Running>(Echo, o);
  httptest::RawClient fresh = Connect(r->addr);
  httptest::RawClient served = Connect(r->addr);
  ASSERT_TRUE(served.Send(kGet).ok());
  ASSERT_TRUE(served.ReadReply().ok());
  r.reset();
  EXPECT_TRUE(fresh.ServerClosed());
  EXPECT_TRUE(served.ServerClosed());
}

}  // namespace
}  // namespace http
