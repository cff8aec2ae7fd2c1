#include "internal/delivery/admin/api_metrics.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace admin {

namespace {

std::string CodeText(int64_t code) { return std::to_string(code); }

// One endpoint's series, looked up once.
class Endpoint {
 public:
  Endpoint(metrics::Family<metrics::Counter>& requests,
           metrics::Family<metrics::Histogram>& durations,
           const std::string& name)
      // Every status a reply can have: 100 to 999.
      : requests_(requests, {name}, 100, 900, CodeText),
        duration_(durations.Child({name})) {}

  void Observe(int code, std::chrono::steady_clock::duration took) {
    requests_.For(code).Inc();
    duration_.Observe(std::chrono::duration<double>(took).count());
  }

 private:
  metrics::CodeCounters requests_;
  metrics::Histogram& duration_;
};

struct APIMetrics {
  APIMetrics(metrics::Family<metrics::Counter>& requests,
             metrics::Family<metrics::Histogram>& durations)
      : send(requests, durations, "sendOTP"),
        validate(requests, durations, "validateOTP"),
        other(requests, durations, "other") {}

  Endpoint send, validate, other;

  Endpoint& For(std::string_view path) {
    if (path == "/sendOTP") return send;
    if (path == "/validateOTP") return validate;
    return other;
  }
};

}  // namespace

http::Handler InstrumentAPI(http::Handler next,
                            metrics::Instruments instruments) {
  if (!instruments) return next;
  metrics::Registry& registry = *instruments.registry();
  auto& requests = registry.NewCounterFamily(
      "larkspur_http_requests_total",
      "HTTP requests answered by the API, by endpoint and status code.",
      {"endpoint", "code"});
  auto& durations = registry.NewHistogramFamily(
      "larkspur_http_request_duration_seconds",
      "Time from a request's arrival at the API handler to its answer.",
      {"endpoint"}, metrics::LatencyBuckets());
  auto m = std::make_shared<APIMetrics>(requests, durations);
  return
      [next = std::move(next), m](http::ResponseWriter& w, http::Request& r) {
        const auto start = std::chrono::steady_clock::now();
        next(w, r);
        m->For(r.path).Observe(w.status(),
                               std::chrono::steady_clock::now() - start);
      };
}

void InstrumentServer(http::ServerOptions& options,
                      metrics::Instruments instruments) {
  if (!instruments || (options.max_connections == 0 &&
                       options.max_connections_per_client == 0)) {
    return;
  }
  metrics::Counter& refused = instruments.registry()->NewCounter(
      "larkspur_http_connections_refused_total",
      "Connections accepted and closed at once because a connection cap "
      "was reached.");
  options.on_refused = [&refused] { refused.Inc(); };
}

}  // namespace admin
