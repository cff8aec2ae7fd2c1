// Scripts: the SHA-1 digest against fixed vectors and the server's own, and
// Run against a real redis-server that does and does not know the script.
#include "pkg/redis/script.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/redis_server.h"

namespace redis {
namespace {

TEST(Sha1Test, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(Sha1Hex(data), want) << data.size();
  }
  // Lengths around the padding boundaries.
  for (size_t n : {55, 56, 63, 64, 65}) {
    EXPECT_EQ(Sha1Hex(std::string(n, 'x')).size(), 40u);
  }
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok()) << server_.dir();
    Options o;
    o.addr = server_.address();
    o.pool_size = 2;
    client_ = std::make_unique<Client>(o);
  }

  testsupport::RedisServer server_;
  std::unique_ptr<Client> client_;
};

TEST_F(ScriptTest, DigestIsTheServers) {
  const Script script("return redis.call('get', KEYS[1])");
  EXPECT_EQ(server_.Cli({"script", "load", script.body()}), script.sha1());
}

TEST_F(ScriptTest, RunsWhetherOrNotTheServerKnowsIt) {
  const Script script(
      "redis.call('set', KEYS[1], ARGV[1]) "
      "return redis.call('incrby', KEYS[2], ARGV[2])");
  // Unknown: evalsha fails with NOSCRIPT, eval runs it and caches it.
  errors::Result<std::string> got =
      script.Run(*client_, {"a", "n"}, {"x", "2"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "2");
  EXPECT_EQ(server_.Cli({"script", "exists", script.sha1()}), "1");
  got = script.Run(*client_, {"a", "n"}, {"y", "3"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "5");
  EXPECT_EQ(server_.Cli({"get", "a"}), "y");
  // Forgotten by the server again.
  server_.Cli({"script", "flush"});
  got = script.Run(*client_, {"a", "n"}, {"z", "1"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "6");
}

TEST_F(ScriptTest, ErrorsComeBackAsTheServersReply) {
  const Script script("return redis.call('incr', KEYS[1])");
  server_.Cli({"set", "s", "text"});
  errors::Result<std::string> got = script.Run(*client_, {"s"}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("ERR value is not an integer"))
      << got.error().text();
  // The connection stays usable.
  EXPECT_EQ(*script.Run(*client_, {"t"}, {}), "1");
}

}  // namespace
}  // namespace redis
