// How a reply's body is delimited, and whether the connection stays open.
//
// The reply writer settles both when it commits the header: from the
// request, the status, the handler's header fields and how much of the body
// it holds back. The decision is a pure function of those facts, so that
// every combination can be checked by a table; the writer applies it (edits
// the fields, writes the server's own, frames the body) and performs the one
// piece of I/O the rule may call for: reading what is left of the request
// body, so that the next request on the connection can be parsed.
//
// The body goes out in one of four ways:
//   - with a Content-Length (the handler's, or the server's when the whole
//     body is held back when the header is committed),
//   - chunked (HTTP/1.1 clients, length unknown),
//   - delimited by closing the connection (HTTP/1.0, length unknown),
//   - not at all (HEAD, and statuses that allow no body).
#ifndef LARKSPUR_PKG_HTTP_FRAMING_H_
#define LARKSPUR_PKG_HTTP_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/http/header.h"

namespace http {

// What became of the request body the handler left unread.
enum class Leftover {
  kNotRead,   // not looked at (yet)
  kDrained,   // read to its end and dropped
  kFailed,    // reading it failed, now or before
  kTooLarge,  // more is left than is worth reading
};

struct FramingInput {
  // The request.
  bool http11 = true;  // HTTP/1.1 or later
  bool head = false;   // a HEAD request
  bool close = false;  // the request ends the connection (Request::close)
  bool wants10_keep_alive = false;  // HTTP/1.0 asking to keep the connection
  bool awaiting_continue = false;   // the client still waits for 100 Continue
  // Part of the request body is unread: not all read and dropped already.
  bool body_unread = false;
  Leftover leftover = Leftover::kNotRead;

  // The reply so far.
  int status = 200;
  const Header* header = nullptr;  // the handler's fields; never null
  int64_t content_length = -1;     // the handler declared it; -1 none
  bool complete = false;  // the handler has returned: `held` is all the body
  size_t held = 0;        // body bytes held back
  bool closing = false;   // the server already decided to close
};

struct Framing {
  // The unread request body must be read (Leftover) before deciding: call
  // again with input.leftover set. Nothing else below is meaningful then.
  bool read_rest = false;

  bool close = false;              // close the connection after the reply
  bool chunked = false;            // send the body chunked
  int64_t content_length = -1;     // the body's length; -1 unknown
  bool set_length = false;         // the server writes Content-Length itself
  std::string_view connection;     // the server's Connection field, or ""
  bool drop_content_type = false;  // remove the handler's fields ...
  bool drop_content_length = false;
  bool drop_transfer_encoding = false;  // ("chunked" is the server's own)
  bool drop_connection = false;
};

// The framing of the reply described by in.
Framing DecideFraming(const FramingInput& in);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_FRAMING_H_
