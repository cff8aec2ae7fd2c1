#include "pkg/redis/conn.h"

#include <utility>

namespace redis {
namespace {

// Feeds a Reader from the socket, every read bounded by one deadline.
class SocketSource : public ByteSource {
 public:
  SocketSource(net::Conn& conn, net::Deadline deadline)
      : conn_(conn), deadline_(deadline) {}
  // The reader asks for bytes only when it has none left of this reply,
  // and the command has just been written: wait before reading.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    return conn_.Read(buf, n, deadline_, /*wait_first=*/true);
  }

 private:
  net::Conn& conn_;
  net::Deadline deadline_;
};

}  // namespace

Conn::Conn(net::Conn conn) : conn_(std::move(conn)), used_(Clock::now()) {
  wbuf_.reserve(kBufferSize);
}

errors::Error Conn::Flush(std::chrono::milliseconds timeout) {
  used_ = Clock::now();
  errors::Error err = conn_.Write(wbuf_, used_ + timeout);
  wbuf_.clear();
  return err;
}

Reply Conn::ReadReply(std::chrono::milliseconds timeout) {
  used_ = Clock::now();
  SocketSource source(conn_, used_ + timeout);
  return reader_.ReadReply(source);
}

}  // namespace redis
