// A Stream over bytes in memory: the input is handed out in pieces of a
// chosen size, everything written is collected.
#ifndef LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_
#define LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_

#include <algorithm>
#include <cstring>
#include <string>

#include "pkg/http/stream.h"

namespace httptest {

class MemoryStream : public http::Stream {
 public:
  explicit MemoryStream(std::string input, size_t piece = SIZE_MAX)
      : input_(std::move(input)), piece_(piece) {}

  errors::Result<size_t> Read(void* buf, size_t n) override {
    size_t k = std::min({n, piece_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errors::Error Write(std::string_view data) override {
    output += data;
    ++writes;
    return {};
  }
  void CloseWriteAndLinger() override { lingered = true; }

  size_t unread() const { return input_.size() - pos_; }

  std::string output;
  int writes = 0;
  bool lingered = false;

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t piece_;
};

}  // namespace httptest

#endif  // LARKSPUR_TESTS_PKG_HTTP_MEMORY_STREAM_H_
