#include <algorithm>
#include <cstring>

#include "pkg/http/request.h"

namespace http {
namespace {

using errors::Error;

// The longest chunk-size line and the longest trailer section accepted.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailer = 4096;
// Framing beyond 16 bytes per chunk plus twice its data is tolerated up to
// this much in total; more means a client that sends mostly overhead.
constexpr int64_t kMaxExcess = 16 * 1024;

// Reads for the body keep at most this much buffered.
constexpr size_t kFillBound = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Body::Reset(BufferedReader* r, int64_t length) {
  r_ = r;
  chunked_ = length < 0;
  left_ = chunked_ ? 0 : length;
  state_ = chunked_     ? State::kChunkSize
           : length > 0 ? State::kData
                        : State::kDone;
  excess_ = 0;
  error_ = {};
  continue_stream_ = nullptr;
  expects_continue_ = false;
  continue_sent_ = false;
}

Error Body::Fail(std::string text) {
  if (error_.ok()) error_ = Error::New(std::move(text));
  return error_;
}

// One more read from the connection; the end of input is a failure here.
Error Body::FillSome() {
  errors::Result<size_t> got = r_->Fill(kFillBound);
  if (!got.ok()) {
    // Passed up as it is, so that a passed deadline stays recognisable.
    if (error_.ok()) error_ = got.error();
    return error_;
  }
  if (*got == 0) return Fail("unexpected EOF");
  return {};
}

Error Body::ReadChunkSize() {
  size_t nl;
  for (;;) {
    std::string_view buf = r_->buffered();
    nl = buf.substr(0, kMaxChunkLine).find('\n');
    if (nl != std::string_view::npos) break;
    if (buf.size() >= kMaxChunkLine) return Fail("http: chunk line too long");
    if (Error e = FillSome(); !e.ok()) return e;
  }
  std::string_view line = r_->buffered().substr(0, nl);
  if (line.empty() || line.back() != '\r') {
    return Fail("http: chunk line does not end in CRLF");
  }
  excess_ += static_cast<int64_t>(nl) + 1 + 2;  // the line, then CRLF after
  line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (size_t semi = line.find(';'); semi != std::string_view::npos) {
    line = line.substr(0, semi);  // chunk extensions are ignored
  }
  if (line.empty()) return Fail("http: empty chunk length");
  if (line.size() > 16) return Fail("http: chunk length too large");
  uint64_t n = 0;
  for (char c : line) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return Fail("http: invalid byte in chunk length");
    }
    n = n << 4 | static_cast<uint64_t>(v);
  }
  if (n > static_cast<uint64_t>(INT64_MAX / 4)) {
    return Fail("http: chunk length too large");
  }
  r_->Consume(nl + 1);
  excess_ -= 16 + 2 * static_cast<int64_t>(n);
  excess_ = std::max<int64_t>(excess_, 0);
  if (excess_ > kMaxExcess) {
    return Fail("http: chunked encoding contains too much non-data");
  }
  left_ = static_cast<int64_t>(n);
  state_ = n == 0 ? State::kTrailer : State::kData;
  return {};
}

Error Body::ReadTrailer() {
  // Header lines up to a blank line, at most kMaxTrailer bytes; their
  // content is not kept.
  size_t pos = 0;
  for (;;) {
    std::string_view buf = r_->buffered();
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos || nl >= kMaxTrailer) {
      if (buf.size() >= kMaxTrailer) {
        return Fail("http: suspiciously long trailer after chunked body");
      }
      if (Error e = FillSome(); !e.ok()) return e;
      continue;
    }
    std::string_view line = buf.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      r_->Consume(nl + 1);
      state_ = State::kDone;
      return {};
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
        !ValidHeaderFieldValue(line.substr(colon + 1))) {
      return Fail("http: malformed trailer line");
    }
    pos = nl + 1;
  }
}

Error Body::Advance() {
  for (;;) {
    if (!error_.ok()) return error_;
    switch (state_) {
      case State::kDone:
        return {};
      case State::kData:
        if (!r_->buffered().empty()) return {};
        if (Error e = FillSome(); !e.ok()) return e;
        return {};
      case State::kChunkSize:
        if (Error e = ReadChunkSize(); !e.ok()) return e;
        break;
      case State::kChunkEnd: {
        while (r_->buffered().size() < 2) {
          if (Error e = FillSome(); !e.ok()) return e;
        }
        if (r_->buffered().substr(0, 2) != "\r\n") {
          return Fail("http: malformed chunked encoding");
        }
        r_->Consume(2);
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer:
        if (Error e = ReadTrailer(); !e.ok()) return e;
        break;
    }
  }
}

errors::Result<std::string_view> Body::Peek() {
  if (continue_stream_ != nullptr && state_ != State::kDone) {
    net::Stream* s = continue_stream_;
    continue_stream_ = nullptr;
    continue_sent_ = true;
    // A failed write shows up at the next read or at the reply.
    s->Write(kContinue, continue_deadline_);
  }
  if (Error e = Advance(); !e.ok()) return e;
  if (state_ == State::kDone) return std::string_view();
  std::string_view buf = r_->buffered();
  return buf.substr(0, static_cast<size_t>(std::min<int64_t>(
                           left_, static_cast<int64_t>(buf.size()))));
}

void Body::Consume(size_t n) {
  if (n == 0 || state_ != State::kData) return;
  r_->Consume(n);
  left_ -= static_cast<int64_t>(n);
  if (left_ == 0) state_ = chunked_ ? State::kChunkEnd : State::kDone;
}

errors::Result<size_t> Body::Read(void* buf, size_t n) {
  errors::Result<std::string_view> got = Peek();
  if (!got.ok()) return got.error();
  size_t k = std::min(n, got->size());
  if (k > 0) std::memcpy(buf, got->data(), k);
  Consume(k);
  return k;
}

errors::Result<bool> Body::Discard(size_t limit) {
  size_t dropped = 0;
  while (dropped < limit) {
    errors::Result<std::string_view> got = Peek();
    if (!got.ok()) return got.error();
    if (got->empty()) return true;
    size_t k = std::min(limit - dropped, got->size());
    Consume(k);
    dropped += k;
  }
  // At least `limit` bytes remained.
  return false;
}

}  // namespace http
