// The store handle against a real redis-server; start-up failures end the
// process, so they run as death tests in a child process.
#include "pkg/database/database.h"

#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace database {
namespace {

using testsupport::RedisServer;

// The address may be empty: ClientOptions then uses localhost:6379, and the cluster and sentinel
// tests leave it so because they name their servers elsewhere.
config::Config ConfigFor(const std::string& address,
                         const std::string& password = "", int64_t db = 0) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.Database.Address = address;
  cfg.Database.Password = password;
  cfg.Database.DB = db;
  return cfg;
}

// The whole line on standard error: the local date-and-time header, then
// the message.
std::string FatalLine(const std::string& error) {
  // The result is a regular expression and the error goes in as it is, so callers must escape
  // dots. EXPECT_EXIT accepts a match anywhere in the output; the anchors are what make any extra
  // output fail the test.
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
         "failed to initialize database: " +
         error + "\n$";
}

TEST(ClientOptions, TakesAddressPasswordAndDbOnly) {
  // An empty address, to show the default; line by line the other two values must arrive
  // unchanged.
  config::Database section{"", "pw", 3};
  redis::Options o = ClientOptions(section);
  EXPECT_EQ(o.addr, "localhost:6379");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.db, 3);
  // Pool size and timeout are compared with a default-constructed Options rather than with
  // numbers, so this test holds if the library's defaults change.
  redis::Options defaults;
  EXPECT_EQ(o.pool_size, defaults.pool_size);
  EXPECT_EQ(o.read_timeout, defaults.read_timeout);
  EXPECT_EQ(ClientOptions({"10.0.0.1:7000", "", 0}).addr, "10.0.0.1:7000");
  EXPECT_FALSE(o.pipeline);
  config::Database pipelined;
  pipelined.Pipeline = true;
  EXPECT_TRUE(ClientOptions(pipelined).pipeline);
}

TEST(InitDB, PingsOnceAndKeepsTheConnection) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  // Clears the server's command counts, so the ping count read below covers only what InitDB does.
  ASSERT_EQ(server.Cli({"config", "resetstat"}), "OK");
  auto db = InitDB(ConfigFor(server.address()));
  ASSERT_TRUE(db.ok());
  std::shared_ptr<redis::Client> client = db->GetClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Stats().open, 1);
  // Open and idle at once: the connection used for the ping went back to the pool instead of being
  // closed.
  EXPECT_EQ(client->Stats().idle, 1);
  // The comma after the 1 matters, since "calls=1" alone would also match 10 or 15 calls.
  EXPECT_NE(server.Cli({"info", "commandstats"}).find("cmdstat_ping:calls=1,"),
            std::string::npos);

  EXPECT_TRUE(db->Close().ok());
  // The client pointer taken earlier remains valid after Close, but its calls now fail. A second
  // Close reports the same error, whereas a default-constructed Database closes without one.
  EXPECT_EQ(client->Ping().error().text(), "redis: client is closed");
  EXPECT_EQ(db->Close().text(), "redis: client is closed");
  EXPECT_TRUE(Database().Close().ok());
}

TEST(InitDB, Pipelined) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  config::Config cfg = ConfigFor(server.address());
  cfg.Database.Pipeline = true;
  auto db = InitDB(cfg);
  ASSERT_TRUE(db.ok());
  std::shared_ptr<redis::Client> client = db->GetClient();
  EXPECT_TRUE(client->options().pipeline);
  EXPECT_EQ(client->Stats().open, 1);  // the ping's connection stays open
  ASSERT_TRUE(client->Set("k", "123456", std::chrono::seconds(300)).ok());
  // Read through the server helper and not through the client, which shows that the pipelined
  // write reached the server.
  EXPECT_EQ(server.Cli({"get", "k"}), "123456");
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(client->Ping().error().text(), "redis: client is closed");
}

TEST(InitDBDeathTest, UnreachableServerEndsTheProcess) {
  // Relies on nothing listening on port 1 of the local machine, so the connection is refused at
  // once.
  EXPECT_EXIT(InitDB(ConfigFor("127.0.0.1:1")), ::testing::ExitedWithCode(1),
              FatalLine("dial tcp 127\\.0\\.0\\.1:1: connect: connection "
                        "refused"));
}

TEST(InitDBDeathTest, ClusterSettingsThatCannotWorkEndTheProcess) {
  // The first two rows show that setting both kinds of topology is reported first, even when the
  // sentinel section is itself incomplete. The last two each leave out one half of the sentinel
  // settings.
  struct {
    std::vector<std::string> cluster;
    config::Sentinel sentinel;
    std::string error;
  } cases[] = {
      {{"a:1"},
       {"otp", {"s:1"}},
       "database\\.cluster and database\\.sentinel cannot both be set"},
      {{"a:1"},
       {"otp", {}},
       "database\\.cluster and database\\.sentinel cannot both be set"},
      {{}, {"otp", {}}, "database\\.sentinel needs both master and addresses"},
      {{},
       {"", {"s:1"}},
       "database\\.sentinel needs both master and addresses"},
  };
  for (const auto& c : cases) {
    config::Config bad = ConfigFor("");
    bad.Database.Cluster = c.cluster;
    bad.Database.Sentinel = c.sentinel;
    EXPECT_EXIT(InitDB(bad), ::testing::ExitedWithCode(1), FatalLine(c.error));
  }
  // No sentinel answers.
  config::Config sentinels = ConfigFor("");
  // Both sentinel settings are present, so this config gets past the topology check and fails only
  // on dialing.
  sentinels.Database.Sentinel = {"otp", {"127.0.0.1:1"}};
  EXPECT_EXIT(InitDB(sentinels), ::testing::ExitedWithCode(1),
              FatalLine("dial tcp 127\\.0\\.0\\.1:1: connect: connection "
                        "refused"));

  config::Config cfg = ConfigFor("");
  cfg.Database.Cluster = {"127.0.0.1:1"};
  // The expected message is about the database number and not about dialing, although the seed is
  // unreachable too: the settings are checked before any connection is tried.
  cfg.Database.DB = 2;
  EXPECT_EXIT(InitDB(cfg), ::testing::ExitedWithCode(1),
              FatalLine("database\\.cluster needs db 0: a cluster has only "
                        "database 0"));
  // No seed answers.
  cfg.Database.DB = 0;
  // The database number has to go back to 0 first, or the previous error would appear again. With
  // two dead seeds the reported error is the one for port 2, the last in the list.
  cfg.Database.Cluster = {"127.0.0.1:1", "127.0.0.1:2"};
  EXPECT_EXIT(InitDB(cfg), ::testing::ExitedWithCode(1),
              FatalLine("dial tcp 127\\.0\\.0\\.1:2: connect: connection "
                        "refused"));
}

TEST(ClientOptions, CarriesTheClusterSeedsAndWaitReplicas) {
  config::Database section;
  section.Cluster = {"a:1", "b:2"};
  section.WaitReplicas = 1;
  redis::Options o = ClientOptions(section);
  EXPECT_EQ(o.cluster, section.Cluster);
  EXPECT_EQ(o.wait_replicas, 1);
  config::Database watched;
  watched.Sentinel = {"otp", {"s:1", "s:2"}};
  watched.DB = 3;  // a primary found through sentinels has every database
  o = ClientOptions(watched);
  EXPECT_EQ(o.sentinels, watched.Sentinel.Addresses);
  EXPECT_EQ(o.sentinel_master, "otp");
  EXPECT_TRUE(o.cluster.empty());
}

TEST(InitDBDeathTest, RefusedPasswordEndsTheProcess) {
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Start().ok());
  // A wrong password and a missing one get different replies from the server, and each must reach
  // the fatal line in the server's own words.
  EXPECT_EXIT(InitDB(ConfigFor(server.address(), "wrong")),
              ::testing::ExitedWithCode(1),
              FatalLine("WRONGPASS invalid username-password pair or user is "
                        "disabled\\."));
  EXPECT_EXIT(InitDB(ConfigFor(server.address())), ::testing::ExitedWithCode(1),
              FatalLine("NOAUTH Authentication required\\."));
  // With the right password and a database number, start-up goes on.
  auto db = InitDB(ConfigFor(server.address(), "s3cret", 2));
  // Shows that the exits above come from the credentials and not from the server being
  // unreachable.
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db->Close().ok());
}

TEST(InitDBDeathTest, UnknownDatabaseEndsTheProcess) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  // A redis-server has 16 databases by default, numbered 0 to 15, so it rejects 99 itself and its
  // reply ends start-up.
  EXPECT_EXIT(InitDB(ConfigFor(server.address(), "", 99)),
              ::testing::ExitedWithCode(1),
              FatalLine("ERR DB index is out of range"));
}

}  // namespace
}  // namespace database
