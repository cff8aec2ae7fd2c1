// A net::Stream over bytes in memory: the input is handed out in pieces of
// a chosen size, then EOF; everything written is collected. Deadlines are
// ignored: nothing here ever waits.
#ifndef LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_
#define LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_

#include <algorithm>
#include <cstring>
#include <string>

#include "pkg/net/net.h"

namespace httptest {

class MemoryStream : public net::Stream {
 public:
  explicit MemoryStream(std::string input, size_t piece = SIZE_MAX)
      : input_(std::move(input)), piece_(piece) {}

  errors::Result<size_t> Read(void* buf, size_t n, net::Deadline) override {
    size_t k = std::min({n, piece_, input_.size() - pos_});
    if (k == 0 && n > 0) return errors::EndOfStream();
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errors::Error Write(std::string_view data, net::Deadline) override {
    output += data;
    ++writes;
    return {};
  }
  errors::Error WaitReadable(net::Deadline) override { return {}; }
  errors::Error WaitWritable(net::Deadline) override { return {}; }
  // The server closes its side only before it lingers.
  errors::Error CloseWrite() override {
    lingered = true;
    return {};
  }
  void Shutdown() override {}
  errors::Error Close() override { return {}; }
  const std::string& LocalAddr() const override { return addr_; }
  const std::string& RemoteAddr() const override { return addr_; }
  int fd() const override { return -1; }

  size_t unread() const { return input_.size() - pos_; }

  std::string output;
  int writes = 0;
  bool lingered = false;

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t piece_;
  std::string addr_;
};

}  // namespace httptest

#endif  // LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_
