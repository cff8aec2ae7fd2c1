/*
 * Answers the admin listener's requests through one router, with every route's reply leaving by
 * way of Reply. The routes hold the registry and the readiness checker by reference.
 * RegisterBuildInfo stands apart: it must be called on the same registry for a scrape to show the
 * version.
 */
#include "internal/delivery/admin/admin.h"

#include <memory>
#include <string>

#include "pkg/http/router.h"

namespace admin {

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusServiceUnavailable = 503;

void Reply(http::ResponseWriter& w, int status, std::string_view type,
           std::string_view body) {
  // The length counts the body's bytes: "ok\n" is sent with Content-Length 3.
  w.header().Set("Content-Type", std::string(type));
  // The length up front: a scrape is one body, never chunked.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);  // a client gone away needs nothing more
}

}  // namespace

http::Handler NewAdminRoutes(const metrics::Registry& registry,
                             Readiness& readiness) {
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/healthz",
                 [](http::ResponseWriter& w, http::Request&) {
                   Reply(w, kStatusOK, "text/plain; charset=utf-8", "ok\n");
                 });
  router->Handle(
      "GET", "/readyz", [&readiness](http::ResponseWriter& w, http::Request&) {
        // One probe feeds both the status and the body, so they cannot disagree. It may block this
        // request's thread for as long as the checker's wait.
        Readiness::Report report = readiness.Probe();
        Reply(w, report.ready() ? kStatusOK : kStatusServiceUnavailable,
              "application/json", ReportJSON(report) + "\n");
      });
  router->Handle("GET", "/metrics",
                 [&registry](http::ResponseWriter& w, http::Request&) {
                   std::string body;
                   registry.WriteText(&body);
                   Reply(w, kStatusOK, metrics::Registry::kContentType, body);
                 });
  // The captured shared_ptr keeps the router alive once this function has returned.
  return [router](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  };
}

void RegisterBuildInfo(metrics::Registry& registry) {
  registry
      .NewGaugeFamily("larkspur_build_info",
                      "The version of the running binary; always 1.",
                      {"version"})
      .Child({LARKSPUR_VERSION})
      .Set(1);
}

}  // namespace admin
