// The server over TLS: the same reply bytes as over plain TCP, curl and a
// raw TLS client, ALPN, client certificates, a garbage ClientHello, a
// stalled handshake, and a certificate renewed while serving.
#include "pkg/tls/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/server.h"
#include "tests/pkg/http/raw_client.h"
#include "tests/pkg/http/running.h"
#include "tests/support/pki.h"
#include "tests/support/redis_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using httptest::MaskDate;
using httptest::RawClient;
using testsupport::CertFiles;
using testsupport::TestCA;

using httptest::Running;

std::shared_ptr<tls::ServerContext> ServerTLS(const tls::ServerFiles& f) {
  auto ctx = tls::ServerContext::New(f);
  EXPECT_TRUE(ctx.ok()) << ctx.error().text();
  return ctx.ok() ? *ctx : nullptr;
}

// A TLS client of addr trusting ca (with a certificate when given).
errors::Result<std::unique_ptr<net::Stream>> DialTLS(
    const std::string& addr, const tls::ClientFiles& files) {
  auto ctx = tls::ClientContext::New(files);
  if (!ctx.ok()) return ctx.error();
  net::Dialer d{3s, true, std::nullopt, *ctx};
  return d.Dial(addr);
}

// Sends request and reads until the server closes (or 3 s pass).
errors::Result<std::string> Exchange(net::Stream& s, const std::string& req) {
  if (errors::Error e = s.Write(req, net::After(3s)); !e.ok()) return e;
  std::string out;
  char buf[4096];
  auto deadline = net::After(3s);
  for (;;) {
    auto n = s.Read(buf, sizeof buf, deadline);
    if (!n.ok()) {
      if (n.error().Is(errors::Kind::kEOF) && !out.empty()) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

std::string PlainExchange(const std::string& addr, const std::string& req) {
  auto c = RawClient::Connect(addr);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->Send(req).ok());
  auto got = c->ReadToClose();
  return got.ok() ? *got : got.error().text();
}

void Hello(ResponseWriter& w, Request&) { w.Write("hello"); }

class HTTPSTest : public ::testing::Test {
 protected:
  TestCA ca;
  CertFiles cert = ca.Issue("api");
  CertFiles client = ca.Issue("client");
};

TEST_F(HTTPSTest, EveryReplyByteIsThePlainOne) {
  // Each connection on a thread of its own, and parked between requests.
  for (bool park : {false, true}) {
    SCOPED_TRACE(park ? "parked" : "threads");
    ServerOptions o;
    o.limits.read_header = 2s;
    o.park_idle = park;
    Running plain(Hello, o);
    o.tls = ServerTLS({cert.cert, cert.key, ""});
    Running secure(Hello, o);
    const std::vector<std::string> rows = {
        "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        "GET /x HTTP/1.0\r\n\r\n",
        "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        "GET /x HTTP/1.1\r\n\r\n",  // no Host
        "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
        "BROKEN\r\n\r\n",
        "GET /x HTTP/2.0\r\nHost: a\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n"
        "Connection: close\r\n\r\n",
    };
    for (const std::string& req : rows) {
      SCOPED_TRACE(req);
      bool ok1 = true, ok2 = true;
      std::string want = MaskDate(PlainExchange(plain.addr, req), &ok1);
      auto s = DialTLS(secure.addr, {ca.cert_file(), "", "", ""});
      ASSERT_TRUE(s.ok()) << s.error().text();
      auto got = Exchange(**s, req);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(MaskDate(*got, &ok2), want);
      EXPECT_EQ(static_cast<tls::Stream&>(**s).Alpn(), "");  // none offered
    }
  }
}

TEST_F(HTTPSTest, CurlWithALPN) {
  ServerOptions o;
  o.tls = ServerTLS({cert.cert, cert.key, ""});
  Running secure(Hello, o);
  std::string port = secure.addr.substr(secure.addr.rfind(':') + 1);
  for (const std::string& url : {"https://127.0.0.1:" + port + "/x",
                                 "https://localhost:" + port + "/x"}) {
    std::string out = testsupport::RunCommand(
        {"curl", "-sS", "--max-time", "5", "--cacert", ca.cert_file(), "-w",
         " %{http_code} %{http_version}", url});
    EXPECT_EQ(out, "hello 200 1.1") << url;
  }
  // Without the CA, curl refuses the server: the check is the client's.
  std::string out = testsupport::RunCommand(
      {"curl", "-s", "--max-time", "5", "-w", "%{http_code}",
       "https://127.0.0.1:" + port + "/x"});
  EXPECT_EQ(out, "000");
}

TEST_F(HTTPSTest, ClientCertificateRequiredBeforeAnyHandler) {
  std::atomic<int> handled{0};
  ServerOptions o;
  o.tls = ServerTLS({cert.cert, cert.key, ca.cert_file()});
  Running secure(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        Hello(w, r);
      },
      o);
  const std::string req =
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  auto without = DialTLS(secure.addr, {ca.cert_file(), "", "", ""});
  ASSERT_TRUE(without.ok());  // TLS 1.3: the client finishes first
  auto refused = Exchange(**without, req);
  ASSERT_FALSE(refused.ok());
  // The alert, unless the server's reset (the request reached it after it
  // closed) overtook it and it was lost with the unread input.
  const std::string text = refused.error().text();
  EXPECT_TRUE(text == "tls: tlsv13 alert certificate required" ||
              text.ends_with(": connection reset by peer"))
      << text;
  EXPECT_EQ(handled.load(), 0);

  auto with =
      DialTLS(secure.addr, {ca.cert_file(), client.cert, client.key, ""});
  ASSERT_TRUE(with.ok()) << with.error().text();
  auto got = Exchange(**with, req);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_NE(got->find("\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(HTTPSTest, GarbageAndStalledHandshakesCostOneShortConnection) {
  ServerOptions o;
  o.limits.read_header = 300ms;
  o.tls = ServerTLS({cert.cert, cert.key, ""});
  Running secure(Hello, o);
  for (const std::string& garbage :
       {std::string("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"),
        std::string("\x16\x03\x01\x00\x05hello", 10),
        std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, '\0')}) {
    auto c = RawClient::Connect(secure.addr);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->Send(garbage).ok());
    // An alert at most (7 bytes), then the close.
    auto start = std::chrono::steady_clock::now();
    auto rest = c->ReadToClose();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    if (rest.ok()) {
      EXPECT_LE(rest->size(), 7u);
    }
  }
  // Silence: closed at the head's time limit.
  auto silent = RawClient::Connect(secure.addr);
  ASSERT_TRUE(silent.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->ServerClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // And the server still serves.
  auto s = DialTLS(secure.addr, {ca.cert_file(), "", "", ""});
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto got = Exchange(**s, "GET /x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got->find("hello"), std::string::npos);
}

TEST_F(HTTPSTest, RenewedCertificateIsTakenUpAndABadOneIsNot) {
  namespace fs = std::filesystem;
  const std::string crt = ca.dir() + "/live.crt", key = ca.dir() + "/live.key";
  fs::copy_file(cert.cert, crt);
  fs::copy_file(cert.key, key);
  auto ctx = ServerTLS({crt, key, ""});
  ServerOptions o;
  o.tls = ctx;
  Running secure(Hello, o);
  const std::string keep = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

  // A keep-alive connection from before the renewal.
  auto before = DialTLS(secure.addr, {ca.cert_file(), "", "", ""});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE((*before)->Write(keep, net::After(3s)).ok());
  char buf[1024];
  ASSERT_TRUE((*before)->Read(buf, sizeof buf, net::After(3s)).ok());

  TestCA next("next CA");
  CertFiles renewed = next.Issue("api");
  bool reloaded = true;
  EXPECT_TRUE(ctx->ReloadIfChanged(&reloaded).ok());
  EXPECT_FALSE(reloaded);  // nothing changed yet
  fs::copy_file(renewed.cert, crt, fs::copy_options::overwrite_existing);
  fs::copy_file(renewed.key, key, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(ctx->ReloadIfChanged(&reloaded).ok());
  EXPECT_TRUE(reloaded);

  EXPECT_TRUE(DialTLS(secure.addr, {next.cert_file(), "", "", ""}).ok());
  EXPECT_FALSE(DialTLS(secure.addr, {ca.cert_file(), "", "", ""}).ok());
  ASSERT_TRUE((*before)->Write(keep, net::After(3s)).ok());
  EXPECT_TRUE((*before)->Read(buf, sizeof buf, net::After(3s)).ok());

  // A key that does not match: refused, and the renewed pair stays.
  fs::copy_file(client.key, key, fs::copy_options::overwrite_existing);
  errors::Error bad = ctx->ReloadIfChanged(&reloaded);
  EXPECT_EQ(bad.text(),
            "key_file " + key + ": does not match cert_file " + crt);
  EXPECT_FALSE(reloaded);
  EXPECT_TRUE(DialTLS(secure.addr, {next.cert_file(), "", "", ""}).ok());
}

}  // namespace
}  // namespace http
