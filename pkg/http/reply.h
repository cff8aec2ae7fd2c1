// The reply writer: the ResponseWriter that the connection loop hands to
// handlers, and the reply to a request that could not be parsed.
//
// A reply passes through two stages. Body bytes collect in a buffer of
// kReplyBufferSize bytes; when the handler returns with all of its body
// there, the header gets a Content-Length and header and body go out in a
// single write. A body that overflows the buffer commits the header early
// and is sent chunked to HTTP/1.1 clients, or delimited by closing the
// connection for HTTP/1.0. Committing the header is also where the server
// settles whether the connection stays open (see framing.h for the rule).
//
// A Reply belongs to the thread serving its connection and is reused for
// every request on it.
#ifndef LARKSPUR_PKG_HTTP_REPLY_H_
#define LARKSPUR_PKG_HTTP_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/framing.h"
#include "pkg/http/header.h"
#include "pkg/http/parser.h"
#include "pkg/http/request.h"
#include "pkg/http/response.h"
#include "pkg/http/status.h"
#include "pkg/http/stream.h"

namespace http {

// The size of the buffer that holds a reply's body back.
inline constexpr size_t kReplyBufferSize = 2048;
// Request-body bytes a handler left unread are discarded up to this many
// before the reply; if at least this many remain, the connection is closed.
inline constexpr size_t kMaxDiscardBytes = 256 * 1024;

class Reply : public ResponseWriter {
 public:
  // Writes to stream, which outlives the Reply.
  explicit Reply(net::Stream& stream);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Starts the reply to req, whose body is body; both outlive the reply.
  // wants10_keep_alive: an HTTP/1.0 request that asked to keep the
  // connection.
  void Reset(const Request* req, Body* body, bool wants10_keep_alive);

  Header& header() override { return wrote_header_ ? late_header_ : header_; }
  void WriteHeader(int status) override;
  int status() const override { return wrote_header_ ? status_ : kStatusOK; }
  errors::Error Write(std::string_view data) override;

  // The deadline of the writes that follow; none (the default) waits as
  // long as it takes.
  void SetDeadline(net::Deadline deadline) { deadline_ = deadline; }

  // Completes the reply after the handler has returned: sends what is held
  // back, commits the header if that has not happened, ends a chunked body
  // and hands everything to the stream.
  void Finish();

  // The client's body was larger than the server is willing to read.
  void RequestTooLarge();

  // Whether the connection must be closed once the reply is finished.
  bool close_after_reply() const { return close_after_reply_; }
  // Whether the status line has gone to the connection.
  bool header_sent() const { return header_sent_; }

 private:
  // Hands body bytes to the connection, committing the header first.
  void SendBody(std::string_view p);
  void Flush();
  // Writes the status line and header fields. p is the body held back so
  // far; when the handler is done it is the whole body.
  void CommitHeader(std::string_view p);
  // Reads and drops what is left of the request body, within bounds.
  Leftover ReadRest();

  net::Stream& stream_;
  net::Deadline deadline_;
  const Request* req_ = nullptr;
  Body* body_ = nullptr;
  bool wants10_keep_alive_ = false;
  bool head_ = false;
  Header header_;
  Header late_header_;  // what header() returns once the header is fixed
  int status_ = 0;
  bool wrote_header_ = false;  // the status and header are fixed
  bool header_sent_ = false;   // ... and written out
  bool handler_done_ = false;
  int64_t content_length_ = -1;  // declared or computed; -1 unknown
  int64_t written_ = 0;          // body bytes the handler wrote
  bool chunking_ = false;
  bool close_after_reply_ = false;
  std::string buf_;     // body held back
  std::string out_;     // wire bytes not yet handed to the stream
  errors::Error werr_;  // the first failed write
};

// The plain-text reply to a request that could not be parsed, written by
// deadline; the connection is closed after it.
void WriteErrorReply(net::Stream& stream, const HeadError& e,
                     net::Deadline deadline);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_REPLY_H_
