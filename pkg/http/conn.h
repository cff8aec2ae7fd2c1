// Serving one connection: requests are read, handled and answered one
// after another, in order, until either side closes.
#ifndef LARKSPUR_PKG_HTTP_CONN_H_
#define LARKSPUR_PKG_HTTP_CONN_H_

#include <cstddef>

#include "pkg/http/response.h"
#include "pkg/http/stream.h"

namespace http {

// The size of the buffer that holds a reply's body back.
inline constexpr size_t kReplyBufferSize = 2048;
// Request-body bytes a handler left unread are discarded up to this many
// before the reply; if at least this many remain, the connection is closed.
inline constexpr size_t kMaxDiscardBytes = 256 * 1024;

// Serves the connection behind stream with handler until the client
// closes it, a reply requires closing it, or a request cannot be parsed
// (which is answered with a plain-text error reply). The caller closes the
// stream afterwards.
//
// Also used directly by tests and fuzzers with a stream in memory.
void ServeConn(Stream& stream, const Handler& handler);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_CONN_H_
