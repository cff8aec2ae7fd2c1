// One pooled connection to the Redis server.
//
// A Conn owns its stream (a TCP connection), a write buffer in which commands
// are assembled and flushed with one write, and a Reader fed by reads of up to
// 4096 bytes. It remembers when it was last used: when it was opened and
// each time a write or read deadline was set on it; the pool retires
// connections that have gone unused for the idle time-out.
//
// A pooled Conn carries one command at a time and belongs to one thread
// while it is in use. A pipeline's Conn is written (Flush) by one thread and
// read (Receive, reader) by another. Shutdown may be called from any thread
// (the pool does so when the client is closed under a running command).
#ifndef LARKSPUR_PKG_REDIS_CONN_H_
#define LARKSPUR_PKG_REDIS_CONN_H_

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"
#include "pkg/redis/resp.h"

namespace redis {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  explicit Conn(std::unique_ptr<net::Stream> stream);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The buffer to assemble commands in; Flush sends and empties it.
  std::string& WriteBuffer() { return wbuf_; }

  // Sets the write deadline to now plus timeout and writes the buffer in
  // one write. Fails with the network layer's write error; the connection
  // is then unusable.
  errors::Error Flush(std::chrono::milliseconds timeout) {
    return Flush(Clock::now() + timeout);
  }
  // The same with a deadline fixed beforehand.
  errors::Error Flush(Clock::time_point deadline);

  // Sets the read deadline to now plus timeout and reads one reply (see
  // Reader); the deadline covers the whole reply. A network error is
  // returned as a kBroken reply with the network layer's error.
  Reply ReadReply(std::chrono::milliseconds timeout);

  // Reads once from the stream into the reader (waiting at most until
  // deadline); the replies it completes are taken with reader().Next.
  errors::Error Receive(net::Deadline deadline);
  Reader& reader() { return reader_; }

  // When the connection was opened or last had a deadline set.
  Clock::time_point used() const { return used_; }

  // Whether the initialisation exchange has run on this connection.
  bool initialized() const { return initialized_; }
  void set_initialized() { initialized_ = true; }

  // Wakes a Flush or ReadReply blocked on another thread; they fail.
  void Shutdown() { stream_->Shutdown(); }
  // Closes the stream; later calls succeed and do nothing.
  errors::Error Close() { return stream_->Close(); }

  const std::string& LocalAddr() const { return stream_->LocalAddr(); }

 private:
  std::unique_ptr<net::Stream> stream_;
  Reader reader_;
  std::string wbuf_;
  Clock::time_point used_;
  bool initialized_ = false;
};

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_CONN_H_
