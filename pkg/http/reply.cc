#include "pkg/http/reply.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace http {
namespace {

using errors::Error;

// Wire bytes are handed to the stream once this many are pending.
constexpr size_t kWriteBufferSize = 4096;

// The fields of the reply to a request that could not be parsed.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The current time as an HTTP date, formatted once per second per thread.
std::string_view CurrentDate() {
  // The returned view points into this thread's text, so it holds only until a later call on the
  // same thread reformats it.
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
  // A code without a text is padded to three digits and named by number: 599 gives "599 status
  // code 599".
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
  // Without this replacement a value holding a line break could end its field early and add header
  // lines of its own. "a\r\nb" goes out as "a", two spaces, "b".
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

Reply::Reply(net::Stream& stream) : stream_(stream) {
  buf_.reserve(kReplyBufferSize);
  out_.reserve(kWriteBufferSize);
}

// werr_ is deliberately left out of the reset: it belongs to the stream, so after one failed write
// Flush sends nothing more and every later Finish asks for the connection to be closed.
void Reply::Reset(const Request* req, Body* body, bool wants10_keep_alive) {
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

void Reply::WriteHeader(int status) {
  // The first status wins; later calls change nothing.
  if (wrote_header_) return;
  if (status < 100 || status > 999) status = kStatusInternalServerError;
  wrote_header_ = true;
  status_ = status;
  if (header_.Has("Content-Length")) {
    std::string_view v = header_.Get("Content-Length");
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a non-negative number that fits. "12x" stops before the end and "-5"
    // is below zero, so either field is dropped and the length stays unknown (-1).
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0) {
      content_length_ = n;
    } else {
      header_.Del("Content-Length");
    }
  }
}

Error Reply::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!BodyAllowedForStatus(status_)) {
    return Error::New(
        "http: request method or response status code does not allow body");
  }
  // Once the reply has a body, the client gets no interim reply any more.
  body_->CancelContinue();
  // Counted before the check, so bytes of a refused write still enter the comparison in Finish.
  written_ += static_cast<int64_t>(data.size());
  if (content_length_ != -1 && written_ > content_length_) {
    return Error::New("http: wrote more than the declared Content-Length");
  }
  // With 1500 bytes held and 3000 arriving, 548 fill the buffer, which is sent; the remaining 2452
  // exceed an empty buffer and go out directly. Exactly 2048 bytes stay held, so that Finish may
  // still learn the full length.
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
  // Reports failures of flushes so far; bytes still held in buf_ or out_ have not been tried yet.
  return werr_;
}

void Reply::Finish() {
  // Must precede SendBody and CommitHeader below, which pass it on as the sign that the held bytes
  // are the whole body.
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

void Reply::RequestTooLarge() {
  close_after_reply_ = true;
  if (!wrote_header_) header_.Set("Connection", "close");
}

void Reply::SendBody(std::string_view p) {
  if (!header_sent_) CommitHeader(p);
  // An empty chunk would read as the end of a chunked body, so nothing is written for empty input.
  // For HEAD only the header goes out.
  if (head_ || p.empty()) return;
  if (chunking_) {
    char hex[20];
    // Chunk sizes are hexadecimal: 2048 bytes are announced as "800".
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

void Reply::Flush() {
  if (out_.empty()) return;
  if (werr_.ok()) werr_ = stream_.Write(out_, deadline_);
  out_.clear();
}

Leftover Reply::ReadRest() {
  if (!body_->error().ok()) return Leftover::kFailed;
  // Gives up without reading when the known remainder already reaches the limit.
  if (body_->remaining() >= static_cast<int64_t>(kMaxDiscardBytes)) {
    return Leftover::kTooLarge;
  }
  errors::Result<bool> ended = body_->Discard(kMaxDiscardBytes);
  if (!ended.ok()) return Leftover::kFailed;
  return *ended ? Leftover::kDrained : Leftover::kTooLarge;
}

// Only the size of p is used here; SendBody appends the bytes after the header. The header goes to
// out_, not to the stream, so a short body can share its write.
void Reply::CommitHeader(std::string_view p) {
  header_sent_ = true;
  const Request& req = *req_;
  Header& h = header_;

  FramingInput in;
  in.http11 = req.ProtoAtLeast(1, 1);
  in.head = head_;
  in.close = req.close;
  in.wants10_keep_alive = wants10_keep_alive_;
  in.awaiting_continue = body_->awaiting_continue();
  // A length other than 0 includes -1, a chunked request body.
  in.body_unread = req.content_length != 0 && !body_->done();
  in.status = status_;
  in.header = &h;
  in.content_length = content_length_;
  in.complete = handler_done_;
  in.held = p.size();
  in.closing = close_after_reply_;
  Framing f = DecideFraming(in);
  // The first decision may depend on whether the rest of the request body can be drained. ReadRest
  // finds out, and the second decision takes its result into account.
  if (f.read_rest) {
    in.leftover = ReadRest();
    f = DecideFraming(in);
  }
  close_after_reply_ = f.close;
  chunking_ = f.chunked;
  content_length_ = f.content_length;
  if (f.drop_content_type) h.Del("Content-Type");
  if (f.drop_content_length) h.Del("Content-Length");
  if (f.drop_transfer_encoding) h.Del("Transfer-Encoding");
  if (f.drop_connection) h.Del("Connection");

  AppendStatusLine(out_, in.http11, status_);
  // The handler's fields sorted by name, then the server's own.
  std::vector<const HeaderField*> sorted;
  sorted.reserve(h.fields().size());
  for (const HeaderField& field : h.fields()) {
    if (IsToken(field.name)) sorted.push_back(&field);
  }
  // Stable, so that repeated fields such as Set-Cookie keep the order in which the handler added
  // them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const HeaderField* a, const HeaderField* b) {
                     return a->name < b->name;
                   });
  for (const HeaderField* field : sorted) {
    out_ += field->name;
    out_ += ": ";
    AppendFieldValue(out_, field->value);
    out_ += "\r\n";
  }
  if (!h.Has("Date")) {
    out_ += "Date: ";
    out_ += CurrentDate();
    out_ += "\r\n";
  }
  if (f.set_length) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, content_length_);
    out_ += "Content-Length: ";
    out_.append(num, end);
    out_ += "\r\n";
  }
  if (!f.connection.empty()) {
    out_ += "Connection: ";
    out_ += f.connection;
    out_ += "\r\n";
  }
  if (chunking_) out_ += "Transfer-Encoding: chunked\r\n";
  out_ += "\r\n";
}

void WriteErrorReply(net::Stream& stream, const HeadError& e,
                     net::Deadline deadline) {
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
  stream.Write(out, deadline);
}

}  // namespace http
