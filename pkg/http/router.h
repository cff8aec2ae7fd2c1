// The request router: routes by method and exact path.
//
// Routes are added while the router is built and only read afterwards, so
// a built router may serve any number of threads at once without a lock.
#ifndef LARKSPUR_PKG_HTTP_ROUTER_H_
#define LARKSPUR_PKG_HTTP_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/response.h"

namespace http {

// Whether method is one of CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH,
// POST, PUT and TRACE, written in capitals.
bool IsKnownMethod(std::string_view method);

// Replies with status code and the text body text plus a line feed, as
// text/plain with X-Content-Type-Options: nosniff.
void Error(ResponseWriter& w, std::string_view text, int code);

// Replies 404 with the body "404 page not found".
void NotFound(ResponseWriter& w);

class Router {
 public:
  // Adds a route; requests with this method whose path is exactly `path`
  // (still percent-encoded, without the query) go to handler.
  void Handle(std::string_view method, std::string_view path, Handler handler);

  // Dispatches: 405 without Allow for a method that is not a known one,
  // the route's handler, 405 with Allow listing the path's methods, or 404.
  // An empty path counts as "/".
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_ROUTER_H_
