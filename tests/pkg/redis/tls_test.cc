// The Redis client over TLS, against a real redis-server with --tls-port:
// TLS and mutual TLS, ACL users, each verification failure with its text,
// pipelining and wait_replicas.
#include "pkg/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/client.h"
#include "tests/support/pki.h"
#include "tests/support/redis_server.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::FreePort;
using testsupport::IssueOptions;
using testsupport::RedisServer;
using testsupport::RespRecorder;
using testsupport::TestCA;

// A redis-server with TLS on a port of its own beside the plain one (which
// the fixture's readiness check and redis-cli use).
struct TLSServer {
  TLSServer(const TestCA& ca, const CertFiles& cert, bool auth_clients,
            std::vector<std::string> more = {})
      : tls_port(FreePort()), server(Args(ca, cert, auth_clients, more)) {}

  std::vector<std::string> Args(const TestCA& ca, const CertFiles& cert,
                                bool auth_clients,
                                const std::vector<std::string>& more) const {
    std::vector<std::string> args = {
        "--tls-port",         std::to_string(tls_port),
        "--tls-cert-file",    cert.cert,
        "--tls-key-file",     cert.key,
        "--tls-ca-cert-file", ca.cert_file(),
        "--tls-auth-clients", auth_clients ? "yes" : "no"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string tls_address() const {
    return "127.0.0.1:" + std::to_string(tls_port);
  }

  int tls_port;
  RedisServer server;
};

std::shared_ptr<const net::Upgrader> Client(const tls::ClientFiles& files) {
  auto ctx = tls::ClientContext::New(files);
  EXPECT_TRUE(ctx.ok()) << ctx.error().text();
  return ctx.ok() ? *ctx : nullptr;
}

Options TLSOptions(const std::string& addr,
                   std::shared_ptr<const net::Upgrader> upgrade) {
  Options o;
  o.addr = addr;
  o.pool_size = 4;
  o.dial_timeout = 3s;
  o.tls = std::move(upgrade);
  return o;
}

class RedisTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.server.Start().ok()); }

  TestCA ca;
  CertFiles server_cert = ca.Issue("server");
  CertFiles client_cert = ca.Issue("client");
  TLSServer redis{ca, server_cert, /*auth_clients=*/false};
};

TEST_F(RedisTLSTest, CommandsPooledAndPipelinedByAddressAndByName) {
  struct Case {
    const char* name;
    std::string addr;
    std::string server_name;
    bool pipeline;
  };
  const std::string ip = redis.tls_address();
  const std::string host = "localhost:" + std::to_string(redis.tls_port);
  for (const Case& c : {Case{"ip", ip, "", false}, Case{"host", host, "", true},
                        Case{"server_name", ip, "localhost", true}}) {
    SCOPED_TRACE(c.name);
    Options o =
        TLSOptions(c.addr, Client({ca.cert_file(), "", "", c.server_name}));
    o.pipeline = c.pipeline;
    auto client = NewClient(o);
    auto pong = client->Ping();
    ASSERT_TRUE(pong.ok()) << pong.error().text();
    // Concurrent commands: several connections, or batches on a lane.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&client, t] {
        std::string key = "k" + std::to_string(t);
        for (int i = 0; i < 50; ++i) {
          ASSERT_TRUE(client->Set(key, std::to_string(i), 60s).ok());
          auto got = client->Get(key);
          ASSERT_TRUE(got.ok()) << got.error().text();
          EXPECT_EQ(*got, std::to_string(i));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(redis.server.Cli({"get", "k3"}), "49");
    client->Close();
  }
}

// A figure of the server's INFO stats section.
int64_t ServerStat(const RedisServer& server, const std::string& name) {
  const std::string info = server.Cli({"info", "stats"});
  const size_t at = info.find("\n" + name + ":");
  return at == std::string::npos
             ? -1
             : std::stoll(info.substr(at + name.size() + 2));
}

// Many callers on one pipelined connection: their commands share writes,
// so the server reads far fewer TLS records than it runs commands, and
// every caller still gets its own values back.
TEST_F(RedisTLSTest, PipelinedCallersShareRecords) {
  Options o =
      TLSOptions(redis.tls_address(), Client({ca.cert_file(), "", "", ""}));
  o.pipeline = true;
  o.pipeline_connections = 1;
  auto client = NewClient(o);
  ASSERT_TRUE(client->Ping().ok());
  const int64_t reads = ServerStat(redis.server, "total_reads_processed");
  const int64_t runs = ServerStat(redis.server, "total_commands_processed");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        const std::string value = std::to_string(t * 1000 + i);
        if (!client->Set(key, value, 60s).ok()) ++failures;
        auto got = client->Get(key);
        if (!got.ok() || *got != value) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Both counts include the two INFO commands' own.
  const int64_t read =
      ServerStat(redis.server, "total_reads_processed") - reads;
  const int64_t ran =
      ServerStat(redis.server, "total_commands_processed") - runs;
  EXPECT_GE(ran, 6400);
  EXPECT_LT(read * 4, ran) << read << " reads for " << ran << " commands";
  client->Close();
}

TEST_F(RedisTLSTest, FailedVerificationsSayWhy) {
  TestCA other("another CA");
  CertFiles expired =
      ca.Issue("expired", IssueOptions{.from_days = -30, .to_days = -1});
  TLSServer old(ca, expired, false);
  ASSERT_TRUE(old.server.Start().ok());
  struct Case {
    const char* name;
    std::string addr;
    tls::ClientFiles files;
    std::string want;
  };
  const Case cases[] = {
      {"another CA",
       redis.tls_address(),
       {other.cert_file(), "", "", ""},
       "tls: certificate verify failed: self-signed certificate in "
       "certificate chain"},
      {"another name",
       redis.tls_address(),
       {ca.cert_file(), "", "", "redis.example.com"},
       "tls: certificate verify failed: hostname mismatch"},
      {"another address",
       redis.tls_address(),
       {ca.cert_file(), "", "", "127.0.0.2"},
       "tls: certificate verify failed: IP address mismatch"},
      {"expired",
       old.tls_address(),
       {ca.cert_file(), "", "", ""},
       "tls: certificate verify failed: certificate has expired"},
      {"plain port",
       redis.server.address(),
       {ca.cert_file(), "", "", ""},
       ""},  // any failure: the server does not speak TLS there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(TLSOptions(c.addr, Client(c.files)));
    auto pong = client->Ping();
    ASSERT_FALSE(pong.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(pong.error().text(), c.want);
    }
    client->Close();
  }
}

TEST(RedisMutualTLSTest, ClientCertificateRequired) {
  TestCA ca;
  CertFiles server_cert = ca.Issue("server");
  CertFiles client_cert = ca.Issue("client");
  TLSServer redis(ca, server_cert, /*auth_clients=*/true);
  ASSERT_TRUE(redis.server.Start().ok());

  auto with = NewClient(TLSOptions(
      redis.tls_address(),
      Client({ca.cert_file(), client_cert.cert, client_cert.key, ""})));
  auto pong = with->Ping();
  EXPECT_TRUE(pong.ok()) << pong.error().text();
  with->Close();

  auto without = NewClient(
      TLSOptions(redis.tls_address(), Client({ca.cert_file(), "", "", ""})));
  pong = without->Ping();
  ASSERT_FALSE(pong.ok());
  // Under TLS 1.3 the server refuses the missing certificate after the
  // client's side of the handshake is done, with an alert. When the
  // client's first command reaches the server after it closed, the
  // server's reset can overtake the alert, which is then lost with the
  // unread input: either way the connection fails, saying why it can.
  const std::string text = pong.error().text();
  EXPECT_TRUE(text == "tls: tlsv13 alert certificate required" ||
              text.ends_with(": connection reset by peer"))
      << text;
  without->Close();
}

TEST(RedisTLSFilesTest, UnloadableFilesNameKeyAndPath) {
  TestCA ca;
  CertFiles a = ca.Issue("a");
  CertFiles b = ca.Issue("b");
  struct Case {
    tls::ClientFiles files;
    std::string want;
  };
  const Case cases[] = {
      {{"/nonexistent/ca.pem", "", "", ""},
       "ca_file /nonexistent/ca.pem: no such file or directory"},
      {{ca.cert_file(), a.cert, b.key, ""},
       "key_file " + b.key + ": does not match cert_file " + a.cert},
      {{a.key, "", "", ""},
       "ca_file " + a.key + ": no certificate or crl found"},
  };
  for (const Case& c : cases) {
    auto ctx = tls::ClientContext::New(c.files);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text(), c.want);
  }
}

TEST(RedisACLUserTest, AuthWithUserNameAndPassword) {
  // The bytes: one "auth" with the user name before the password.
  RespRecorder peer;
  Options o;
  o.addr = peer.address();
  o.username = "otp";
  o.password = "pw";
  auto recorded = NewClient(o);
  ASSERT_TRUE(recorded->Ping().ok());
  EXPECT_EQ(peer.Received(0, 45),
            "*3\r\n$4\r\nauth\r\n$3\r\notp\r\n$2\r\npw\r\n"
            "*1\r\n$4\r\nping\r\n");
  recorded->Close();

  // A real server's ACL user, over TLS.
  TestCA ca;
  TLSServer redis(ca, ca.Issue("server"), false);
  ASSERT_TRUE(redis.server.Start().ok());
  redis.server.Cli({"acl", "setuser", "otp", "on", ">s3cret", "~*", "+@all"});
  struct Case {
    std::string user, password, want;
  };
  const Case cases[] = {
      {"otp", "s3cret", ""},
      {"otp", "wrong",
       "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const Case& c : cases) {
    Options t =
        TLSOptions(redis.tls_address(), Client({ca.cert_file(), "", "", ""}));
    t.username = c.user;
    t.password = c.password;
    auto client = NewClient(t);
    auto set = client->Set("k", "v", 60s);
    EXPECT_EQ(set.ok() ? "" : set.text(), c.want);
    client->Close();
  }
  EXPECT_EQ(redis.server.Cli({"get", "k"}), "v");
}

TEST(RedisTLSReplicaTest, WaitReplicasOverTLS) {
  TestCA ca;
  CertFiles cert = ca.Issue("server");
  TLSServer primary(ca, cert, false);
  ASSERT_TRUE(primary.server.Start().ok());
  TLSServer replica(ca, cert, false,
                    {"--tls-replication", "yes", "--replicaof", "127.0.0.1",
                     std::to_string(primary.tls_port)});
  ASSERT_TRUE(replica.server.Start().ok());
  // Bounded wait for the replica to join over TLS.
  bool joined = false;
  for (int i = 0; i < 100 && !joined; ++i) {
    joined = replica.server.Cli({"info", "replication"})
                 .find("master_link_status:up") != std::string::npos;
    if (!joined) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(joined);
  Options o =
      TLSOptions(primary.tls_address(), Client({ca.cert_file(), "", "", ""}));
  o.wait_replicas = 1;
  o.pipeline = true;
  auto client = NewClient(o);
  errors::Error set = client->Set("code", "123456", 60s);
  EXPECT_TRUE(set.ok()) << set.text();
  EXPECT_EQ(replica.server.Cli({"get", "code"}), "123456");
  client->Close();
}

}  // namespace
}  // namespace redis
