// The store's metric families: every Redis command by name and result with
// its time, and the connection pool's state.
//
//   larkspur_redis_commands_total{command,result}   result: ok, nil,
//       error (the server's error reply), failed (no reply: pool, dial,
//       network, time-out)
//   larkspur_redis_command_duration_seconds{command}
//   larkspur_redis_pool_connections{state}           idle, in_use
//   larkspur_redis_pool_timeouts_total
//   larkspur_redis_dial_failures_total
//
// The command label is the command's name in lower case when it is one of
// a fixed list of commands, else "other".
#ifndef LARKSPUR_PKG_DATABASE_METRICS_H_
#define LARKSPUR_PKG_DATABASE_METRICS_H_

#include <memory>

#include "pkg/metrics/metrics.h"
#include "pkg/redis/client.h"

namespace database {

// Registers the command families and returns the observer that counts into
// them, for redis::Options::on_command. Counting takes no lock.
redis::CommandObserver NewCommandMetrics(metrics::Registry& registry);

// Registers the pool's families, read from client when scraped.
void RegisterPoolMetrics(metrics::Registry& registry,
                         std::shared_ptr<redis::Client> client);

}  // namespace database

#endif  // LARKSPUR_PKG_DATABASE_METRICS_H_
