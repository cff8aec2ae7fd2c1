// The reply under construction, and the handler that builds it.
//
// A handler gets a ResponseWriter and the Request for one request on the
// connection's thread, and must not keep either after it returns.
#ifndef LARKSPUR_PKG_HTTP_RESPONSE_H_
#define LARKSPUR_PKG_HTTP_RESPONSE_H_

#include <functional>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/header.h"
#include "pkg/http/request.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields. Changes made after WriteHeader are not sent.
  virtual Header& header() = 0;

  // Fixes the status (a final status, 200 to 999) and the header; calls
  // after the first are ignored.
  virtual void WriteHeader(int status) = 0;

  // Appends data to the body, after WriteHeader(200) if no status was set.
  // The first 2048 bytes are held back, so that a reply whose whole body
  // fits goes out in one piece with its Content-Length. Fails when the
  // status allows no body, beyond a Content-Length the handler declared, and
  // once writing to the connection has failed.
  virtual errors::Error Write(std::string_view data) = 0;

  // The reply's status as it stands: the one WriteHeader fixed (500 for one
  // out of range), or 200 while none is fixed, which is what the reply gets
  // when the handler returns without one. A wrapper around a handler reads
  // the final status here once the handler has returned.
  virtual int status() const = 0;
};

// Serves one request. Called on the connection's thread; any number of
// connections call the same Handler at once.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_RESPONSE_H_
