// Feeds arbitrary bytes to the decoder, whole and in small pieces, and
// checks that both ways agree, that decoded text is valid UTF-8 and that
// what the decoder returns survives the encoder and a second decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/json/json.h"
#include "pkg/json/utf8.h"

namespace {

class PieceSource : public json::Source {
 public:
  PieceSource(std::string_view data, size_t piece)
      : data_(data), piece_(piece) {}
  errors::Result<std::string_view> Peek() override {
    return data_.substr(0, piece_);
  }
  void Consume(size_t n) override { data_.remove_prefix(n); }

 private:
  std::string_view data_;
  size_t piece_;
};

bool ValidUTF8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t n = json::utf8::ValidSequenceLength(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string a1, b1, a2, b2;
  json::Field f1[] = {{"phone_number", &a1}, {"otp", &b1}};
  json::Field f2[] = {{"phone_number", &a2}, {"otp", &b2}};
  json::StringSource whole(in);
  PieceSource pieces(in, 1 + size % 7);
  bool ok1 = json::Decode(whole, f1).ok();
  bool ok2 = json::Decode(pieces, f2).ok();
  if (ok1 != ok2) std::abort();
  if (ok1 && (a1 != a2 || b1 != b2 || !ValidUTF8(a1) || !ValidUTF8(b1))) {
    std::abort();
  }
  // Decoded fields, encoded again, decode to the same texts.
  if (ok1) {
    std::string rec = "{\"phone_number\":";
    json::AppendString(rec, a1);
    rec += ",\"otp\":";
    json::AppendString(rec, b1);
    rec += "}";
    std::string a3, b3;
    json::Field f4[] = {{"phone_number", &a3}, {"otp", &b3}};
    json::StringSource again(rec);
    if (rec.size() <= json::kMaxValueBytes &&
        (!json::Decode(again, f4).ok() || a3 != a1 || b3 != b1)) {
      std::abort();
    }
  }
  // What the encoder writes is a string the decoder reads back.
  std::string enc = "{\"otp\":";
  json::AppendString(enc, in);
  enc += "}";
  std::string back;
  json::Field f3[] = {{"otp", &back}};
  json::StringSource src(enc);
  if (!json::Decode(src, f3).ok() || !ValidUTF8(back)) std::abort();
  return 0;
}
