// The store's metric families against a real redis-server.
#include "pkg/database/metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pkg/database/database.h"
#include "tests/support/redis_server.h"

namespace database {
namespace {

using namespace std::chrono_literals;

// Renders the whole registry as text and returns what follows the series name on its line. The
// space added to the name keeps it from matching a longer name that starts the same way. An absent
// series gives an empty string, so a wanted "0" also proves that the series is written out before
// anything has been counted in it.
std::string Series(const metrics::Registry& registry,
                   const std::string& series) {
  std::string text;
  registry.WriteText(&text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

TEST(StoreMetrics, CountCommandsByNameAndResultAndShowThePool) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  metrics::Registry registry;
  config::Config cfg;
  cfg.Database.Address = server.address();
  errors::Result<Database> db = InitDB(cfg, metrics::Instruments(registry));
  ASSERT_TRUE(db.ok());
  std::shared_ptr<redis::Client> client = db->GetClient();

  ASSERT_TRUE(client->Set("k", "v", 60s).ok());
  ASSERT_TRUE(client->Get("k").ok());
  ASSERT_TRUE(client->Get("k").ok());
  ASSERT_FALSE(client->Get("nothing").ok());
  ASSERT_TRUE(client->Do({"RPUSH", "list", "x"}).ok());
  ASSERT_FALSE(client->Do({"GET", "list"}).ok());

  struct Want {
    const char* series;
    const char* value;
  } wants[] = {
      // InitDB's own ping is counted too.
      {"larkspur_redis_commands_total{command=\"ping\",result=\"ok\"}", "1"},
      {"larkspur_redis_commands_total{command=\"set\",result=\"ok\"}", "1"},
      {"larkspur_redis_commands_total{command=\"get\",result=\"ok\"}", "2"},
      {"larkspur_redis_commands_total{command=\"get\",result=\"nil\"}", "1"},
      {"larkspur_redis_commands_total{command=\"get\",result=\"error\"}", "1"},
      {"larkspur_redis_commands_total{command=\"get\",result=\"failed\"}", "0"},
      // A command off the list is counted as "other", whatever its case.
      {"larkspur_redis_commands_total{command=\"other\",result=\"ok\"}", "1"},
      {"larkspur_redis_command_duration_seconds_count{command=\"get\"}", "4"},
      {"larkspur_redis_pool_connections{state=\"idle\"}", "1"},
      {"larkspur_redis_pool_connections{state=\"in_use\"}", "0"},
      {"larkspur_redis_pool_timeouts_total", "0"},
      {"larkspur_redis_dial_failures_total", "0"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(Series(registry, w.series), w.value) << w.series;
  }

  // With the server gone, the idle connection's ping fails (EOF), and the
  // next one fails to dial.
  server.Stop();
  EXPECT_FALSE(client->Ping().ok());
  EXPECT_FALSE(client->Ping().ok());
  EXPECT_EQ(Series(registry,
                   "larkspur_redis_commands_total{command=\"ping\","
                   "result=\"failed\"}"),
            "2");
  EXPECT_EQ(Series(registry, "larkspur_redis_dial_failures_total"), "1");
  EXPECT_EQ(Series(registry, "larkspur_redis_pool_connections{state=\"idle\"}"),
            "0");
}

}  // namespace
}  // namespace database
