#include "pkg/database/database.h"

#include <utility>

#include "pkg/database/metrics.h"
#include "pkg/log/log.h"
#include "pkg/tls/config.h"

namespace database {

errors::Error Database::Close() {
  // The pointer is kept after closing, so GetClient goes on returning the closed client.
  if (!client_) return {};
  return client_->Close();
}

redis::Options ClientOptions(const config::Database& db) {
  redis::Options options;
  if (!db.Address.empty()) options.addr = db.Address;
  options.password = db.Password;
  options.username = db.Username;
  options.db = db.DB;
  options.cluster = db.Cluster;
  options.sentinels = db.Sentinel.Addresses;
  options.sentinel_master = db.Sentinel.Master;
  options.wait_replicas = db.WaitReplicas;
  options.pipeline = db.Pipeline;
  return options;
}

errors::Result<Database> InitDB(const config::Config& cfg,
                                metrics::Instruments instruments) {
  if (errors::Error e = config::CheckDatabase(cfg.Database); !e.ok()) {
    logging::Fatalf("failed to initialize database: %v", {e.text()});
  }
  redis::Options options = ClientOptions(cfg.Database);
  auto tls = tls::ClientFor(cfg.Database.TLS, "database");
  if (!tls.ok()) {
    logging::Fatalf("failed to initialize database: %v", {tls.error().text()});
  }
  options.tls = *tls;
  if (instruments)
    options.on_command = NewCommandMetrics(*instruments.registry());
  std::shared_ptr<redis::Client> client = redis::NewClient(std::move(options));
  auto pong = client->Ping();
  if (!pong.ok()) {
    logging::Fatalf("failed to initialize database: %v", {pong.error().text()});
  }
  if (instruments) RegisterPoolMetrics(*instruments.registry(), client);
  return Database(std::move(client));
}

}  // namespace database
