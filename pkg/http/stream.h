// The byte stream under one HTTP connection, and the buffered reader that
// the server parses requests from.
//
// The server runs each connection over a Stream: a TCP connection in
// production, bytes in memory in tests and fuzzing. A Stream and its
// BufferedReader belong to the one thread that serves the connection.
#ifndef LARKSPUR_PKG_HTTP_STREAM_H_
#define LARKSPUR_PKG_HTTP_STREAM_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"

namespace http {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes, 0 once the peer has closed its side, or
  // fails.
  virtual errors::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes all of data or fails.
  virtual errors::Error Write(std::string_view data) = 0;
  // Before the server closes a connection whose input it has not read to
  // the end: closes the sending side and waits a little for the peer to
  // close, so that the unread input does not make the kernel reset the
  // connection and destroy the reply on its way.
  virtual void CloseWriteAndLinger() {}
  // Whole-operation deadlines for the reads and the writes that follow: a
  // read or write still waiting when its deadline passes fails with
  // net::IsTimeout. None (the default) waits as long as it takes. Streams
  // without a clock (bytes in memory) ignore them.
  virtual void SetReadDeadline(net::Deadline) {}
  virtual void SetWriteDeadline(net::Deadline) {}
};

// Reads a Stream through a buffer that starts small and grows on demand up
// to a bound given by each call, so that an idle connection holds little
// memory and a large request head still fits.
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream);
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
  // its side or when `max_buffered` bytes are already buffered.
  errors::Result<size_t> Fill(size_t max_buffered);

  // Gives back a large buffer once nothing is buffered.
  void Shrink();
  // Gives back the buffer, whatever its size, once nothing is buffered:
  // for a connection that waits without a thread, whose buffer would only
  // sit unused. The next Fill allocates a fresh one.
  void Release();

  Stream& stream() { return stream_; }

 private:
  Stream& stream_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t r_ = 0;  // start of unread bytes
  size_t w_ = 0;  // end of unread bytes
};

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_STREAM_H_
