// Fuzzes the RESP reply reader: arbitrary bytes, fed in chunks whose size
// the first byte chooses, must decode into replies whose type and error
// agree, whose failures carry one of the reader's own texts, whose arrays
// nest within the bound, and never crash, hang or over-read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/redis/resp.h"

namespace {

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
         StartsWith(t, "redis: invalid bulk length ") ||
         t == "redis: array nested too deeply";
}

// Checks one complete reply and its elements; aborts on a broken invariant.
void Check(const redis::Reply& reply, size_t size, size_t depth) {
  using redis::ReplyType;
  bool ok = reply.type == ReplyType::kValue || reply.type == ReplyType::kArray;
  if (ok != reply.err.ok()) abort();
  if (reply.value.size() > size) abort();
  if (reply.type == ReplyType::kNil && reply.err.text() != redis::kErrNil) {
    abort();
  }
  if (reply.type == ReplyType::kBroken && !KnownBrokenText(reply.err.text())) {
    abort();
  }
  if (reply.type != ReplyType::kArray && !reply.elements.empty()) abort();
  if (reply.type == ReplyType::kArray) {
    if (depth >= redis::kMaxArrayDepth || reply.elements.size() > size) abort();
    for (const redis::Reply& e : reply.elements) {
      if (e.type == ReplyType::kBroken) abort();
      Check(e, size, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  redis::Reader reader;
  redis::Reply reply;
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    reader.Feed(bytes.substr(pos, chunk));
    // Each reply consumes at least one byte, so this ends.
    for (size_t i = 0; i <= size && reader.Next(&reply); ++i) {
      Check(reply, size, 0);
      if (reply.type == redis::ReplyType::kBroken) return 0;
    }
  }
  if (reader.Buffered() > size) abort();
  return 0;
}
