// NodeClient: a client of one Redis server, speaking RESP version 2 over
// TCP (or TLS over it) through a bounded connection pool, or pipelined over a
// few shared connections. It is what a lone server's Client runs on, and what
// the cluster and sentinel routers keep one of for each node and sentinel
// they talk to. It writes no log lines and observes nothing.
//
// Every command is one round trip on one pooled connection, attempted
// exactly once: a deadline of now plus write_timeout is set before the
// command is written (in one write), and one of now plus read_timeout before
// its reply is read. A fresh connection first runs the initialisation
// exchange: "auth" with the password when there is one (with the user name
// before it when that is set too) and "select" with the database number
// when it is above 0, sent together in one write, replies read in order.
//
// After a command the connection returns to the pool when the command
// succeeded, or got the null reply, or an error reply other than a
// READONLY one (IsReadOnly); on any other outcome (network error, passed
// deadline, protocol error, a READONLY error reply) it is closed.
//
// With `pipeline` set, commands do not hold a pooled connection each:
// concurrent callers' commands share `pipeline_connections` connections,
// written in batches and answered in order (see Pipeline), with the same
// deadlines, initialisation exchange, release rules and error texts.
//
// The settings come in three layers, each a part of the next: ConnOptions
// (how every connection to a server is opened and initialised: the one
// place for a connection setting, shared by lone servers, cluster nodes
// and sentinels), NodeOptions (a node client's pool and pipeline) and the
// Client's Options (topology, replicas, observer).
//
// Thread safety: one NodeClient is shared by every thread that routes to
// its server; all methods may be called concurrently. Without pipelining a
// command holds its connection alone, and commands on different
// connections run in parallel.
#ifndef LARKSPUR_PKG_REDIS_NODE_H_
#define LARKSPUR_PKG_REDIS_NODE_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"
#include "pkg/redis/conn.h"
#include "pkg/redis/pipeline.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/resp.h"

namespace redis {

// How every connection to one server is opened and initialised. The
// defaults are the service's; tests shorten the intervals.
struct ConnOptions {
  std::string addr = "localhost:6379";  // "host:port"; empty means the default
  std::string password;                 // empty: no "auth"
  std::string username;  // with a password: "auth username password"
  // The transport over TCP (TLS); null: plain TCP.
  std::shared_ptr<const net::Upgrader> tls;
  int64_t db = 0;  // 0 or less: no "select"
  std::chrono::milliseconds dial_timeout{5000};
  // TCP keep-alive: idle time before the first probe, and probe interval.
  std::chrono::seconds keep_alive{300};
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds read_timeout{3000};
};

// A node client's settings: its connections', then its pool's.
struct NodeOptions : ConnOptions {
  int pool_size = DefaultPoolSize();
  std::chrono::milliseconds pool_timeout{4000};  // read_timeout plus 1 s
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds idle_check_frequency{60'000};
  // Pause between the tries of the dial probe.
  std::chrono::milliseconds probe_interval{1000};

  // Share a few connections among concurrent commands (see Pipeline); the
  // pool then has pipeline_connections slots and pool_size is unused.
  bool pipeline = false;
  int pipeline_connections = kDefaultPipelineConnections;
};

// An empty addr becomes "localhost:6379", and sizes below 1 become 1.
void Normalize(NodeOptions& options);

// The settings of another server's client: the same connection and pool
// settings, at addr.
NodeOptions OptionsAt(NodeOptions options, std::string addr);

// The settings of a sentinel's client, made from those of the data nodes
// it watches: their connection settings without the user name, password
// and database (all are the data nodes'), and a pool of 2 with their pool
// time-out and probe interval.
NodeOptions SentinelOptions(const NodeOptions& nodes, std::string addr);

class NodeClient {
 public:
  // Normalizes the options. Starts the housekeeping thread; opens no
  // connection.
  explicit NodeClient(NodeOptions options);
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  // Stops the background threads and closes the idle connections.
  ~NodeClient() = default;

  // Sends cmds on one connection in one write and reads one reply for
  // each, in order. When no connection can be had, or a reply cannot be
  // read, that reply and every later one are kBroken with the error: the
  // pool's, the network layer's or the reply reader's, or the
  // initialisation exchange's (a network error reduced to its cause). An
  // array reply is kept as one with `arrays` (pooled only), else it is a
  // protocol error. The connection is kept on the rules above, applied to
  // every reply.
  std::vector<Reply> Exchange(std::span<const Command> cmds,
                              bool arrays = false);

  // One command's value, as Client::Do gives it.
  errors::Result<std::string> Do(std::span<const std::string_view> args);
  errors::Result<std::string> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Closes every connection without sending anything. Later commands fail
  // with "redis: client is closed" (of kind kClosed), as does a second
  // Close. Returns the first error met closing a socket. Commands in
  // flight fail with a network error; pipelined commands not yet written
  // fail with "redis: client is closed".
  errors::Error Close();

  PoolStats Stats() const { return pool_.Stats(); }
  const NodeOptions& options() const { return options_; }

 private:
  errors::Result<std::unique_ptr<Conn>> Dial() const;
  // Runs the initialisation exchange on a fresh connection.
  errors::Error Initialize(Conn& conn) const;

  const NodeOptions options_;
  Pool pool_;
  // Null without pipelining. After the pool, which must outlive it.
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_NODE_H_
