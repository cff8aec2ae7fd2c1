// A parsed HTTP request and the stream of its body.
//
// The server fills one Request per request and hands it to the handler; the
// handler may read the body through `body` until it returns. Both belong to
// the connection's thread and die with the request.
#ifndef LARKSPUR_PKG_HTTP_REQUEST_H_
#define LARKSPUR_PKG_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/header.h"
#include "pkg/http/stream.h"

namespace http {

// The body of one request, delimited by Content-Length or by the chunked
// transfer coding, read straight from the connection's buffer. Reads fail
// with "unexpected EOF" when the connection ends early and with a text
// naming the fault for malformed chunked framing; failures stick.
class Body {
 public:
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Starts a body of `length` bytes read from r, or a chunked one when
  // length is -1. A length of 0 is an empty body.
  void Reset(BufferedReader* r, int64_t length);

  // Before the first read, the body sends "HTTP/1.1 100 Continue" to the
  // client on this stream, by `deadline`, unless CancelContinue is called
  // first (once the reply has started, the interim reply would come too
  // late).
  void ExpectContinue(net::Stream* s, net::Deadline deadline) {
    continue_stream_ = s;
    continue_deadline_ = deadline;
    expects_continue_ = true;
  }
  void CancelContinue() { continue_stream_ = nullptr; }
  bool continue_sent() const { return continue_sent_; }
  // Whether the client asked for the interim reply and has not had it, so
  // that it may still be holding its body back.
  bool awaiting_continue() const {
    return expects_continue_ && !continue_sent_;
  }

  // The body bytes at the front of the buffer, reading more from the
  // connection when none are buffered; an empty view at the end of the body.
  errors::Result<std::string_view> Peek();
  // Consumes the first n bytes of what Peek returned.
  void Consume(size_t n);
  // Reads up to n bytes; 0 at the end of the body.
  errors::Result<size_t> Read(void* buf, size_t n);

  // Reads and drops up to `limit` more bytes. Returns true when the body
  // ended before `limit` bytes were dropped, false when at least `limit`
  // bytes remained, or the read failure.
  errors::Result<bool> Discard(size_t limit);

  bool done() const { return state_ == State::kDone; }
  const errors::Error& error() const { return error_; }
  // Bytes not yet read of a body with a known length; -1 for chunked.
  int64_t remaining() const { return chunked_ ? -1 : left_; }

 private:
  enum class State { kDone, kData, kChunkSize, kChunkEnd, kTrailer };

  errors::Error Fail(std::string text);
  errors::Error FillSome();
  errors::Error Advance();  // moves on until data, the end, or a failure
  errors::Error ReadChunkSize();
  errors::Error ReadTrailer();

  BufferedReader* r_ = nullptr;
  State state_ = State::kDone;
  bool chunked_ = false;
  int64_t left_ = 0;    // bytes left of this body or of the current chunk
  int64_t excess_ = 0;  // framing bytes beyond what the data justifies
  errors::Error error_;
  net::Stream* continue_stream_ = nullptr;
  net::Deadline continue_deadline_;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
};

struct Request {
  std::string method;
  std::string target;     // the request target exactly as sent
  std::string path;       // its path, still percent-encoded; no query
  std::string raw_query;  // after '?', without it
  std::string proto;      // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;     // without Host, Transfer-Encoding
  std::string host;  // from the target, else from the Host field
  // The body length: -1 for a chunked body, 0 for none.
  int64_t content_length = 0;
  // The client's version and Connection field ask to close after the reply.
  bool close = false;
  Body* body = nullptr;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major ||
           (proto_major == major && proto_minor >= minor);
  }
};

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_REQUEST_H_
