#include "pkg/http/framing.h"

#include "pkg/http/status.h"

namespace http {

Framing DecideFraming(const FramingInput& in) {
  const Header& h = *in.header;
  Framing f;
  f.close = in.closing;
  f.content_length = in.content_length;
  const std::string_view te = h.Get("Transfer-Encoding");
  const bool has_te = !te.empty();
  const bool body_allowed = BodyAllowedForStatus(in.status);
  // The handler's Connection field as it will stand.
  std::string_view connection = h.Get("Connection");

  // A body held back whole gets its length, unless the handler chose a
  // transfer coding or a length, or there is nothing to measure (HEAD).
  bool set_length = in.complete && !has_te && body_allowed &&
                    !h.Has("Content-Length") && (!in.head || in.held > 0);
  if (set_length) f.content_length = static_cast<int64_t>(in.held);
  bool has_cl = f.content_length != -1;

  if (in.wants10_keep_alive && (in.head || has_cl || !body_allowed)) {
    if (!h.Has("Connection")) f.connection = "keep-alive";
  } else if (!in.http11 || in.close) {
    f.close = true;
  }
  if (connection == "close") f.close = true;
  // A client still waiting for "100 Continue" may or may not send its body
  // now; the connection cannot be reused safely.
  if (in.awaiting_continue) f.close = true;

  // What is left of the request body must be read before the next request
  // can be parsed, unless it is too much to be worth it.
  if (in.body_unread && !f.close) {
    switch (in.leftover) {
      case Leftover::kNotRead:
        f.read_rest = true;
        return f;
      case Leftover::kDrained:
        break;
      case Leftover::kFailed:
        f.close = true;
        break;
      case Leftover::kTooLarge:
        f.close = true;
        f.drop_connection = true;
        connection = {};
        f.connection = "close";
        break;
    }
  }

  if (in.status == kStatusNotModified) {
    f.drop_content_type = true;
    f.drop_content_length = true;
    f.drop_transfer_encoding = true;
  } else if (!body_allowed) {
    f.drop_content_length = true;
    f.drop_transfer_encoding = true;
  }
  if (!body_allowed) {
    has_cl = false;
    set_length = false;
  }
  if (has_cl && has_te && te != "identity") {
    f.drop_content_length = true;
    has_cl = false;
  }

  if (in.head || !body_allowed || has_cl) {
    f.drop_transfer_encoding = true;
  } else if (in.http11) {
    if (has_te && te == "identity") {
      f.close = true;
      f.drop_transfer_encoding = true;
    } else {
      f.chunked = true;
      if (has_te && te == "chunked") f.drop_transfer_encoding = true;
    }
  } else {
    f.close = true;  // the end of the body is the close
    f.drop_transfer_encoding = true;
  }
  if (f.chunked) f.drop_content_length = true;

  if (f.close && !HasToken(connection, "close")) {
    f.drop_connection = true;
    if (in.http11) f.connection = "close";
  }
  f.set_length = set_length;
  return f;
}

}  // namespace http
