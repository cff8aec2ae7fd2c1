/*
 * Feeds Redis metrics in two ways. Command counts and times are pushed by an observer as commands
 * finish, through a table of series resolved once at registration. Pool figures are pulled
 * instead: callbacks ask the client for its statistics when the registry collects.
 */
#include "pkg/database/metrics.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace database {

namespace {

// The commands counted under their own name; the last entry takes every
// other.
constexpr std::array<std::string_view, 17> kCommands = {
    "get",     "set",  "ping",   "del",    "exists", "expire",
    "pexpire", "ttl",  "incr",   "getdel", "eval",   "evalsha",
    "script",  "auth", "select", "info",   "other"};

// Only a is folded, and only in ASCII, so the second argument must already be lower case: "GET"
// equals "get", but nothing containing a capital in lower could match.
bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

struct CommandSeries {
  std::array<metrics::Counter*, 4> by_result{};  // by CommandResult
  metrics::Histogram* duration = nullptr;
};

}  // namespace

redis::CommandObserver NewCommandMetrics(metrics::Registry& registry) {
  auto& commands = registry.NewCounterFamily(
      "larkspur_redis_commands_total",
      "Redis commands by name and result: ok, nil, error (the server's "
      "error reply), failed (no reply).",
      {"command", "result"});
  auto& durations = registry.NewHistogramFamily(
      "larkspur_redis_command_duration_seconds",
      "Time of a Redis command, from asking the pool for a connection to "
      "its reply or failure.",
      {"command"}, metrics::LatencyBuckets());
  // The order must follow the values of redis::CommandResult, because the observer uses the enum's
  // number as the index into by_result.
  static constexpr std::array<std::string_view, 4> kResults = {
      "ok", "nil", "error", "failed"};
  // Row i belongs to kCommands[i]. The observer shares ownership, so the table lives as long as
  // any copy of it, and it is not changed after this function returns.
  auto table = std::make_shared<std::vector<CommandSeries>>();
  for (std::string_view name : kCommands) {
    CommandSeries series;
    for (size_t r = 0; r < kResults.size(); ++r) {
      series.by_result[r] = &commands.Child({name, kResults[r]});
    }
    series.duration = &durations.Child({name});
    table->push_back(series);
  }
  return [table](std::string_view command, redis::CommandResult result,
                 std::chrono::nanoseconds took) {
    // The search stops at the last index even without a match. "GETDEL" ends at 9, while an
    // unlisted name passes sixteen comparisons and ends at 16, "other", which keeps the number of
    // label values fixed.
    size_t i = 0;
    while (i + 1 < kCommands.size() && !EqualFold(command, kCommands[i])) ++i;
    const CommandSeries& s = (*table)[i];
    s.by_result[static_cast<size_t>(result)]->Inc();
    // Converts to seconds as a floating-point number: 2500000 ns is observed as 0.0025.
    s.duration->Observe(std::chrono::duration<double>(took).count());
  };
}

void RegisterPoolMetrics(metrics::Registry& registry,
                         std::shared_ptr<redis::Client> client) {
  auto& connections = registry.NewGaugeFamily(
      "larkspur_redis_pool_connections",
      "Open connections of the Redis pool by state: idle, in_use.", {"state"});
  metrics::Gauge& idle = connections.Child({"idle"});
  metrics::Gauge& in_use = connections.Child({"in_use"});
  // One Stats call supplies both gauges, so they describe the same moment. The callback shares
  // ownership of the client but holds the gauges by reference, so those must last as long as the
  // callback.
  registry.OnCollect([client, &idle, &in_use] {
    redis::PoolStats stats = client->Stats();
    idle.Set(stats.idle);
    in_use.Set(stats.in_use);
  });
  registry.NewCounterFunc(
      "larkspur_redis_pool_timeouts_total",
      "Commands that found no free pool slot within the pool time-out.",
      [client] { return static_cast<double>(client->Stats().timeouts); });
  // Each counter callback takes its own statistics, so its value may be slightly newer or older
  // than the gauges'.
  registry.NewCounterFunc(
      "larkspur_redis_dial_failures_total",
      "Failed dials to Redis, the background probe's included.",
      [client] { return static_cast<double>(client->Stats().dial_failures); });
}

}  // namespace database
