// The rules settings follow once read: the ranges values are brought into
// and the settings that must agree with each other.
#include <algorithm>
#include <utility>

#include "internal/config/config.h"

namespace config {

Config Normalize(Config c) {
  auto seconds = [](int64_t& s) { s = std::clamp<int64_t>(s, 0, kMaxSeconds); };
  auto count = [](int64_t& n) { n = std::max<int64_t>(n, 0); };
  seconds(c.HTTPServer.ReadHeaderTimeout);
  seconds(c.HTTPServer.ReadTimeout);
  seconds(c.HTTPServer.WriteTimeout);
  seconds(c.HTTPServer.IdleTimeout);
  count(c.HTTPServer.MaxConnections);
  count(c.HTTPServer.MaxConnectionsPerClient);

  c.SMPP.Binds = std::clamp<int64_t>(c.SMPP.Binds, 1, kMaxBinds);
  count(c.SMPP.MaxRate);
  count(c.SMPP.Window);
  c.SMPP.MaxWait = std::clamp<int64_t>(c.SMPP.MaxWait, 0, kMaxWaitMillis);
  return c;
}

errors::Error CheckDatabase(const Database& db) {
  bool sentinel = !db.Sentinel.Master.empty() || !db.Sentinel.Addresses.empty();
  if (!db.Cluster.empty() && sentinel) {
    return errors::Error::New(
        "database.cluster and database.sentinel cannot both be set");
  }
  if (sentinel &&
      (db.Sentinel.Master.empty() || db.Sentinel.Addresses.empty())) {
    return errors::Error::New(
        "database.sentinel needs both master and addresses");
  }
  if (!db.Cluster.empty() && db.DB > 0) {
    return errors::Error::New(
        "database.cluster needs db 0: a cluster has only database 0");
  }
  return {};
}

errors::Error CheckTLS(const TLS& tls, std::string_view section, bool client) {
  if (!tls.on()) return {};
  std::string prefix = std::string(section) + ".tls";
  auto refuse = [&](std::string_view key, const char* why) {
    return errors::Error::New(prefix + "." + std::string(key) + ": " + why);
  };
  if (client) {
    if (!tls.ClientCAFile.empty())
      return refuse("client_ca_file", "not a client setting");
    if (tls.CertFile.empty() != tls.KeyFile.empty()) {
      bool cert = !tls.CertFile.empty();
      return errors::Error::New(prefix + (cert ? ".cert_file" : ".key_file") +
                                " needs " + prefix +
                                (cert ? ".key_file" : ".cert_file"));
    }
    return {};
  }
  if (!tls.CAFile.empty()) return refuse("ca_file", "not a listener setting");
  if (!tls.ServerName.empty())
    return refuse("server_name", "not a listener setting");
  if (tls.CertFile.empty() || tls.KeyFile.empty())
    return errors::Error::New(prefix + " needs cert_file and key_file");
  return {};
}

}  // namespace config
