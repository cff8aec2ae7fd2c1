#include "internal/delivery/admin/api_metrics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace admin {

namespace {

std::string CodeText(int64_t code) { return std::to_string(code); }

// The labels before the code: the endpoint, and the key when counted.
std::vector<std::string> Leading(const std::string& endpoint,
                                 const std::optional<std::string>& key) {
  if (!key) return {endpoint};
  return {endpoint, *key};
}

// One endpoint's series, looked up once.
class Endpoint {
 public:
  Endpoint(metrics::Family<metrics::Counter>& requests,
           metrics::Family<metrics::Histogram>& durations,
           const std::string& name, const std::optional<std::string>& key)
      // Every status a reply can have: 100 to 999.
      : requests_(requests, Leading(name, key), 100, 900, CodeText),
        duration_(durations.Child({name})) {}

  // Converts to fractional seconds, the unit in the metric's name: 250 ms is observed as 0.25.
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
             metrics::Family<metrics::Histogram>& durations,
             const std::optional<std::string>& key)
      : send(requests, durations, "sendOTP", key),
        validate(requests, durations, "validateOTP", key),
        other(requests, durations, "other", key) {}

  Endpoint send, validate, other;

  // Only exact matches count as an endpoint: "/sendOTP/" goes to other.
  Endpoint& For(std::string_view path) {
    if (path == "/sendOTP") return send;
    if (path == "/validateOTP") return validate;
    return other;
  }
};

http::Handler Instrument(http::Handler next, metrics::Instruments instruments,
                         const std::optional<std::string>& key) {
  if (!instruments) return next;
  metrics::Registry& registry = *instruments.registry();
  auto& requests =
      key ? registry.NewCounterFamily(
                "larkspur_http_requests_total",
                "HTTP requests answered by the API, by endpoint, API key "
                "(empty: none presented) and status code.",
                {"endpoint", "key", "code"})
          : registry.NewCounterFamily(
                "larkspur_http_requests_total",
                "HTTP requests answered by the API, by endpoint and status "
                "code.",
                {"endpoint", "code"});
  auto& durations = registry.NewHistogramFamily(
      "larkspur_http_request_duration_seconds",
      "Time from a request's arrival at the API handler to its answer.",
      {"endpoint"}, metrics::LatencyBuckets());
  auto m = std::make_shared<APIMetrics>(requests, durations, key);
  return
      [next = std::move(next), m](http::ResponseWriter& w, http::Request& r) {
        const auto start = std::chrono::steady_clock::now();
        next(w, r);
        m->For(r.path).Observe(w.status(),
                               std::chrono::steady_clock::now() - start);
      };
}

}  // namespace

http::Handler InstrumentAPI(http::Handler next,
                            metrics::Instruments instruments) {
  return Instrument(std::move(next), instruments, std::nullopt);
}

http::Handler InstrumentAPI(http::Handler next,
                            metrics::Instruments instruments,
                            std::string_view key) {
  return Instrument(std::move(next), instruments, std::string(key));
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
