// The buffered reader that the server parses requests from, over the byte
// stream of one connection (net::Stream): a TCP connection in production,
// bytes in memory in tests and fuzzing.
//
// A BufferedReader belongs to the one thread that serves the connection.
#ifndef LARKSPUR_PKG_HTTP_STREAM_H_
#define LARKSPUR_PKG_HTTP_STREAM_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"

namespace http {

// Reads a stream through a buffer that starts small and grows on demand up
// to a bound given by each call, so that an idle connection holds little
// memory and a large request head still fits.
class BufferedReader {
 public:
  explicit BufferedReader(net::Stream& stream);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The bytes read but not yet consumed.
  std::string_view buffered() const {
    return std::string_view(buf_.get() + r_, w_ - r_);
  }
  // Drops the first n buffered bytes.
  void Consume(size_t n) { r_ += n; }

  // Reads once more from the stream, keeping at most `max_buffered` bytes
  // unread. Returns how many bytes were added: 0 when the peer has closed
  // its side or when `max_buffered` bytes are already buffered. Fails with
  // the stream's error, a time-out (net::IsTimeout) once the deadline has
  // passed.
  errors::Result<size_t> Fill(size_t max_buffered);

  // The deadline of the reads that follow; none (the default) waits as
  // long as it takes.
  void SetDeadline(net::Deadline deadline) { deadline_ = deadline; }

  // Gives back a large buffer once nothing is buffered.
  void Shrink();
  // Gives back the buffer, whatever its size, once nothing is buffered:
  // for a connection that waits without a thread, whose buffer would only
  // sit unused. The next Fill allocates a fresh one.
  void Release();

  net::Stream& stream() { return stream_; }

 private:
  net::Stream& stream_;
  net::Deadline deadline_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t r_ = 0;  // start of unread bytes
  size_t w_ = 0;  // end of unread bytes
};

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_STREAM_H_
