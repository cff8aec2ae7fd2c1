// The decoder walks the input once, byte by byte, through a Cursor over the
// Source's buffered pieces. Skipped values are checked by an explicit state
// machine whose only memory is a stack of open containers, so neither deep
// nesting nor long input can exhaust the thread's stack.
#include <cstdio>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/json/utf8.h"

namespace json {
namespace {

using errors::Error;

constexpr int kEnd = -1;   // no more input
constexpr int kFail = -2;  // the source failed or the value is too long

class Cursor {
 public:
  explicit Cursor(Source& src) : src_(src) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Hands the consumed bytes back to the source.
  ~Cursor() { src_.Consume(pos_); }

  // The next byte, kEnd or kFail.
  int Peek() {
    if (pos_ < buf_.size()) return static_cast<unsigned char>(buf_[pos_]);
    return Refill();
  }
  // Consumes the byte Peek returned.
  void Advance() {
    ++pos_;
    if (counting_) ++count_;
  }
  // Starts counting the bytes of the value (after the leading white space).
  void StartValue() {
    counting_ = true;
    Limit();
  }

  const Error& error() const { return error_; }
  void Fail(std::string text) {
    if (error_.ok()) error_ = Error::New("json: " + std::move(text));
  }

 private:
  // Exposes no more than the value may still take, so that the length is
  // checked at the next refill.
  void Limit() {
    if (counting_ && buf_.size() - pos_ > kMaxValueBytes - count_) {
      buf_ = buf_.substr(0, pos_ + kMaxValueBytes - count_);
    }
  }

  int Refill() {
    if (!error_.ok()) return kFail;
    if (counting_ && count_ >= kMaxValueBytes) {
      Fail("value longer than 1048576 bytes");
      return kFail;
    }
    src_.Consume(pos_);
    pos_ = 0;
    buf_ = {};
    errors::Result<std::string_view> got = src_.Peek();
    if (!got.ok()) {
      error_ = got.error();
      return kFail;
    }
    buf_ = *got;
    Limit();
    if (buf_.empty()) return kEnd;
    return static_cast<unsigned char>(buf_[0]);
  }

  Source& src_;
  std::string_view buf_;
  size_t pos_ = 0;
  bool counting_ = false;
  size_t count_ = 0;
  Error error_;
};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StartsValue(int c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' ||
         c == '-' || (c >= '0' && c <= '9');
}

const char* KindOf(int c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Describe(int c) {
  if (c < 0x20 || c >= 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", c);
    return buf;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const Field* Select(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// The range of the second byte of a multi-byte sequence led by `lead`
// (0xC2..0xF4), which excludes overlong forms, surrogates and code points
// above U+10FFFF.
void SecondByteRange(int lead, int* lo, int* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  if (lead == 0xE0) *lo = 0xA0;
  if (lead == 0xED) *hi = 0x9F;
  if (lead == 0xF0) *lo = 0x90;
  if (lead == 0xF4) *hi = 0x8F;
}

class Decoder {
 public:
  explicit Decoder(Source& src) : in_(src) {}

  Error Run(std::span<const Field> fields) {
    Decode(fields);
    return in_.error();
  }

 private:
  // Reports c, the byte that broke the grammar, or the end of the input.
  bool Unexpected(int c, const char* looking_for) {
    if (c == kEnd) {
      in_.Fail("unexpected end of input");
    } else if (c != kFail) {
      in_.Fail("invalid character " + Describe(c) + " " + looking_for);
    }
    return false;
  }

  int SkipSpace() {
    int c = in_.Peek();
    while (IsSpace(c)) {
      in_.Advance();
      c = in_.Peek();
    }
    return c;
  }

  bool Expect(char want, const char* looking_for) {
    int c = SkipSpace();
    if (c != static_cast<unsigned char>(want))
      return Unexpected(c, looking_for);
    in_.Advance();
    return true;
  }

  // A literal whose first byte is next.
  bool Literal(std::string_view word) {
    in_.Advance();
    for (size_t i = 1; i < word.size(); ++i) {
      int c = in_.Peek();
      if (c != static_cast<unsigned char>(word[i])) {
        return Unexpected(c, "in literal");
      }
      in_.Advance();
    }
    return true;
  }

  bool Digits() {
    int c = in_.Peek();
    if (c < '0' || c > '9') return Unexpected(c, "in numeric literal");
    do {
      in_.Advance();
      c = in_.Peek();
    } while (c >= '0' && c <= '9');
    return true;
  }

  bool Number() {
    int c = in_.Peek();
    if (c == '-') {
      in_.Advance();
      c = in_.Peek();
    }
    if (c == '0') {
      in_.Advance();
    } else if (!Digits()) {
      return false;
    }
    c = in_.Peek();
    if (c == '.') {
      in_.Advance();
      if (!Digits()) return false;
      c = in_.Peek();
    }
    if (c == 'e' || c == 'E') {
      in_.Advance();
      c = in_.Peek();
      if (c == '+' || c == '-') in_.Advance();
      if (!Digits()) return false;
    }
    return in_.Peek() != kFail;
  }

  // The four hex digits of a \u escape, or -1.
  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = in_.Peek();
      int h = HexValue(c);
      if (h < 0) {
        Unexpected(c, "in \\u hexadecimal character escape");
        return -1;
      }
      in_.Advance();
      v = v << 4 | h;
    }
    return v;
  }

  // A string whose opening quote is next. Appends its decoded text to *out
  // unless out is null (the string is then only checked).
  bool String(std::string* out) {
    in_.Advance();  // the opening quote
    // A high surrogate from a \u escape, waiting for its low half.
    uint32_t pending = 0;
    auto put = [&](uint32_t cp) {
      if (out) utf8::Append(*out, cp);
    };
    auto flush = [&] {
      if (pending != 0) put(utf8::kReplacement);
      pending = 0;
    };
    for (;;) {
      int c = in_.Peek();
      if (c < 0) return Unexpected(c, "in string literal");
      if (c == '"') {
        flush();
        in_.Advance();
        return true;
      }
      if (c < 0x20) return Unexpected(c, "in string literal");
      if (c == '\\') {
        in_.Advance();
        int e = in_.Peek();
        char simple = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            simple = static_cast<char>(e);
            break;
          case 'b':
            simple = '\b';
            break;
          case 'f':
            simple = '\f';
            break;
          case 'n':
            simple = '\n';
            break;
          case 'r':
            simple = '\r';
            break;
          case 't':
            simple = '\t';
            break;
          case 'u':
            break;
          default:
            return Unexpected(e, "in string escape code");
        }
        in_.Advance();
        if (simple != 0) {
          flush();
          put(static_cast<unsigned char>(simple));
          continue;
        }
        int cp = Hex4();
        if (cp < 0) return false;
        uint32_t u = static_cast<uint32_t>(cp);
        if (pending != 0 && u >= 0xDC00 && u <= 0xDFFF) {
          put(0x10000 + ((pending - 0xD800) << 10) + (u - 0xDC00));
          pending = 0;
          continue;
        }
        flush();
        if (u >= 0xD800 && u <= 0xDBFF) {
          pending = u;
        } else {
          put(u >= 0xDC00 && u <= 0xDFFF ? utf8::kReplacement : u);
        }
        continue;
      }
      flush();
      in_.Advance();
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      // A multi-byte sequence: take continuation bytes while they fit the
      // lead byte. An ill-formed sequence yields one U+FFFD per byte taken,
      // and the byte that broke it is read afresh.
      if (c < 0xC2 || c > 0xF4) {
        put(utf8::kReplacement);
        continue;
      }
      char seq[4] = {static_cast<char>(c)};
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t have = 1;
      int lo, hi;
      SecondByteRange(c, &lo, &hi);
      while (have < want) {
        int next = in_.Peek();
        if (next < lo || next > hi) break;
        seq[have++] = static_cast<char>(next);
        in_.Advance();
        lo = 0x80;
        hi = 0xBF;
      }
      if (have == want) {
        if (out) out->append(seq, have);
      } else {
        for (size_t i = 0; i < have; ++i) put(utf8::kReplacement);
      }
    }
  }

  // Checks one complete value of any type, nested `depth` containers deep,
  // without recursion.
  bool SkipValue(size_t depth) {
    std::vector<char> open;  // '{' or '[' for each container still open
    for (;;) {
      // A value starts here.
      int c = SkipSpace();
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxDepth) {
          in_.Fail("exceeded max depth");
          return false;
        }
        in_.Advance();
        int d = SkipSpace();
        if (d == (c == '{' ? '}' : ']')) {
          in_.Advance();
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '[') continue;
          if (d != '"') {
            return Unexpected(d, "looking for beginning of object key string");
          }
          if (!String(nullptr) || !Expect(':', "after object key"))
            return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Number()) return false;
      } else {
        return Unexpected(c, "looking for beginning of value");
      }
      // A value has ended: close containers until another value is due.
      for (;;) {
        if (open.empty()) return true;
        int d = SkipSpace();
        if (open.back() == '{') {
          if (d == '}') {
            in_.Advance();
            open.pop_back();
            continue;
          }
          if (d != ',') return Unexpected(d, "after object key:value pair");
          in_.Advance();
          int k = SkipSpace();
          if (k != '"') {
            return Unexpected(k, "looking for beginning of object key string");
          }
          if (!String(nullptr) || !Expect(':', "after object key"))
            return false;
          break;
        }
        if (d == ']') {
          in_.Advance();
          open.pop_back();
          continue;
        }
        if (d != ',') return Unexpected(d, "after array element");
        in_.Advance();
        break;
      }
    }
  }

  void Decode(std::span<const Field> fields) {
    int c = SkipSpace();
    in_.StartValue();
    if (c == 'n') {
      Literal("null");
      return;
    }
    if (c != '{') {
      if (StartsValue(c)) {
        in_.Fail(std::string("cannot decode ") + KindOf(c) + " into a record");
      } else {
        Unexpected(c, "looking for beginning of value");
      }
      return;
    }
    in_.Advance();
    c = SkipSpace();
    if (c == '}') {
      in_.Advance();
      return;
    }
    std::string key;
    for (;;) {
      if (c != '"') {
        Unexpected(c, "looking for beginning of object key string");
        return;
      }
      key.clear();
      if (!String(&key) || !Expect(':', "after object key")) return;
      const Field* field = Select(fields, key);
      c = SkipSpace();
      if (field == nullptr) {
        if (!SkipValue(1)) return;
      } else if (c == '"') {
        std::string value;
        if (!String(&value)) return;
        *field->value = std::move(value);
      } else if (c == 'n') {
        if (!Literal("null")) return;
      } else {
        if (StartsValue(c)) {
          in_.Fail("member \"" + std::string(field->key) + "\" holds " +
                   KindOf(c) + ", not a string");
        } else {
          Unexpected(c, "looking for beginning of value");
        }
        return;
      }
      c = SkipSpace();
      if (c == '}') {
        in_.Advance();
        return;
      }
      if (c != ',') {
        Unexpected(c, "after object key:value pair");
        return;
      }
      in_.Advance();
      c = SkipSpace();
    }
  }

  Cursor in_;
};

}  // namespace

Error Decode(Source& src, std::span<const Field> fields) {
  Decoder decoder(src);
  return decoder.Run(fields);
}

}  // namespace json
