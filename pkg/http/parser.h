// The request head parser: the request line and the header fields.
//
// It works on bytes alone, without a connection: FindHeadEnd tells when a
// buffer holds a whole head, ParseRequestHead turns the head into a Request
// or into the status and detail of the error reply.
#ifndef LARKSPUR_PKG_HTTP_PARSER_H_
#define LARKSPUR_PKG_HTTP_PARSER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/request.h"

namespace http {

// The longest request head accepted, request line and blank line included.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// The length of the head at the start of buf, through the blank line that
// ends it (a line ends with LF, optionally preceded by CR), or 0 while buf
// holds no whole head yet. An empty first line is a head of its own, which
// the parser rejects. *scanned remembers how far buf has been searched, so
// that a head arriving in pieces is searched once; start it at 0.
size_t FindHeadEnd(std::string_view buf, size_t* scanned);

// Why a head was refused: the status of the reply and its detail ("" for
// none). status is 0 for a head that was accepted.
struct HeadError {
  int status = 0;
  std::string detail;
  bool ok() const { return status == 0; }
};

// Parses a whole head into req (all of whose fields are overwritten except
// body). Checks, in this order: the request line and target (400), the
// header syntax (400, also for a field with an empty name), a repeated Host
// (400), Transfer-Encoding (501 unless exactly "chunked", in every version;
// chunked framing is ignored before HTTP/1.1), Content-Length (400 when
// malformed or repeated with different values), the version (505 unless
// 1.x or the HTTP/2 preface), Host (400 "missing required Host header",
// "malformed Host header"), then the characters of each field name and
// value (400 "invalid header name", "invalid header value").
HeadError ParseRequestHead(std::string_view head, Request* req);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_PARSER_H_
