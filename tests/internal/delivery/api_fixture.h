// A running HTTP server with the real router and handlers over an
// OTPService whose store and sender live in memory, on a free loopback
// port; and helpers to build requests and expected replies. The fixture
// takes the transport as its parameter: plain TCP, or TLS with a
// certificate from a test CA that the raw clients trust, so that every
// table runs in both and expects the same bytes inside the stream.
#ifndef LARKSPUR_TESTS_INTERNAL_DELIVERY_API_FIXTURE_H_
#define LARKSPUR_TESTS_INTERNAL_DELIVERY_API_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/delivery/routers/larkspur-routers.h"
#include "internal/service/larkspur-service.h"
#include "pkg/http/server.h"
#include "pkg/log/log.h"
#include "pkg/tls/tls.h"
#include "tests/pkg/http/raw_client.h"
#include "tests/support/fakes.h"
#include "tests/support/pki.h"

namespace apitest {

// "POST <target> HTTP/1.1" with Host and Content-Length, then body.
inline std::string Post(const std::string& target, const std::string& body,
                        const std::string& extra_headers = "") {
  // Content-Length is taken from body, so "{}" gives 2 and an empty body still declares 0.
  // extra_headers goes in verbatim before the blank line, so each header in it must carry its own
  // CRLF.
  return "POST " + target + " HTTP/1.1\r\nHost: otp.test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// A request without a body.
inline std::string Req(const std::string& method, const std::string& target,
                       const std::string& extra_headers = "") {
  // With no Content-Length here, a test can supply its own framing through extra_headers and
  // append body bytes after the result.
  return method + " " + target + " HTTP/1.1\r\nHost: otp.test\r\n" +
         extra_headers + "\r\n";
}

// The reply of a JSON writer, Date masked.
inline std::string JSONReply(const std::string& status_line,
                             const std::string& body,
                             const std::string& extra = "") {
  // Replies are compared byte for byte, so header order matters: extra lands after Content-Length,
  // just before the blank line.
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: application/json\r\nDate: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The message is inserted unescaped, so it must hold no quote or backslash. The closing newline is
// part of the body and counts in Content-Length: "Phone number is required" (24 bytes) gives 52.
inline std::string ErrorJSON(int status, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message +
         "\"}\n";
}

inline const std::string kInvalid =
    JSONReply("400 Bad Request", ErrorJSON(400, "Invalid request payload"));
inline const std::string kPhoneRequired =
    JSONReply("400 Bad Request", ErrorJSON(400, "Phone number is required"));
// Spelled out because JSONReply would add a Content-Type, which an empty reply lacks.
inline const std::string kSent =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
inline const std::string kValidated =
    JSONReply("200 OK", "\"OTP validated successfully\"\n");
// Tests cut this string by byte counts: the last 19 bytes are the body, and the last 21 also take
// in the blank line before it. Changing the text means changing those counts.
inline const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n"
    "\r\n404 page not found\n";
inline const std::string kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nDate: <date>\r\n"
    "Content-Length: 0\r\n\r\n";
// Unlike kNotAllowed this has no Allow header; it answers methods the server does not recognise,
// whatever the path.
inline const std::string kUnknownMethod =
    "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n"
    "\r\n";

// The plain reply to a request the server could not parse.
inline std::string ParseFailure(const std::string& status_line,
                                const std::string& body = "") {
  // There is no Content-Length, so the body runs until the connection closes. By default it
  // repeats the status line; the 501 replies pass their own text.
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "\r\n" +
         (body.empty() ? status_line : body);
}

enum class Transport { kPlain, kTLS };

// "Plain" or "TLS": the suffix of each test's name.
inline std::string TransportName(
    const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTLS ? "TLS" : "Plain";
}

// Instantiates a suite of APIServer tests once for each transport.
#define API_TRANSPORTS(suite) \
  INSTANTIATE_TEST_SUITE_P(   \
      Transports, suite,      \
      ::testing::Values(Transport::kPlain, Transport::kTLS), TransportName)

class APIServer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    http::ServerOptions options;
    if (GetParam() == Transport::kTLS) {
      ca_ = std::make_unique<testsupport::TestCA>();
      testsupport::CertFiles cert = ca_->Issue("api");
      auto server_tls = tls::ServerContext::New({cert.cert, cert.key, ""});
      ASSERT_TRUE(server_tls.ok()) << server_tls.error().text();
      options.tls = *server_tls;
      auto client_tls = tls::ClientContext::New({ca_->cert_file(), "", "", ""});
      ASSERT_TRUE(client_tls.ok()) << client_tls.error().text();
      client_tls_ = *client_tls;
    }
    repo_ = std::make_shared<testsupport::MemoryRepository>();
    sender_ = std::make_shared<testsupport::MemorySender>();
    logger::Loggers loggers{
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kInfo),
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kError)};
    cfg_.SMPP.Src_Phone_Number = "OTP";
    server_ = std::make_unique<http::Server>(
        routers::SetupOTPRoutes(
            service::NewOTPService(repo_, loggers, cfg_, sender_)),
        std::move(options));
    errors::Result<net::Listener> l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().text();
    addr_ = l->Addr();
    serving_ = std::thread([this, listener = std::move(*l)]() mutable {
      serve_result_ = server_->Serve(std::move(listener));
    });
  }

  void TearDown() override {
    if (!serving_.joinable()) return;  // SetUp failed
    server_->Close();
    serving_.join();
    EXPECT_TRUE(serve_result_.ok()) << serve_result_.text();
  }

  httptest::RawClient Connect() {
    errors::Result<httptest::RawClient> c =
        httptest::RawClient::Connect(addr_, client_tls_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(*c);
  }

  // Sends request on a fresh connection; returns the first reply with its
  // Date masked (and checked for its form).
  std::string RoundTrip(httptest::RawClient& c, const std::string& request,
                        bool no_body = false) {
    // Nothing is opened here: c is the caller's connection. An empty request therefore just reads
    // the next reply, which tests use when another thread does the sending.
    EXPECT_TRUE(c.Send(request).ok());
    errors::Result<std::string> reply = c.ReadReply(no_body);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    // The empty string makes the caller's comparison fail too, without dereferencing a failed
    // result.
    if (!reply.ok()) return "";
    bool dates_ok;
    std::string masked = httptest::MaskDate(*reply, &dates_ok);
    EXPECT_TRUE(dates_ok) << *reply;
    return masked;
  }

  // Whether the connection is still usable: a further request is answered.
  bool StillOpen(httptest::RawClient& c) {
    // No route matches /probe, so a 404 is expected. Bytes left over from the previous request
    // would be parsed ahead of the probe and spoil that reply, so this also checks that the
    // request was fully consumed.
    if (!c.Send(Req("GET", "/probe")).ok()) return false;
    errors::Result<std::string> reply = c.ReadReply();
    // rfind with position 0 tests for a prefix only.
    return reply.ok() && reply->rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0;
  }

  config::Config cfg_;
  std::unique_ptr<testsupport::TestCA> ca_;  // with TLS
  std::shared_ptr<const net::Upgrader> client_tls_;
  std::shared_ptr<testsupport::MemoryRepository> repo_;
  std::shared_ptr<testsupport::MemorySender> sender_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread serving_;
  errors::Error serve_result_;
};

}  // namespace apitest

#endif  // LARKSPUR_TESTS_INTERNAL_DELIVERY_API_FIXTURE_H_
