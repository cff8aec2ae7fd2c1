#include <charconv>

#include "pkg/json/json.h"
#include "pkg/json/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for bytes that are copied as they are: printable ASCII other than
// the quote, the backslash and the three characters escaped so that a reply
// can be embedded in HTML.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && Plain(p[i])) ++i;
    out.append(s.data() + start, i - start);
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '"':
        case '\\':
          out += static_cast<char>(c);
          break;
        case '\b':
          out += 'b';
          break;
        case '\f':
          out += 'f';
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:  // other control characters and < > &
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t len = utf8::ValidSequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    uint32_t cp = utf8::DecodeValid(p + i, len);
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace json
