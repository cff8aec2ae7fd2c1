// The server over real sockets: the accept loop, its back-off, Close, and
// many clients at once.
#include "pkg/http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/http/router.h"
#include "pkg/log/log.h"
#include "tests/pkg/http/raw_client.h"
#include "tests/support/serving_model.h"

namespace http {
namespace {

const char kGet[] = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// A server on a free loopback port, served on a thread of its own.
class Running {
 public:
  explicit Running(Handler h) : server_(std::move(h), Options()) {
    errors::Result<net::Listener> l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().text();
    addr = l->Addr();
    thread_ = std::thread([this, listener = std::move(*l)]() mutable {
      result = server_.Serve(std::move(listener));
    });
  }
  ~Running() { Stop(); }
  void Cut() { server_.CutConnections(); }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Close();
    thread_.join();
  }

  std::string addr;
  errors::Error result;

  // The serving model the tests run in.
  static ServerOptions Options() {
    ServerOptions o;
    o.threads = testsupport::ServingThreads();
    return o;
  }

 private:
  Server server_;
  std::thread thread_;
};

void Hello(ResponseWriter& w, Request&) { w.Write("hello"); }

TEST(Server, BackoffSequence) {
  AcceptBackoff b;
  std::vector<std::string> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(FormatBackoff(b.Next()));
  EXPECT_EQ(waits,
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms",
                                      "160ms", "320ms", "640ms", "1s", "1s"}));
  b.Reset();
  EXPECT_EQ(FormatBackoff(b.Next()), "5ms");
}

TEST(Server, FormatBackoff) {
  using std::chrono::milliseconds;
  EXPECT_EQ(FormatBackoff(milliseconds(5)), "5ms");
  EXPECT_EQ(FormatBackoff(milliseconds(640)), "640ms");
  EXPECT_EQ(FormatBackoff(milliseconds(1000)), "1s");
}

TEST(Server, ListenFailureIsReturned) {
  errors::Result<net::Listener> taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  Server s(Hello);
  EXPECT_EQ(s.ListenAndServe(taken->Addr()).text(),
            "listen tcp " + taken->Addr() + ": bind: address already in use");
  EXPECT_FALSE(s.ListenAndServe("127.0.0.1").ok());  // no port
}

TEST(Server, CloseEndsServingAndOpenConnections) {
  Running r(Hello);
  errors::Result<httptest::RawClient> c = httptest::RawClient::Connect(r.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Send(kGet).ok());
  errors::Result<std::string> reply = c->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_NE(reply->find("\r\n\r\nhello"), std::string::npos);
  // The connection is idle, kept alive; Close ends it and Serve.
  r.Stop();
  EXPECT_TRUE(r.result.ok()) << r.result.text();
  EXPECT_TRUE(c->ServerClosed());
  EXPECT_FALSE(net::Conn::Dial(r.addr, std::chrono::milliseconds(500)).ok());
}

TEST(Server, CutConnectionsLetsNoFurtherReplyOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;  // guarded by mu
  std::atomic<int> written{0};
  Running r([&](ResponseWriter& w, Request&) {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    w.Write("too late");
    ++written;
  });
  errors::Result<httptest::RawClient> c = httptest::RawClient::Connect(r.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Send(kGet).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  r.Cut();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The handler runs to its end; its reply goes nowhere.
  EXPECT_TRUE(c->ServerClosed());
  // A connection accepted after the cut is closed before it is read.
  errors::Result<httptest::RawClient> later =
      httptest::RawClient::Connect(r.addr);
  ASSERT_TRUE(later.ok());
  later->Send(kGet);  // may already fail
  EXPECT_TRUE(later->ServerClosed());
  r.Stop();
  EXPECT_EQ(written.load(), 1);
}

// Without time limits connections wait in blocking mode; the linger after
// an error reply still ends at its own deadline while the client, which
// sent more than the server read, keeps its side open.
TEST(Server, ErrorReplyLingersForABoundedTimeWithoutLimits) {
  Running r(Hello);
  errors::Result<httptest::RawClient> c = httptest::RawClient::Connect(r.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\n\r\nunread").ok());
  errors::Result<std::string> reply = c->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->find("HTTP/1.1 400 Bad Request: missing required Host"), 0u)
      << *reply;
  EXPECT_TRUE(c->ServerClosed());  // its sending side, at once
  // A lingering server reads what comes; once it has closed, the kernel
  // answers with a reset, and a later write fails.
  errors::Error sent;
  for (int i = 0; i < 60 && sent.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = c->Send("x");
  }
  EXPECT_FALSE(sent.ok());
}

TEST(Server, ManyClientsAtOnce) {
  std::atomic<int> handled{0};
  Running r([&](ResponseWriter& w, Request& req) {
    ++handled;
    char buf[64];
    std::string body;
    for (;;) {
      errors::Result<size_t> n = req.body->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      body.append(buf, *n);
    }
    w.Write(body);
  });
  constexpr int kClients = 32, kRequests = 20;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      errors::Result<httptest::RawClient> c =
          httptest::RawClient::Connect(r.addr);
      if (!c.ok()) return;
      for (int j = 0; j < kRequests; ++j) {
        std::string body = std::to_string(i) + "/" + std::to_string(j);
        if (!c->Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body)
                 .ok()) {
          return;
        }
        errors::Result<std::string> reply = c->ReadReply();
        if (reply.ok() && reply->size() >= body.size() &&
            reply->compare(reply->size() - body.size(), body.size(), body) ==
                0) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_EQ(handled.load(), kClients * kRequests);
}

// Runs the process out of file descriptors so that accept fails, and reads
// the process log (standard error) the server writes meanwhile.
class AcceptBackoff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(log_path_, sizeof log_path_, "/tmp/http_backoff_XXXXXX");
    int fd = mkstemp(log_path_);
    ASSERT_GE(fd, 0);
    saved_stderr_ = dup(2);
    dup2(fd, 2);
    close(fd);
    // Opened now: once the test has used up every descriptor, the log could
    // not be opened any more.
    read_fd_ = open(log_path_, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_fd_, 0);
    getrlimit(RLIMIT_NOFILE, &saved_limit_);
  }
  void TearDown() override {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_limit_);
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    close(read_fd_);
    unlink(log_path_);
  }

  // Opens descriptors until none is left, then frees `spare` of them.
  void Exhaust(int spare) {
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    Release(spare);
  }
  void Release(int n) {
    for (int i = 0; i < n && !fillers_.empty(); ++i) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  std::vector<std::string> Waits() {
    std::string log;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(read_fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      log.append(buf, static_cast<size_t>(n));
      off += n;
    }
    // No streams here: with every descriptor in use, the sanitizers cannot
    // check the virtual bases of a stream object.
    std::vector<std::string> waits;
    for (size_t pos = 0; pos < log.size();) {
      size_t nl = log.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = log.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.find(" http: Accept error: ") == std::string::npos) continue;
      EXPECT_NE(line.find(": too many open files; retrying in "),
                std::string::npos)
          << line;
      waits.push_back(line.substr(line.rfind(' ') + 1));
    }
    return waits;
  }

  char log_path_[64];
  int saved_stderr_ = -1;
  int read_fd_ = -1;
  rlimit saved_limit_{};
  std::vector<int> fillers_;
};

TEST_F(AcceptBackoff, LogsAndRetriesUntilDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (pipes for their
  // checks and reports) and end the process when none is left; the plain
  // build runs this test.
  GTEST_SKIP() << "needs a process that can run out of descriptors safely";
#endif
  rlimit low = saved_limit_;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Running r(Hello);
  // Take the logging path once while descriptors are plentiful: the
  // sanitizers' first check of a virtual call needs a pipe.
  logging::Printf("warming up", {});
  // And one request answered, so that the server holds what it serves
  // with (the descriptors of its event loops, when it has them); read to
  // the server's close, so that its side of the connection is gone too.
  {
    errors::Result<net::Conn> warm =
        net::Conn::Dial(r.addr, std::chrono::seconds(1));
    ASSERT_TRUE(warm.ok()) << warm.error().text();
    ASSERT_TRUE(warm->Write("GET /x HTTP/1.1\r\nHost: a\r\n"
                            "Connection: close\r\n\r\n",
                            net::After(std::chrono::seconds(2)))
                    .ok());
    char buf[512];
    for (;;) {
      errors::Result<size_t> got =
          warm->Read(buf, sizeof buf, net::After(std::chrono::seconds(3)));
      if (!got.ok()) {
        ASSERT_TRUE(got.error().Is(errors::Kind::kEOF)) << got.error().text();
        break;
      }
    }
  }
  // One descriptor left: the client's socket takes it, so the server's
  // accept has none.
  Exhaust(1);
  errors::Result<net::Conn> c1 =
      net::Conn::Dial(r.addr, std::chrono::seconds(1));
  ASSERT_TRUE(c1.ok()) << c1.error().text();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Waits().size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> waits = Waits();
  // Checked once descriptors are free again: a failing check needs some.
  Release(8);
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 6),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms",
                                      "160ms"}));
  // With descriptors free, the waiting connection is accepted and served.
  ASSERT_TRUE(c1->Write(kGet, net::After(std::chrono::seconds(2))).ok());
  char buf[512];
  errors::Result<size_t> n =
      c1->Read(buf, sizeof buf, net::After(std::chrono::seconds(3)));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace http
