#include "internal/infrastructure/pdu_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace smpp {
namespace {

// The end of the stream after `got` bytes of a header or body: "EOF" before
// the first, "unexpected EOF" within.
errors::Error Ended(size_t got) {
  return got == 0 ? errors::EndOfStream()
                  : errors::Error::New("unexpected EOF");
}

}  // namespace

errors::Error PDUReader::ReadFull(char* out, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    if (start_ == end_) {
      errors::Result<size_t> r = source_(buf_.data(), buf_.size(), deadline);
      if (!r.ok()) {
        if (r.error().Is(errors::Kind::kEOF)) return Ended(got);
        return r.error();
      }
      if (*r == 0) return Ended(got);  // a source that returns nothing ended
      start_ = 0;
      end_ = *r;
    }
    size_t take = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_.data() + start_, take);
    start_ += take;
    got += take;
  }
  return {};
}

bool PDUReader::Ready() const {
  const size_t held = end_ - start_;
  if (held < kHeaderLength) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const size_t length = size_t{h[0]} << 24 | size_t{h[1]} << 16 |
                        size_t{h[2]} << 8 | size_t{h[3]};
  // A length Read refuses fails it after the header alone.
  if (length < kHeaderLength || length > kMaxPDULength) return true;
  return held >= length;
}

errors::Result<PDU> PDUReader::Read(Deadline deadline) {
  char head[kHeaderLength];
  if (errors::Error err = ReadFull(head, sizeof head, deadline); !err.ok()) {
    return err;
  }
  errors::Result<Header> h = DecodeHeader(std::string_view(head, sizeof head));
  if (!h.ok()) return h.error();
  std::string body(h->command_length - kHeaderLength, '\0');
  if (!body.empty()) {
    if (errors::Error err = ReadFull(body.data(), body.size(), deadline);
        !err.ok()) {
      return err;
    }
  }
  return DecodeBody(*h, body);
}

}  // namespace smpp
