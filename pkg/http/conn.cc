// The connection loop: reads request heads, hands each request to the
// handler with a Reply (reply.h), and decides when the connection ends.
#include "pkg/http/conn.h"

#include <algorithm>
#include <memory>
#include <optional>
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

// How long a connection closed with unread input waits for the peer.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Before the server closes a connection whose input it has not read to the
// end: closes the sending side and waits a little for the peer to close,
// so that the unread input does not make the kernel reset the connection
// and destroy the reply on its way.
void CloseWriteAndLinger(net::Stream& stream) {
  stream.CloseWrite();
  net::Deadline deadline = net::After(kLinger);
  char buf[4096];
  for (size_t total = 0; total < kMaxDiscardBytes;) {
    errors::Result<size_t> got = stream.Read(buf, sizeof buf, deadline);
    if (!got.ok()) break;
    total += *got;
  }
}

// A deadline `d` after t; none for a zero limit.
net::Deadline Later(net::Clock::time_point t, std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return t + d;
}

net::Deadline Earliest(net::Deadline a, net::Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

struct ConnState::Exchange {
  explicit Exchange(net::Stream& stream) : reply(stream) {}
  Request req;
  Body body;
  Reply reply;
};

ConnState::ConnState(net::Stream& stream, ConnLimits limits,
                     net::Clock::time_point opened)
    : stream_(stream), reader_(stream), limits_(limits), idle_since_(opened) {}

ConnState::~ConnState() = default;

net::Deadline ConnState::NextRequestDeadline() const {
  net::Deadline d = Later(idle_since_, limits_.idle);
  // A connection's first request runs against its limits from the opening:
  // a client has no reason to connect and then wait.
  if (first_) {
    d = Earliest(d, Later(idle_since_, limits_.read_header));
    d = Earliest(d, Later(idle_since_, limits_.read));
  }
  return d;
}

void ConnState::Release() {
  reader_.Release();
  exchange_.reset();
}

bool ConnState::ServeNext(const Handler& handler) {
  net::Stream& stream = stream_;
  BufferedReader& reader = reader_;
  if (!exchange_) exchange_ = std::make_unique<Exchange>(stream);
  Request& req = exchange_->req;
  Body& body = exchange_->body;
  Reply& reply = exchange_->reply;

  // The request starts with its first byte, or for the first request with
  // the opening of the connection.
  std::optional<net::Clock::time_point> start;
  if (first_) start = idle_since_;
  bool arrived = false;  // a byte of the request has come
  auto head_deadline = [&] {
    return Earliest(Later(*start, limits_.read_header),
                    Later(*start, limits_.read));
  };
  reader.SetDeadline(NextRequestDeadline());
  auto write_error = [&](const HeadError& e) {
    WriteErrorReply(stream, e, Later(net::Clock::now(), limits_.write));
    CloseWriteAndLinger(stream);
  };

  // Old clients may follow a POST body with a stray CRLF; up to four CR
  // or LF bytes before the next request are skipped.
  size_t skip = after_post_ ? 4 : 0;
  size_t scanned = 0;
  size_t end;
  for (;;) {
    std::string_view buf = reader.buffered();
    while (skip > 0 && !buf.empty() && (buf[0] == '\r' || buf[0] == '\n')) {
      reader.Consume(1);
      buf.remove_prefix(1);
      --skip;
    }
    if (!buf.empty()) {
      skip = 0;
      if (!arrived) {
        arrived = true;
        if (!start) start = net::Clock::now();
        reader.SetDeadline(head_deadline());
      }
    }
    end = skip == 0 ? FindHeadEnd(buf, &scanned) : 0;
    if (end > 0) break;
    if (buf.size() >= kMaxHeaderBytes) {
      end = buf.size() + 1;  // too large, whatever follows
      break;
    }
    errors::Result<size_t> got = reader.Fill(kMaxHeaderBytes);
    if (!got.ok() && arrived && net::IsTimeout(got.error())) {
      write_error({kStatusRequestTimeout, ""});
      return false;
    }
    // A client that goes away before a whole head has arrived gets no
    // reply, nor does one that sent nothing in time.
    if (!got.ok() || *got == 0) return false;
  }
  if (end > kMaxHeaderBytes) {
    write_error({kStatusRequestHeaderFieldsTooLarge, ""});
    return false;
  }
  HeadError err = ParseRequestHead(reader.buffered().substr(0, end), &req);
  reader.Consume(end);
  if (!err.ok()) {
    write_error(err);
    return false;
  }
  after_post_ = req.method == "POST";
  body.Reset(&reader, req.content_length);
  req.body = &body;
  reader.SetDeadline(Later(*start, limits_.read));
  net::Deadline write_deadline = Later(net::Clock::now(), limits_.write);
  reply.SetDeadline(write_deadline);

  bool wants10_keep_alive = false;
  if (req.proto_major == 1 && req.proto_minor == 0 && !req.close) {
    wants10_keep_alive = true;  // the client asked for keep-alive
  }
  reply.Reset(&req, &body, wants10_keep_alive);

  std::string_view expect = req.header.Get("Expect");
  if (HasToken(expect, "100-continue")) {
    if (req.ProtoAtLeast(1, 1) && req.content_length != 0) {
      body.ExpectContinue(&stream, write_deadline);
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
  // A body that missed its deadline while the handler read it: the
  // handler's reply, made from a body cut short, gives way to 408.
  if (!body.error().ok() && net::IsTimeout(body.error()) &&
      !reply.header_sent()) {
    write_error({kStatusRequestTimeout, ""});
    return false;
  }
  reply.Finish();
  if (reply.close_after_reply()) {
    if (req.content_length != 0 && !body.done()) {
      CloseWriteAndLinger(stream);
    }
    return false;
  }
  reader.Shrink();
  first_ = false;
  idle_since_ = net::Clock::now();
  return true;
}

void ServeConn(net::Stream& stream, const Handler& handler, ConnLimits limits) {
  ConnState conn(stream, limits);
  while (conn.ServeNext(handler)) {
  }
}

}  // namespace http
