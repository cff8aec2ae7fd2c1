// The admin listener's routes: GET /healthz, GET /readyz and GET /metrics.
//
// They are served by a second http::Server on an address of the admin
// section's own, never by the public listener. Only GET is served: another
// method gets 405 with "Allow: GET", another path the router's 404.
//
//   /healthz  200 "ok\n" (text/plain) for as long as the process serves.
//   /readyz   200 when Readiness reports ready, else 503; the body is
//             ReportJSON's object and a line feed (application/json).
//   /metrics  the registry in the Prometheus text format 0.0.4.
//
// The handler only reads what it is given, which must outlive it.
#ifndef LARKSPUR_INTERNAL_DELIVERY_ADMIN_ADMIN_H_
#define LARKSPUR_INTERNAL_DELIVERY_ADMIN_ADMIN_H_

#include "internal/delivery/admin/readiness.h"
#include "pkg/http/response.h"
#include "pkg/metrics/metrics.h"

namespace admin {

http::Handler NewAdminRoutes(const metrics::Registry& registry,
                             Readiness& readiness);

// Registers larkspur_build_info{version="..."} 1, the version this binary
// was built as.
void RegisterBuildInfo(metrics::Registry& registry);

}  // namespace admin

#endif  // LARKSPUR_INTERNAL_DELIVERY_ADMIN_ADMIN_H_
