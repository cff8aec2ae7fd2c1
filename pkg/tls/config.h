// The TLS contexts that the settings' tls records ask for: built once at
// start-up, then shared read-only (see tls.h for their thread safety).
#ifndef LARKSPUR_PKG_TLS_CONFIG_H_
#define LARKSPUR_PKG_TLS_CONFIG_H_

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/net/net.h"
#include "pkg/tls/tls.h"

namespace tls {

// The client side for a client section ("database", "smpp"): null when its
// tls record is empty. Fails with config::CheckTLS's error, or
// "<section>.tls.<key> <path>: <reason>" for a file that cannot be loaded.
errors::Result<std::shared_ptr<const net::Upgrader>> ClientFor(
    const config::TLS& tls, std::string_view section);

// The server side for a listener section ("http_server", "admin"): null
// when its tls record is empty; failures as ClientFor's.
errors::Result<std::shared_ptr<ServerContext>> ServerFor(
    const config::TLS& tls, std::string_view section);

// ctx.ReloadIfChanged, its failure named as ServerFor's are.
errors::Error Reload(ServerContext& ctx, std::string_view section,
                     bool* reloaded);

}  // namespace tls

#endif  // LARKSPUR_PKG_TLS_CONFIG_H_
