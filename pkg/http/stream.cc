#include "pkg/http/stream.h"

#include <algorithm>
#include <cstring>

namespace http {
namespace {

constexpr size_t kInitialBuffer = 4096;
// Buffers larger than this are given back once the request is done.
constexpr size_t kKeptBuffer = 64 * 1024;

}  // namespace

// The buffer comes with the first read, on the thread that serves the
// connection: made where connections are accepted, thousands arriving at
// once would leave their buffers' memory interleaved with the connections'
// own records, and unreturnable once the buffers are released.
BufferedReader::BufferedReader(net::Stream& stream) : stream_(stream) {}

errors::Result<size_t> BufferedReader::Fill(size_t max_buffered) {
  size_t unread = w_ - r_;
  if (unread >= max_buffered) return size_t{0};
  if (cap_ == 0) {
    buf_.reset(new char[kInitialBuffer]);
    cap_ = kInitialBuffer;
  }
  if (unread == 0) {
    r_ = w_ = 0;
  } else if (w_ == cap_) {
    if (r_ > 0) {
      std::memmove(buf_.get(), buf_.get() + r_, unread);
      r_ = 0;
      w_ = unread;
    }
    if (w_ == cap_) {
      size_t cap = std::min(std::max(cap_ * 2, kInitialBuffer), max_buffered);
      std::unique_ptr<char[]> grown(new char[cap]);
      std::memcpy(grown.get(), buf_.get(), unread);
      buf_ = std::move(grown);
      cap_ = cap;
    }
  }
  size_t room = std::min(cap_ - w_, max_buffered - unread);
  errors::Result<size_t> got = stream_.Read(buf_.get() + w_, room, deadline_);
  if (!got.ok()) {
    if (got.error().Is(errors::Kind::kEOF)) return size_t{0};
    return got;
  }
  w_ += *got;
  return *got;
}

void BufferedReader::Shrink() {
  if (cap_ > kKeptBuffer && r_ == w_) {
    buf_.reset(new char[kInitialBuffer]);
    cap_ = kInitialBuffer;
    r_ = w_ = 0;
  }
}

void BufferedReader::Release() {
  if (r_ == w_) {
    buf_.reset();
    cap_ = 0;
    r_ = w_ = 0;
  }
}

}  // namespace http
