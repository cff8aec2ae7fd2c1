#include "pkg/tls/config.h"

#include <string>

namespace tls {
namespace {

errors::Error Named(std::string_view section, const errors::Error& e) {
  return errors::Error::New(std::string(section) + ".tls." + e.text());
}

}  // namespace

errors::Result<std::shared_ptr<const net::Upgrader>> ClientFor(
    const config::TLS& t, std::string_view section) {
  if (errors::Error e = config::CheckTLS(t, section, /*client=*/true); !e.ok())
    return e;
  if (!t.on()) return std::shared_ptr<const net::Upgrader>();
  auto ctx = ClientContext::New(
      ClientFiles{t.CAFile, t.CertFile, t.KeyFile, t.ServerName});
  if (!ctx.ok()) return Named(section, ctx.error());
  return std::shared_ptr<const net::Upgrader>(*ctx);
}

errors::Result<std::shared_ptr<ServerContext>> ServerFor(
    const config::TLS& t, std::string_view section) {
  if (errors::Error e = config::CheckTLS(t, section, /*client=*/false); !e.ok())
    return e;
  if (!t.on()) return std::shared_ptr<ServerContext>();
  auto ctx =
      ServerContext::New(ServerFiles{t.CertFile, t.KeyFile, t.ClientCAFile});
  if (!ctx.ok()) return Named(section, ctx.error());
  return *ctx;
}

errors::Error Reload(ServerContext& ctx, std::string_view section,
                     bool* reloaded) {
  errors::Error e = ctx.ReloadIfChanged(reloaded);
  return e.ok() ? e : Named(section, e);
}

}  // namespace tls
