#include "pkg/redis/conn.h"

#include <utility>

namespace redis {
Conn::Conn(std::unique_ptr<net::Stream> stream)
    : stream_(std::move(stream)), used_(Clock::now()) {
  wbuf_.reserve(kBufferSize);
}

errors::Error Conn::Flush(Clock::time_point deadline) {
  used_ = Clock::now();
  errors::Error err = stream_->Write(wbuf_, deadline);
  wbuf_.clear();
  return err;
}

Reply Conn::ReadReply(std::chrono::milliseconds timeout) {
  Clock::time_point now = Clock::now();
  used_ = now;
  Reply reply;
  while (!reader_.Next(&reply)) {
    if (errors::Error e = Receive(now + timeout); !e.ok()) {
      return Reply{ReplyType::kBroken, {}, std::move(e), {}};
    }
  }
  return reply;
}

errors::Error Conn::Receive(net::Deadline deadline) {
  // The reader asks for bytes only when it has none left of a reply whose
  // command has been written: wait before reading.
  if (errors::Error e = stream_->WaitReadable(deadline); !e.ok()) return e;
  std::span<char> space = reader_.Space(kBufferSize);
  auto got = stream_->Read(space.data(), space.size(), deadline);
  if (!got.ok()) return got.error();
  reader_.Commit(*got);
  return {};
}

}  // namespace redis
