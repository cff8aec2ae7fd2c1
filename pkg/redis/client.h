// Client: the process's Redis client, the one front for every topology.
//
// With neither `cluster` nor `sentinels` set, it is one NodeClient for the
// server at addr (see node.h for the pool, deadlines, initialisation
// exchange, release rules and pipelining). With `cluster` seed nodes set,
// it is a Redis Cluster client: it routes each command by its key's hash
// slot to the primary serving it, through one node client per node (see
// cluster.h). With `sentinels` set, it sends every command to the primary
// that the sentinels name, and asks them again after a failure (see
// sentinel.h). In either routed mode every node client pipelines when
// `pipeline` is set.
//
// On top of the node clients the Client adds what concerns the whole
// store: the command observer, and with wait_replicas above 0 the "wait"
// that Set (and DoReplicated) sends after its write, in the same write.
// It writes no log lines.
//
// Thread safety: one Client is shared by every request thread; all methods
// may be called concurrently.
#ifndef LARKSPUR_PKG_REDIS_CLIENT_H_
#define LARKSPUR_PKG_REDIS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/node.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/resp.h"

namespace redis {

// How a command ended, for CommandObserver.
enum class CommandResult {
  kOK,          // a value (or an array)
  kNil,         // the null reply ("redis: nil")
  kErrorReply,  // the server's error reply
  kFailed,      // no reply: pool, dial, initialisation, network or protocol
};

// Called once per command after each Exchange (and so each Do, Get, Set),
// on the calling thread, with the command's name as given (cmd[0]), how it
// ended and how long the whole exchange took, from asking for a connection
// to the last reply. Must not block.
using CommandObserver = std::function<void(
    std::string_view command, CommandResult result, std::chrono::nanoseconds)>;

// A command's reply, as Do gives it, and what the "wait" sent after it
// found (see Client::DoReplicated).
struct Replicated {
  errors::Result<std::string> reply;
  // Success when no "wait" was sent or enough replicas acknowledged; else
  // the wait's own failure, or "redis: wait_replicas: <k> of <n> replicas
  // acknowledged the write within <timeout> ms".
  errors::Error acked;
};

// The client's settings: those of its node clients (the connection and
// pool settings of node.h, under the same names), then the topology's.
// The defaults are the service's; tests shorten the intervals.
struct Options : NodeOptions {
  // Seed nodes of a Redis Cluster ("host:port"); empty: one server at addr.
  std::vector<std::string> cluster;
  // Cluster mode: the slot map is read again at most once per interval.
  std::chrono::milliseconds refresh_interval{1000};
  // Cluster mode: redirections (MOVED, ASK) followed for one command.
  int max_redirects = 5;
  // Replicas that must acknowledge each write of a code (Set, and the
  // writes made through DoReplicated: "wait" in the same write); 0 or
  // less: nothing waits. The wait's own time-out:
  int64_t wait_replicas = 0;
  std::chrono::milliseconds wait_timeout{1000};

  // Null: nothing is observed. A routed client observes at its own level,
  // not in the clients of its nodes.
  CommandObserver on_command;

  // Sentinels ("host:port") that watch the primary named sentinel_master;
  // empty: one server at addr (see sentinel.h).
  std::vector<std::string> sentinels;
  std::string sentinel_master;
  // Sentinel mode: after a failure, the sentinels are asked again at most
  // once per interval.
  std::chrono::milliseconds rediscover_interval{100};
};

// Routes commands to the node clients of a replicated topology (a cluster,
// or a primary found through sentinels); implemented beside the client.
class Router {
 public:
  virtual ~Router() = default;
  // Runs cmds on one connection of the node serving cmds[0]'s key (its
  // second element), following the topology's redirections; see
  // Client::Exchange.
  virtual std::vector<Reply> Exchange(std::span<const Command> cmds,
                                      bool arrays) = 0;
  // Learns the topology and pings every primary; the first failure.
  virtual errors::Error Ping() = 0;
  // Closes every node's client; the first error, "redis: client is
  // closed" (of kind kClosed) the second time.
  virtual errors::Error Close() = 0;
  // The nodes' pools summed; the totals include those of retired nodes.
  virtual PoolStats Stats() const = 0;
};

class Client {
 public:
  // Makes the node client or the router; opens no connection.
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the background threads and closes the idle connections.
  ~Client() = default;

  // Sends the command `args` (its name first) and returns the reply's
  // value: a status reply's text, an integer's digits or a bulk string's
  // bytes. Fails with "redis: nil" on the null reply, with the text of an
  // error reply (without its "-"), with the pool's, the network layer's or
  // the reply reader's errors, or with the initialisation exchange's error
  // (a network error reduced to its cause).
  errors::Result<std::string> Do(std::span<const std::string_view> args);
  errors::Result<std::string> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Sends cmds on one connection in one write and reads one reply for
  // each, in order (a routed client picks the node by cmds[0]'s key); see
  // NodeClient::Exchange. Observed once per command.
  std::vector<Reply> Exchange(std::span<const Command> cmds,
                              bool arrays = false);

  // Do, and with wait_replicas above 0 "wait" <n> <timeout ms> after the
  // command in the same write, on the same connection: "wait" counts the
  // replicas that have acknowledged every write the connection made before
  // it. The wait's outcome is in `acked` whatever the command did; a
  // caller that knows from the reply that nothing was written may ignore
  // it. With wait_replicas 0 or less this is Do, byte for byte.
  Replicated DoReplicated(std::span<const std::string_view> args);

  // "ping", observed as any command. A routed client instead learns its
  // topology (see Router::Ping), unobserved, and gives "PONG".
  errors::Result<std::string> Ping();
  // "set" key value "ex" <seconds>: replaces value and lifetime. With
  // wait_replicas, "wait" <n> <timeout ms> follows in the same write; fewer
  // acknowledgements fail with "redis: wait_replicas: <k> of <n> replicas
  // acknowledged the write within <timeout> ms" (the value stays stored).
  errors::Error Set(std::string_view key, std::string_view value,
                    std::chrono::seconds ttl);
  // "get" key; "redis: nil" when there is no such key.
  errors::Result<std::string> Get(std::string_view key) {
    return Do({"get", key});
  }

  // Closes every connection without sending anything. Later commands fail
  // with "redis: client is closed" (of kind kClosed), as does a second
  // Close. Returns the first error met closing a socket. Commands in
  // flight fail with a network error; pipelined commands not yet written
  // fail with "redis: client is closed".
  errors::Error Close();

  // The pool's figures; for a routed client, those of its nodes' pools.
  PoolStats Stats() const {
    return router_ ? router_->Stats() : node_->Stats();
  }
  const Options& options() const { return options_; }

 private:
  // Exchange's work, unobserved.
  std::vector<Reply> Run(std::span<const Command> cmds, bool arrays) {
    return router_ ? router_->Exchange(cmds, arrays)
                   : node_->Exchange(cmds, arrays);
  }

  const Options options_;
  // Exactly one of them: the lone server's client, or the topology's.
  std::unique_ptr<NodeClient> node_;
  std::unique_ptr<Router> router_;
};

// A client for options, shared by the store handle and the repository.
std::shared_ptr<Client> NewClient(Options options);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_CLIENT_H_
