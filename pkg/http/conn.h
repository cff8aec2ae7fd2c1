// Serving one connection: requests are read, handled and answered one
// after another, in order, until either side closes.
#ifndef LARKSPUR_PKG_HTTP_CONN_H_
#define LARKSPUR_PKG_HTTP_CONN_H_

#include "pkg/http/reply.h"
#include "pkg/http/response.h"
#include "pkg/http/stream.h"

namespace http {

// Serves the connection behind stream with handler until the client
// closes it, a reply requires closing it, or a request cannot be parsed
// (which is answered with a plain-text error reply). The caller closes the
// stream afterwards.
//
// Also used directly by tests and fuzzers with a stream in memory.
void ServeConn(Stream& stream, const Handler& handler);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_CONN_H_
