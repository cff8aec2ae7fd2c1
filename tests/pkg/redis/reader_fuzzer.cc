// Fuzzes the RESP reply reader: arbitrary bytes, served in chunks whose
// size the first byte chooses, must decode into replies whose type and
// error agree, whose failures carry one of the reader's own texts, and never
// crash, hang or over-read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/redis/resp.h"

namespace {

class ChunkedSource : public redis::ByteSource {
 public:
  ChunkedSource(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == size_) return errors::Error::New("EOF");
    size_t take = std::min({n, chunk_, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + take, buf);
    pos_ += take;
    return take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// What a broken reply may say: the source's end, or one of the reader's
// protocol failures.
bool KnownBrokenText(std::string_view t) {
  return t == "EOF" || t == "bufio: buffer full" ||
         t == "redis: reply is empty" ||
         (StartsWith(t, "redis: can't parse reply=\"") &&
          EndsWith(t, "\" reading string")) ||
         (StartsWith(t, "redis: can't parse length \"") &&
          (EndsWith(t, "\": invalid syntax") ||
           EndsWith(t, "\": value out of range"))) ||
         StartsWith(t, "redis: invalid bulk length ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ChunkedSource source(data + 1, size - 1, 1 + data[0] % 64);
  redis::Reader reader;
  // Each reply consumes at least one byte, so this ends.
  for (size_t i = 0; i <= size; ++i) {
    redis::Reply reply = reader.ReadReply(source);
    if ((reply.type == redis::ReplyType::kValue) != reply.err.ok()) abort();
    if (reply.value.size() > size) abort();
    if (reply.type == redis::ReplyType::kNil &&
        reply.err.text() != redis::kErrNil) {
      abort();
    }
    if (reply.type == redis::ReplyType::kBroken &&
        !KnownBrokenText(reply.err.text())) {
      abort();
    }
    if (reply.type == redis::ReplyType::kBroken) break;
  }
  return 0;
}
