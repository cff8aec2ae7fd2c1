// Replicated Redis topologies for integration tests, built from real
// redis-server processes (see RedisServer: each in its own temporary
// folder, on a free loopback port, ended by its PID).
//
// RedisCluster starts `primaries` × (1 + replicas) nodes with
// --cluster-enabled, a node time-out of 1 s, --cluster-require-full-coverage
// no (the slots of a failed primary are the only ones that stop answering)
// and a cluster bus port of its own (also free), joins
// them with `redis-cli --cluster create ... --cluster-replicas N
// --cluster-yes`, and waits until every node reports cluster_state:ok and
// every replica's link to its primary is up.
//
// RedisSentinels starts one primary, one replica of it and three sentinels
// that monitor the primary under the name "otp" (quorum 2, a primary is
// judged down after 1 s), and waits until each sentinel knows the replica
// and the two other sentinels.
//
// With ServerTLS, every node and sentinel listens with TLS only, the
// cluster bus and replication use TLS, and the sentinels watch the primary
// and greet each other over TLS: every address and port these classes give
// (and that nodes and sentinels name) is a TLS one.
//
// Every command these classes run (redis-cli) is bounded by `timeout`, so a
// stopped node cannot hang a test. Not thread-safe; the destructors end
// every process.
#ifndef LARKSPUR_TESTS_SUPPORT_REDIS_TOPOLOGY_H_
#define LARKSPUR_TESTS_SUPPORT_REDIS_TOPOLOGY_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "tests/support/redis_server.h"

namespace testsupport {

// Runs redis-cli -h 127.0.0.1 -p port ARGS... for at most 10 s and returns
// its standard output without the final line feed.
std::string CliAt(int port, const std::vector<std::string>& args);

class RedisCluster {
 public:
  explicit RedisCluster(int primaries = 3, int replicas = 1,
                        std::optional<ServerTLS> tls = std::nullopt);
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Starts the nodes and creates the cluster; waits up to 60 s in all.
  errors::Error Start();

  // Every node's "127.0.0.1:port", in start order.
  std::vector<std::string> Addresses() const;
  size_t size() const { return nodes_.size(); }
  RedisServer& node(size_t i) { return *nodes_[i]; }

  // The index of the node that a running node reports as the primary of
  // slot, or -1.
  int PrimaryOf(int slot);
  // The indexes of the running nodes that report themselves primaries of
  // at least one slot.
  std::vector<int> Primaries();
  // A running primary other than `primary`, or -1.
  int OtherPrimary(int primary);
  // The id of node i, as it reports itself ("cluster myid").
  std::string NodeId(size_t i) { return Cli(i, {"cluster", "myid"}); }
  // The slot of key, as a node computes it ("cluster keyslot").
  int KeySlot(const std::string& key);

  // Hands slot over from primary `from` to primary `to` in two steps.
  // Begin marks it importing at `to`, then migrating at `from` (keys not
  // at `from` are then asked of `to`). End gives it to `to`: at the new
  // owner first (it takes a new epoch, which the others then accept), at
  // the old owner, then at every other running primary. Each fails with
  // the first answer that is not OK.
  errors::Error BeginSlotMigration(int slot, size_t from, size_t to);
  errors::Error EndSlotMigration(int slot, size_t from, size_t to);

  // Waits up to `limit` until every running node reports cluster_state:ok
  // and agrees with the others on who serves each slot, and every running
  // replica's link is up.
  errors::Error WaitHealthy(std::chrono::milliseconds limit);

  // redis-cli against node i (for at most 10 s).
  std::string Cli(size_t i, const std::vector<std::string>& args);

 private:
  // The index of the node listening on port, or -1.
  int IndexOfPort(int port) const;

  int primaries_;
  int replicas_;
  std::optional<ServerTLS> tls_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

class RedisSentinels {
 public:
  // The name under which the sentinels know the primary.
  static constexpr char kMaster[] = "otp";

  explicit RedisSentinels(std::optional<ServerTLS> tls = std::nullopt);
  RedisSentinels(const RedisSentinels&) = delete;
  RedisSentinels& operator=(const RedisSentinels&) = delete;

  // Starts the primary, the replica and the sentinels; waits up to 30 s.
  errors::Error Start();

  RedisServer& primary() { return *primary_; }
  RedisServer& replica() { return *replica_; }
  RedisServer& sentinel(size_t i) { return *sentinels_[i]; }
  // The sentinels' "127.0.0.1:port".
  std::vector<std::string> SentinelAddresses() const;

  // The port that the first answering sentinel names as the primary's
  // (0 when none answers).
  int MasterPort();

  // Waits up to `limit` until every sentinel names `port` as the primary's
  // and none has a failover in progress.
  errors::Error WaitMaster(int port, std::chrono::milliseconds limit);

 private:
  std::optional<ServerTLS> tls_;
  std::unique_ptr<RedisServer> primary_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_REDIS_TOPOLOGY_H_
