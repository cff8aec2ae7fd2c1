// The Redis OTP repository against a real redis-server, and against a
// recording peer for the exact bytes of its commands.
#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/repository/larkspur-repository.h"
#include "pkg/log/log.h"
#include "tests/support/redis_server.h"

namespace repository {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::RespRecorder;

// Keeps every line written to it.
class CaptureSink : public logging::Sink {
 public:
  explicit CaptureSink(std::vector<std::string>* lines, std::mutex* mu)
      : lines_(lines), mu_(mu) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::vector<std::string>* lines_;
  std::mutex* mu_;
};

class RepositoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<OTPRepository> Repo(const std::string& address) {
    redis::Options o;
    o.addr = address;
    o.pool_size = 4;
    client_ = redis::NewClient(o);
    logger::Loggers loggers{
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kInfo),
        logging::NewKeyValueLogger(std::make_unique<CaptureSink>(&lines_, &mu_),
                                   logging::Level::kError)};
    return NewOTPRepository(client_, loggers);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Ttl(RedisServer& server, const std::string& key) {
    std::string out = server.Cli({"ttl", key});
    int n = -100;
    std::from_chars(out.data(), out.data() + out.size(), n);
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::shared_ptr<redis::Client> client_;
};

TEST_F(RepositoryTest, SendsOneCommandPerOperation) {
  RespRecorder peer;
  auto repo = Repo(peer.address());
  peer.Script({"+OK\r\n", "$6\r\n012345\r\n"});
  EXPECT_TRUE(repo->SaveOTP("+1 555 0100", "012345").ok());
  auto code = repo->GetOTP("+1 555 0100");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "012345");
  const std::string want =
      "*5\r\n$3\r\nset\r\n$11\r\n+1 555 0100\r\n$6\r\n012345\r\n"
      "$2\r\nex\r\n$3\r\n300\r\n"
      "*2\r\n$3\r\nget\r\n$11\r\n+1 555 0100\r\n";
  EXPECT_EQ(peer.Received(0, want.size()), want);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RepositoryTest, GetOTPTimestampSendsNothing) {
  RespRecorder peer;
  auto repo = Repo(peer.address());
  auto ts = repo->GetOTPTimestamp("+15550100");
  ASSERT_FALSE(ts.ok());
  EXPECT_EQ(ts.error().text(), "no time of issue is stored");
  EXPECT_EQ(client_->Stats().open, 0);
  EXPECT_EQ(peer.Connections(), 0u);
}

TEST_F(RepositoryTest, StoresUnderTheExactNumberFor300Seconds) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  ASSERT_TRUE(repo->SaveOTP("+1 555 0100", "000123").ok());
  EXPECT_EQ(server.Cli({"get", "+1 555 0100"}), "000123");
  EXPECT_EQ(server.Cli({"exists", "15550100"}), "0");
  int ttl = Ttl(server, "+1 555 0100");
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // A check changes neither the value nor the lifetime.
  ASSERT_EQ(server.Cli({"expire", "+1 555 0100", "100"}), "1");
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "000123");
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "000123");
  EXPECT_LE(Ttl(server, "+1 555 0100"), 100);

  // A second send replaces the code and restarts the lifetime.
  ASSERT_TRUE(repo->SaveOTP("+1 555 0100", "999999").ok());
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "999999");
  EXPECT_GT(Ttl(server, "+1 555 0100"), 290);

  EXPECT_EQ(repo->GetOTP("15550100").error().text(), "redis: nil");
  EXPECT_EQ(repo->GetOTP("").error().text(), "redis: nil");
  ASSERT_EQ(server.Cli({"pexpire", "+1 555 0100", "1"}), "1");
  for (int i = 0; i < 100 && repo->GetOTP("+1 555 0100").ok(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(repo->GetOTP("+1 555 0100").error().text(), "redis: nil");
  EXPECT_TRUE(Lines().empty());  // GetOTP logs nothing, even on failure
}

TEST_F(RepositoryTest, SaveFailuresAreLoggedAndReturned) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "1"}), "OK");
  errors::Error err = repo->SaveOTP("+15550100", "123456");
  const std::string oom =
      "OOM command not allowed when used memory > 'maxmemory'.";
  EXPECT_EQ(err.text(), oom);
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "0"}), "OK");

  ASSERT_TRUE(client_->Close().ok());
  EXPECT_EQ(repo->SaveOTP("+15550100", "123456").text(),
            "redis: client is closed");
  EXPECT_EQ(repo->GetOTP("+15550100").error().text(),
            "redis: client is closed");

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      " level=ERROR msg=\"Error setting up values into redis: " + oom + "\"\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      " level=ERROR msg=\"Error setting up values into redis: redis: client "
      "is closed\"\n"))
      << lines[1];
}

}  // namespace
}  // namespace repository
