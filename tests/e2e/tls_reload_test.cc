// A certificate renewed under load, through the real binary: HTTPS clients
// on keep-alive connections and on a new connection per request go on
// while the certificate and key files are replaced with a renewed pair.
// No request may fail, and connections made after the reload is logged
// must be shown the renewed certificate. The service looks at the files
// every 100 ms here rather than every 30 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tls/tls.h"
#include "tests/e2e/service_fixture.h"
#include "tests/pkg/http/raw_client.h"
#include "tests/support/pki.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::IssueOptions;
using testsupport::RedisServer;
using testsupport::TestCA;

// The serial number and expiry that a new TLS connection to port is shown,
// as `openssl x509 -noout -serial -enddate` prints them.
std::string ServedCertificate(int port) {
  return testsupport::RunCommand(
      {"sh", "-c",
       "timeout 10 openssl s_client -connect 127.0.0.1:" +
           std::to_string(port) +
           " </dev/null 2>/dev/null | openssl x509 -noout -serial -enddate"});
}

std::string FileCertificate(const std::string& path) {
  return testsupport::RunCommand(
      {"openssl", "x509", "-in", path, "-noout", "-serial", "-enddate"});
}

// What every client sees and counts, shared by the load threads.
struct Tally {
  std::atomic<int> before{0};  // exchanges begun before the reload was seen
  // Exchanges begun after it, on keep-alive connections [0] and on new
  // ones [1].
  std::atomic<int> after[2] = {0, 0};
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu; the first few
  void Fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (failures.size() < 10) failures.push_back(why);
  }
};

TEST(TLSRenewal, UnderLoadNoRequestFailsAndNewConnectionsGetTheNewPair) {
  namespace fs = std::filesystem;
  TestCA ca;
  CertFiles live = ca.Issue("live");
  RedisServer redis;
  ASSERT_TRUE(redis.Start().ok());
  Smsc smsc;

  ServiceSettings s;
  s.redis_address = redis.address();
  s.smsc_address = smsc.address();
  s.http_extra = "  tls:\n    cert_file: " + live.cert +
                 "\n    key_file: " + live.key + "\n";
  s.environment = {"LARKSPUR_TLS_RELOAD_INTERVAL_MS=100"};
  Service svc(s);
  svc.Start();
  ASSERT_TRUE(svc.WaitServing()) << Joined(svc.process().StderrLines());
  const std::string addr = "127.0.0.1:" + std::to_string(svc.port());
  const std::string old_pair = ServedCertificate(svc.port());
  ASSERT_EQ(old_pair, FileCertificate(live.cert));

  auto trust = tls::ClientContext::New({ca.cert_file(), "", "", ""});
  ASSERT_TRUE(trust.ok()) << trust.error().text();
  const std::shared_ptr<const net::Upgrader> client_tls = *trust;
  const std::string body = R"({"phone_number":"+15550100","otp":"1"})";
  const std::string want_head = "HTTP/1.1 400 Bad Request\r\n";
  const std::string want_body =
      "{\"status\":400,\"message\":\"OTP not found or expired\"}\n";
  auto request = [&](bool close) {
    return "POST /validateOTP HTTP/1.1\r\nHost: otp.test\r\n" +
           std::string(close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  Tally tally;
  std::atomic<bool> reloaded{false}, stop{false};
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // One exchange on c; false (and a failure counted) when it went wrong.
  auto exchange = [&](httptest::RawClient& c, bool close) {
    const bool after = reloaded.load();
    if (errors::Error e = c.Send(request(close)); !e.ok()) {
      tally.Fail("send: " + e.text());
      return false;
    }
    errors::Result<std::string> reply = c.ReadReply();
    if (!reply.ok()) {
      tally.Fail("reply: " + reply.error().text());
      return false;
    }
    if (!reply->starts_with(want_head) || !reply->ends_with(want_body)) {
      tally.Fail("reply: " + *reply);
      return false;
    }
    ++(after ? tally.after[close ? 1 : 0] : tally.before);
    return true;
  };
  auto running = [&](int done) {
    return !stop.load() && done < 200000 &&
           std::chrono::steady_clock::now() < give_up;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    // Keep-alive: one connection for the whole run, across the renewal.
    clients.emplace_back([&] {
      auto c = httptest::RawClient::Connect(addr, client_tls);
      if (!c.ok()) return tally.Fail("dial: " + c.error().text());
      for (int done = 0; running(done) && exchange(*c, false); ++done) {
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    // A new connection, and so a new handshake, for every request.
    clients.emplace_back([&] {
      for (int done = 0; running(done); ++done) {
        auto c = httptest::RawClient::Connect(addr, client_tls);
        if (!c.ok()) return tally.Fail("dial: " + c.error().text());
        if (!exchange(*c, true)) return;
      }
    });
  }

  // Load first, then the renewal: both files renamed into place, key first.
  std::this_thread::sleep_for(500ms);
  CertFiles renewed = ca.Issue("renewed", IssueOptions{.to_days = 60});
  const std::string new_pair = FileCertificate(renewed.cert);
  EXPECT_NE(new_pair, old_pair);  // threads run: no early return
  fs::rename(renewed.key, live.key);
  fs::rename(renewed.cert, live.cert);
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    std::this_thread::sleep_for(20ms);
    logged =
        svc.Log("Info.log").find("TLS certificate reloaded: http_server") !=
        std::string::npos;
  }
  reloaded = true;
  // Load goes on past the reload, until both kinds of client have made a
  // good number of requests since (or the time runs out).
  for (int i = 0; i < 200 && (tally.after[0] < 100 || tally.after[1] < 100);
       ++i)
    std::this_thread::sleep_for(10ms);
  const std::string served = ServedCertificate(svc.port());
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(logged) << svc.Log("Info.log") << svc.Log("Error.log");
  EXPECT_EQ(served, new_pair) << "before: " << old_pair;
  {
    std::lock_guard lock(tally.mu);
    EXPECT_TRUE(tally.failures.empty()) << Joined(tally.failures);
  }
  EXPECT_GT(tally.before.load(), 0);
  EXPECT_GT(tally.after[0].load(), 0);
  EXPECT_GT(tally.after[1].load(), 0);
  std::printf(
      "[renewal] %d requests before the reload; after it %d on keep-alive "
      "connections and %d on new ones\n",
      tally.before.load(), tally.after[0].load(), tally.after[1].load());
}

}  // namespace
}  // namespace e2e
