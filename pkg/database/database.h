// Database: the store handle, which owns the process's one Redis client.
//
// InitDB builds the client from the configuration's Database section,
// proves once with "ping" that the server answers, and ends the process if
// it does not. GetClient hands the client to the repository, which borrows
// it; Close closes it at shutdown.
//
// The handle is built once on the main thread and only read afterwards;
// the client does its own locking, so the handle needs none.
#ifndef LARKSPUR_PKG_DATABASE_DATABASE_H_
#define LARKSPUR_PKG_DATABASE_DATABASE_H_

#include <memory>

#include "internal/config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/metrics/metrics.h"
#include "pkg/redis/client.h"

namespace database {

class Database {
 public:
  // A handle without a client; Close on it succeeds.
  Database() = default;
  explicit Database(std::shared_ptr<redis::Client> client)
      : client_(std::move(client)) {}

  // The shared client (null for a handle without one).
  std::shared_ptr<redis::Client> GetClient() const { return client_; }

  // Closes the client: its connections are closed without a command and
  // later commands fail with "redis: client is closed". Returns the
  // client's error, "redis: client is closed" when already closed.
  errors::Error Close();

 private:
  std::shared_ptr<redis::Client> client_;
};

// The client settings for section `db`: its address ("localhost:6379" when
// empty), password and database number, the cluster's seed nodes or the
// sentinels and the primary's name, the replicas each stored code waits
// for and pipelining; everything else at the client's defaults.
redis::Options ClientOptions(const config::Database& db);

// Checks the settings (config::CheckDatabase), creates the client and runs
// "ping" on it, which dials the first
// connection (left idle in the pool; a cluster client first reads the slot
// map and pings every primary). If either fails, writes "failed to
// initialize database: <error>" with the process log's fatal form, which
// ends the process with status 1; so the result is always a handle.
// With instruments, every command is counted (NewCommandMetrics) and the
// pool's families are registered (RegisterPoolMetrics); without, the client
// has no observer.
errors::Result<Database> InitDB(const config::Config& cfg,
                                metrics::Instruments instruments = {});

}  // namespace database

#endif  // LARKSPUR_PKG_DATABASE_DATABASE_H_
