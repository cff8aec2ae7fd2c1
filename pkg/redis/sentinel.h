// The sentinel mode of the client: one primary, found through the
// sentinels that watch it, and found again after they fail it over.
//
// Ping (at start-up) asks the sentinels in turn for the primary's address
// ("sentinel get-master-addr-by-name <master>"), connects to it, checks
// with "role" that it is a primary, then pings it. Every command goes to
// that primary on its own client, with the usual pool, deadlines and
// release rules. A command that meets a connection failure, or a reply
// beginning with "READONLY " (the primary has been demoted to a replica),
// fails as it would on one server and marks the primary stale; the next
// command asks the sentinels again before it uses a connection (at most
// once per rediscover_interval, one thread at a time; meanwhile commands
// go to the primary known so far). When they name another primary and it
// answers "role" as a primary, the client of the former primary is closed
// and every later command goes to the new one.
//
// Sentinels are asked without a password (the password is the data
// nodes'), on small clients of their own (SentinelOptions).
//
// Thread safety: every method may be called from any thread.
#ifndef LARKSPUR_PKG_REDIS_SENTINEL_H_
#define LARKSPUR_PKG_REDIS_SENTINEL_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"
#include "pkg/redis/node.h"

namespace redis {

class SentinelRouter : public Router {
 public:
  // options.sentinels and options.sentinel_master say whom to ask; the
  // NodeOptions part of options is the primary's client's (at its addr),
  // and the sentinels' clients are made from it (SentinelOptions).
  explicit SentinelRouter(const Options& options);
  SentinelRouter(const SentinelRouter&) = delete;
  SentinelRouter& operator=(const SentinelRouter&) = delete;

  std::vector<Reply> Exchange(std::span<const Command> cmds,
                              bool arrays) override;
  // Finds the primary (failing with the last sentinel's error when none
  // names one, or with the role check's error), then pings it.
  errors::Error Ping() override;
  errors::Error Close() override;
  PoolStats Stats() const override;

  // The primary's address in use ("" before the first discovery).
  std::string PrimaryAddr() const;

 private:
  // Asks the sentinels and installs the primary they name.
  errors::Error Discover();
  // The primary's client, asking the sentinels first when it is stale;
  // null with *err set when there is none.
  std::shared_ptr<NodeClient> Current(errors::Error* err);

  const NodeOptions node_options_;  // the primary's client's, but addr
  const std::string master_;
  const std::chrono::milliseconds rediscover_interval_;
  std::vector<std::shared_ptr<NodeClient>> sentinels_;

  mutable std::mutex mu_;
  std::shared_ptr<NodeClient> primary_;  // guarded by mu_
  std::string primary_addr_;             // guarded by mu_
  bool stale_ = true;                    // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  PoolStats retired_;  // totals of former primaries; guarded by mu_
  std::chrono::steady_clock::time_point last_discovery_{};  // by discover_mu_
  std::mutex discover_mu_;  // one discovery at a time
};

// A SentinelRouter for options.
std::unique_ptr<Router> NewSentinelRouter(const Options& options);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_SENTINEL_H_
