// The connection loop: reads request heads, hands each request to the
// handler with a Reply (reply.h), and decides when the connection ends.
#include "pkg/http/conn.h"

#include <string>

#include "pkg/http/parser.h"
#include "pkg/http/reply.h"
#include "pkg/http/status.h"

namespace http {
namespace {

// OPTIONS * may carry a body of at most this many bytes.
constexpr size_t kMaxOptionsBody = 4096;

// OPTIONS *: answered by the server itself. A body of up to 4 KiB is read
// and dropped; a larger one closes the connection.
void ServeOptions(Reply& w, Request& r) {
  w.header().Set("Content-Length", "0");
  if (r.content_length != 0) {
    errors::Result<bool> ended = r.body->Discard(kMaxOptionsBody + 1);
    if (ended.ok() && !*ended) w.RequestTooLarge();
  }
}

}  // namespace

void ServeConn(Stream& stream, const Handler& handler) {
  BufferedReader reader(stream);
  Request req;
  Body body;
  Reply reply(stream);
  bool after_post = false;
  for (;;) {
    // Old clients may follow a POST body with a stray CRLF; up to four CR
    // or LF bytes before the next request are skipped.
    size_t skip = after_post ? 4 : 0;
    size_t scanned = 0;
    size_t end;
    for (;;) {
      std::string_view buf = reader.buffered();
      while (skip > 0 && !buf.empty() && (buf[0] == '\r' || buf[0] == '\n')) {
        reader.Consume(1);
        buf.remove_prefix(1);
        --skip;
      }
      if (!buf.empty()) skip = 0;
      end = skip == 0 ? FindHeadEnd(buf, &scanned) : 0;
      if (end > 0) break;
      if (buf.size() >= kMaxHeaderBytes) {
        end = buf.size() + 1;  // too large, whatever follows
        break;
      }
      errors::Result<size_t> got = reader.Fill(kMaxHeaderBytes);
      // A client that goes away before a whole head has arrived gets no
      // reply.
      if (!got.ok() || *got == 0) return;
    }
    if (end > kMaxHeaderBytes) {
      WriteErrorReply(stream, {kStatusRequestHeaderFieldsTooLarge, ""});
      stream.CloseWriteAndLinger();
      return;
    }
    HeadError err = ParseRequestHead(reader.buffered().substr(0, end), &req);
    reader.Consume(end);
    if (!err.ok()) {
      WriteErrorReply(stream, err);
      stream.CloseWriteAndLinger();
      return;
    }
    after_post = req.method == "POST";
    body.Reset(&reader, req.content_length);
    req.body = &body;

    bool wants10_keep_alive = false;
    if (req.proto_major == 1 && req.proto_minor == 0 && !req.close) {
      wants10_keep_alive = true;  // the client asked for keep-alive
    }
    reply.Reset(&req, &body, wants10_keep_alive);

    std::string_view expect = req.header.Get("Expect");
    if (HasToken(expect, "100-continue")) {
      if (req.ProtoAtLeast(1, 1) && req.content_length != 0) {
        body.ExpectContinue(&stream);
      }
      if (req.method == "OPTIONS" && req.target == "*") {
        ServeOptions(reply, req);
      } else {
        handler(reply, req);
      }
    } else if (!expect.empty()) {
      reply.header().Set("Connection", "close");
      reply.WriteHeader(kStatusExpectationFailed);
    } else if (req.method == "OPTIONS" && req.target == "*") {
      ServeOptions(reply, req);
    } else {
      handler(reply, req);
    }
    reply.Finish();
    if (reply.close_after_reply()) {
      if (req.content_length != 0 && !body.done()) {
        stream.CloseWriteAndLinger();
      }
      return;
    }
    reader.Shrink();
  }
}

}  // namespace http
