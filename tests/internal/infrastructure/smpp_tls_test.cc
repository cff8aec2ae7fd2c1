// The SMPP client over TLS against the simulator's TLS listener: sends over
// TLS and mutual TLS, a failed handshake as a failed connect (logged and
// retried), and files that cannot be loaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/smpp.h"
#include "tests/internal/infrastructure/sim_process.h"
#include "tests/support/pki.h"

namespace smpp {
namespace {

using namespace std::chrono_literals;
using simtest::SimProcess;
using testsupport::CertFiles;
using testsupport::IssueOptions;
using testsupport::TestCA;

config::Config TLSConfig(const std::string& addr, config::TLS tls) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = addr;
  cfg.SMPP.User = "otp";
  cfg.SMPP.Pass = "pw";
  cfg.SMPP.Src_Phone_Number = "12345";
  cfg.SMPP.TLS = std::move(tls);
  return cfg;
}

ClientOptions Fast() {
  ClientOptions o;
  o.startup_pause = 200ms;
  o.session.answer_timeout = 1s;
  o.session.bind_timeout = 1s;
  o.session.retry_unit = 100ms;
  return o;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SimFlags(const CertFiles& cert,
                                  const std::string& client_ca = "") {
  std::vector<std::string> flags = {"--tls-cert=" + cert.cert,
                                    "--tls-key=" + cert.key};
  if (!client_ca.empty()) flags.push_back("--tls-client-ca=" + client_ca);
  return flags;
}

TEST(SMPPOverTLS, SendsOverTLSAndMutualTLS) {
  TestCA ca;
  CertFiles server = ca.Issue("smsc");
  CertFiles client = ca.Issue("client");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    config::TLS tls;
  };
  const Case cases[] = {
      {"tls", SimFlags(server), {ca.cert_file(), "", "", "", ""}},
      {"by name", SimFlags(server), {ca.cert_file(), "", "", "localhost", ""}},
      {"mutual",
       SimFlags(server, ca.cert_file()),
       {ca.cert_file(), client.cert, client.key, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = SimProcess::Start(c.flags);
    ASSERT_TRUE(sim);
    config::Config cfg = TLSConfig(sim->addr(), c.tls);
    auto got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
    ASSERT_TRUE(got.ok()) << got.error().text();
    errors::Error err = (*got)->SendSMS(cfg, "+15551234567", "654321");
    EXPECT_TRUE(err.ok()) << err.text();
    auto line = sim->WaitLine("SMS ", 2s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find("text=654321"), std::string::npos) << line->text;
    for (auto& bind : (*got)->Binds) bind->Stop();
  }
}

TEST(SMPPOverTLS, FailedHandshakeIsLoggedAndRetried) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/smpp-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path old = fs::current_path();
  fs::current_path(dir);

  TestCA ca;
  CertFiles expired =
      ca.Issue("expired", IssueOptions{.from_days = -30, .to_days = -1});
  auto bad = SimProcess::Start(SimFlags(expired));
  ASSERT_TRUE(bad);
  const std::string addr = bad->addr();
  config::Config cfg = TLSConfig(addr, {ca.cert_file(), "", "", "", ""});
  cfg.Env = "development";
  const logger::Loggers log = *logger::SetupLogger(cfg.Env);
  auto fut = std::async(std::launch::async,
                        [&] { return NewSMPPClient(cfg, log, Fast()); });

  const std::string want =
      " level=ERROR msg=\"Failed to connect: tls: certificate verify failed: "
      "certificate has expired\"\n";
  const fs::path error_log = dir / "logs" / "Error.log";
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    logged = ReadFile(error_log).find(want) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged) << ReadFile(error_log);

  // A renewed certificate on the same port: the next retry binds.
  bad.reset();
  CertFiles renewed = ca.Issue("renewed");
  auto good = SimProcess::Start({"--port=" + addr.substr(addr.rfind(':') + 1),
                                 "--tls-cert=" + renewed.cert,
                                 "--tls-key=" + renewed.key});
  if (good) {
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto got = fut.get();
    ASSERT_TRUE(got.ok());
    for (auto& bind : (*got)->Binds) bind->Stop();
  }
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_TRUE(good);
}

TEST(SMPPOverTLS, UnloadableFileEndsStartUp) {
  config::Config cfg =
      TLSConfig("127.0.0.1:1", {"/nonexistent/ca.pem", "", "", "", ""});
  auto got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "smpp.tls.ca_file /nonexistent/ca.pem: no such file or directory");
  cfg.SMPP.TLS = {"", "", "", "", "/x.pem"};
  got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "smpp.tls.client_ca_file: not a client setting");
}

}  // namespace
}  // namespace smpp
