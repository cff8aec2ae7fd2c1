// The connection loop and the reply writer.
//
// A reply passes through two stages. Body bytes collect in a buffer of
// kReplyBufferSize bytes; when the handler returns with all of its body
// there, the header gets a Content-Length and header and body go out in a
// single write. A body that overflows the buffer commits the header early
// and is sent chunked to HTTP/1.1 clients, or delimited by closing the
// connection for HTTP/1.0. Committing the header is also where the server
// settles whether the connection stays open.
#include "pkg/http/conn.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "pkg/http/parser.h"
#include "pkg/http/status.h"

namespace http {
namespace {

using errors::Error;

// Wire bytes are handed to the stream once this many are pending.
constexpr size_t kWriteBufferSize = 4096;
// OPTIONS * may carry a body of at most this many bytes.
constexpr size_t kMaxOptionsBody = 4096;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The current time as an HTTP date, formatted once per second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    text.clear();
    AppendHTTPDate(text, now);
    cached = now;
  }
  return text;
}

void AppendStatusLine(std::string& out, bool http11, int code) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, code);
  std::string_view digits(num, static_cast<size_t>(end - num));
  std::string_view text = StatusText(code);
  if (!text.empty()) {
    out += digits;
    out += ' ';
    out += text;
  } else {
    out.append(3 - std::min<size_t>(3, digits.size()), '0');
    out += digits;
    out += " status code ";
    out += digits;
  }
  out += "\r\n";
}

// A header value as it may go on the wire: line breaks become spaces and
// surrounding white space is dropped.
void AppendFieldValue(std::string& out, std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

class Reply : public ResponseWriter {
 public:
  explicit Reply(Stream& stream) : stream_(stream) {
    buf_.reserve(kReplyBufferSize);
    out_.reserve(kWriteBufferSize);
  }

  void Reset(const Request* req, Body* body, bool wants10_keep_alive) {
    req_ = req;
    body_ = body;
    wants10_keep_alive_ = wants10_keep_alive;
    head_ = req->method == "HEAD";
    header_.Clear();
    late_header_.Clear();
    status_ = 0;
    wrote_header_ = false;
    header_sent_ = false;
    handler_done_ = false;
    content_length_ = -1;
    written_ = 0;
    chunking_ = false;
    close_after_reply_ = false;
    buf_.clear();
    out_.clear();
  }

  Header& header() override { return wrote_header_ ? late_header_ : header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = kStatusInternalServerError;
    wrote_header_ = true;
    status_ = status;
    if (header_.Has("Content-Length")) {
      std::string_view v = header_.Get("Content-Length");
      int64_t n = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n >= 0) {
        content_length_ = n;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  int status() const override { return wrote_header_ ? status_ : kStatusOK; }

  Error Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!BodyAllowedForStatus(status_)) {
      return Error::New(
          "http: request method or response status code does not allow body");
    }
    // Once the reply has a body, the client gets no interim reply any more.
    body_->CancelContinue();
    written_ += static_cast<int64_t>(data.size());
    if (content_length_ != -1 && written_ > content_length_) {
      return Error::New("http: wrote more than the declared Content-Length");
    }
    while (data.size() > kReplyBufferSize - buf_.size()) {
      if (buf_.empty()) {
        SendBody(data);
        data = {};
        break;
      }
      size_t n = kReplyBufferSize - buf_.size();
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      SendBody(buf_);
      buf_.clear();
    }
    buf_.append(data);
    return werr_;
  }

  // Completes the reply after the handler has returned.
  void Finish() {
    handler_done_ = true;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!buf_.empty()) {
      SendBody(buf_);
      buf_.clear();
    }
    if (!header_sent_) CommitHeader({});
    if (chunking_) out_ += "0\r\n\r\n";
    Flush();
    if (!head_ && content_length_ != -1 && BodyAllowedForStatus(status_) &&
        written_ != content_length_) {
      close_after_reply_ = true;  // the client would wait for missing bytes
    }
    if (!werr_.ok()) close_after_reply_ = true;
  }

  // The client's body was larger than the server is willing to read.
  void RequestTooLarge() {
    close_after_reply_ = true;
    if (!wrote_header_) header_.Set("Connection", "close");
  }

  bool close_after_reply() const { return close_after_reply_; }

 private:
  // Hands body bytes to the connection, committing the header first.
  void SendBody(std::string_view p) {
    if (!header_sent_) CommitHeader(p);
    if (head_ || p.empty()) return;
    if (chunking_) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, p.size(), 16);
      out_.append(hex, end);
      out_ += "\r\n";
      out_ += p;
      out_ += "\r\n";
    } else {
      out_ += p;
    }
    if (out_.size() >= kWriteBufferSize) Flush();
  }

  void Flush() {
    if (out_.empty()) return;
    if (werr_.ok()) werr_ = stream_.Write(out_);
    out_.clear();
  }

  // Writes the status line and header fields. p is the body held back so
  // far; when the handler is done it is the whole body.
  void CommitHeader(std::string_view p) {
    header_sent_ = true;
    const Request& req = *req_;
    Header& h = header_;
    std::string te(h.Get("Transfer-Encoding"));
    bool has_te = !te.empty();
    bool body_allowed = BodyAllowedForStatus(status_);

    bool set_length = false;
    if (handler_done_ && !has_te && body_allowed && !h.Has("Content-Length") &&
        (!head_ || !p.empty())) {
      content_length_ = static_cast<int64_t>(p.size());
      set_length = true;
    }
    bool has_cl = content_length_ != -1;

    std::string_view set_connection;
    if (wants10_keep_alive_ && (head_ || has_cl || !body_allowed)) {
      if (!h.Has("Connection")) set_connection = "keep-alive";
    } else if (!req.ProtoAtLeast(1, 1) || req.close) {
      close_after_reply_ = true;
    }
    if (h.Get("Connection") == "close") close_after_reply_ = true;
    // A client still waiting for "100 Continue" may or may not send its
    // body now; the connection cannot be reused safely.
    if (body_->awaiting_continue()) close_after_reply_ = true;

    // Read what is left of the request body, so that the next request can
    // be parsed, unless it is too much to be worth it.
    if (req.content_length != 0 && !close_after_reply_ && !body_->done()) {
      bool too_big = false;
      if (!body_->error().ok()) {
        close_after_reply_ = true;
      } else if (body_->remaining() >= static_cast<int64_t>(kMaxDiscardBytes)) {
        too_big = true;
      } else {
        errors::Result<bool> ended = body_->Discard(kMaxDiscardBytes);
        if (!ended.ok()) {
          close_after_reply_ = true;
        } else if (!*ended) {
          too_big = true;
        }
      }
      if (too_big) {
        close_after_reply_ = true;
        h.Del("Connection");
        set_connection = "close";
      }
    }

    if (status_ == kStatusNotModified) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    } else if (!body_allowed) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    }
    if (!body_allowed) {
      has_cl = false;
      set_length = false;
    }
    bool set_date = !h.Has("Date");
    if (has_cl && has_te && te != "identity") {
      h.Del("Content-Length");
      has_cl = false;
    }

    std::string_view set_te;
    if (head_ || !body_allowed) {
      h.Del("Transfer-Encoding");
    } else if (has_cl) {
      h.Del("Transfer-Encoding");
    } else if (req.ProtoAtLeast(1, 1)) {
      if (has_te && te == "identity") {
        close_after_reply_ = true;
        h.Del("Transfer-Encoding");
      } else {
        chunking_ = true;
        set_te = "chunked";
        if (has_te && te == "chunked") h.Del("Transfer-Encoding");
      }
    } else {
      close_after_reply_ = true;  // the end of the body is the close
      h.Del("Transfer-Encoding");
    }
    if (chunking_) h.Del("Content-Length");

    if (close_after_reply_ && !HasToken(h.Get("Connection"), "close")) {
      h.Del("Connection");
      if (req.ProtoAtLeast(1, 1)) set_connection = "close";
    }

    AppendStatusLine(out_, req.ProtoAtLeast(1, 1), status_);
    // The handler's fields sorted by name, then the server's own.
    std::vector<const HeaderField*> sorted;
    sorted.reserve(h.fields().size());
    for (const HeaderField& f : h.fields()) {
      if (IsToken(f.name)) sorted.push_back(&f);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const HeaderField* a, const HeaderField* b) {
                       return a->name < b->name;
                     });
    for (const HeaderField* f : sorted) {
      out_ += f->name;
      out_ += ": ";
      AppendFieldValue(out_, f->value);
      out_ += "\r\n";
    }
    if (set_date) {
      out_ += "Date: ";
      out_ += CurrentDate();
      out_ += "\r\n";
    }
    if (set_length) {
      char num[24];
      auto [end, ec] = std::to_chars(num, num + sizeof num, content_length_);
      out_ += "Content-Length: ";
      out_.append(num, end);
      out_ += "\r\n";
    }
    if (!set_connection.empty()) {
      out_ += "Connection: ";
      out_ += set_connection;
      out_ += "\r\n";
    }
    if (!set_te.empty()) {
      out_ += "Transfer-Encoding: ";
      out_ += set_te;
      out_ += "\r\n";
    }
    out_ += "\r\n";
  }

  Stream& stream_;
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
  std::string buf_;  // body held back
  std::string out_;  // wire bytes not yet handed to the stream
  Error werr_;       // the first failed write
};

// The reply to a request that could not be parsed.
void WriteErrorReply(Stream& stream, const HeadError& e) {
  std::string line = std::to_string(e.status) + " ";
  line += StatusText(e.status);
  if (!e.detail.empty()) {
    line += ": ";
    line += e.detail;
  }
  std::string out = "HTTP/1.1 " + line;
  out += kErrorHeaders;
  out += e.status == kStatusNotImplemented ? "Unsupported transfer encoding"
                                           : line;
  stream.Write(out);
}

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
