// The service binary with TLS everywhere: Redis over TLS with an ACL user,
// the SMSC over TLS, HTTPS on both listeners; and the start-up failure
// line of each file that cannot be loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/e2e/service_fixture.h"
#include "tests/support/pki.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::DescribeStatus;
using testsupport::RedisServer;
using testsupport::TestCA;

std::string Curl(const std::string& ca, const std::string& url,
                 const std::string& body = "") {
  std::vector<std::string> argv = {
      "curl", "-sS", "--max-time", "5", "--cacert", ca, "-w", " %{http_code}"};
  if (!body.empty()) {
    argv.insert(argv.end(),
                {"-H", "Content-Type: application/json", "-d", body});
  }
  argv.push_back(url);
  return testsupport::RunCommand(argv);
}

TEST(ServiceOverTLS, SendAndValidateWithEveryPeerOverTLS) {
  TestCA ca;
  CertFiles cert = ca.Issue("server");
  const int tls_port = testsupport::FreePort();
  RedisServer redis({"--tls-port", std::to_string(tls_port), "--tls-cert-file",
                     cert.cert, "--tls-key-file", cert.key,
                     "--tls-ca-cert-file", ca.cert_file(), "--tls-auth-clients",
                     "no"});
  ASSERT_TRUE(redis.Start().ok());
  redis.Cli({"acl", "setuser", "otp", "on", ">s3cret", "~*", "+@all"});
  Smsc smsc({"--tls-cert=" + cert.cert, "--tls-key=" + cert.key});

  ServiceSettings s;
  s.redis_address = "127.0.0.1:" + std::to_string(tls_port);
  s.smsc_address = smsc.address();
  s.database_extra =
      "  username: otp\n  password: s3cret\n  tls:\n"
      "    ca_file: " +
      ca.cert_file() + "\n";
  s.smpp_extra = "  tls: {ca_file: " + ca.cert_file() + "}\n";
  const std::string listener_tls = "  tls:\n    cert_file: " + cert.cert +
                                   "\n    key_file: " + cert.key + "\n";
  s.http_extra = listener_tls;
  s.admin_address = "auto";
  s.admin_extra = listener_tls;
  Service svc(s);
  svc.Start();
  ASSERT_TRUE(svc.WaitServing()) << Joined(svc.process().StderrLines());

  const std::string api = "https://127.0.0.1:" + std::to_string(svc.port());
  EXPECT_EQ(Curl(ca.cert_file(), api + "/sendOTP",
                 R"({"phone_number":"+15551234567"})"),
            " 200");
  auto code = smsc.CodeFor("+15551234567");
  ASSERT_TRUE(code);
  EXPECT_EQ(Curl(ca.cert_file(), api + "/validateOTP",
                 R"({"phone_number":"+15551234567","otp":")" + *code + "\"}"),
            "\"OTP validated successfully\"\n 200");
  // A failure row: the same reply as over plain TCP.
  EXPECT_EQ(Curl(ca.cert_file(), api + "/validateOTP", "{}"),
            "{\"status\":400,\"message\":\"OTP not found or expired\"}\n 400");
  std::string health = Curl(
      ca.cert_file(),
      "https://127.0.0.1:" + std::to_string(svc.admin_port()) + "/healthz");
  EXPECT_EQ(health.substr(health.size() - 4), " 200") << health;
}

TEST(ServiceOverTLS, UnloadableListenerFileEndsStartUpWithOneLine) {
  TestCA ca;
  CertFiles a = ca.Issue("a");
  CertFiles b = ca.Issue("b");
  ServiceSettings s;
  s.redis_address = "127.0.0.1:1";  // not reached: TLS is set up first
  s.smsc_address = "127.0.0.1:1";
  s.http_extra =
      "  tls: {cert_file: " + a.cert + ", key_file: " + b.key + "}\n";
  Service svc(s);
  svc.Start();
  auto status = svc.process().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << DescribeStatus(*status);
  const std::string why = "http_server.tls.key_file " + b.key +
                          ": does not match cert_file " + a.cert;
  EXPECT_TRUE(
      svc.process().WaitFor("ERROR Failed to set up TLS: " + why, 1s, true))
      << Joined(svc.process().StderrLines());
  EXPECT_NE(svc.Log("Error.log").find("Failed to set up TLS: " + why),
            std::string::npos)
      << svc.Log("Error.log");
}

}  // namespace
}  // namespace e2e
