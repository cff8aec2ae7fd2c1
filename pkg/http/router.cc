/*
 * Answers a request by comparing its method and path with the routes in the order they were added;
 * the first exact match runs. The same pass gathers the methods of routes that share the path, so
 * a miss ends in 405 with Allow, or in 404 when no path matched.
 */
#include "pkg/http/router.h"

#include "pkg/http/status.h"

namespace http {

bool IsKnownMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "HEAD" || m == "PUT" ||
         m == "DELETE" || m == "OPTIONS" || m == "PATCH" || m == "CONNECT" ||
         m == "TRACE";
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.header();
  // A length set earlier for another body would be wrong for this one, and Write fails beyond a
  // declared length.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w) {
  Error(w, "404 page not found", kStatusNotFound);
}

void Router::Handle(std::string_view method, std::string_view path,
                    Handler handler) {
  routes_.push_back(
      {std::string(method), std::string(path), std::move(handler)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (!IsKnownMethod(r.method)) {
    w.WriteHeader(kStatusMethodNotAllowed);
    return;
  }
  std::string_view path = r.path.empty() ? std::string_view("/") : r.path;
  std::string allow;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (route.method == r.method) {
      route.handler(w, r);
      return;
    }
    // Routes for GET and POST on one path give "GET, POST" to a PUT request.
    if (allow.find(route.method) == std::string::npos) {
      if (!allow.empty()) allow += ", ";
      allow += route.method;
    }
  }
  if (!allow.empty()) {
    w.header().Set("Allow", allow);
    w.WriteHeader(kStatusMethodNotAllowed);
    return;
  }
  NotFound(w);
}

}  // namespace http
