// Quoting of key=value values.
//
// A value goes out bare when a reader can split the line on spaces and '='
// without ambiguity, and quoted otherwise. The quoted form escapes
// everything that could break a line or hide in a terminal: controls,
// invalid UTF-8, and non-printable characters (format characters, private
// use, unassigned code points, non-ASCII separators and white space).
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "pkg/log/log.h"

namespace logging {
namespace {

struct Range {
  char32_t lo, hi;
};

// Non-printable code points above U+007F; see gen_print_table.py.
constexpr Range kNotPrintable[] = {
#include "pkg/log/print_table.inc"
};

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s (non-empty, first byte
// >= 0x80). Returns the code point and its length, or kRuneError and
// length 1 for a byte that does not start a valid, shortest-form sequence of
// a scalar value (so each bad byte is reported on its own).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  char32_t r;
  // Valid range of the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  if (byte(1) < lo || byte(1) > hi) return {kRuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

// ASCII bytes that force quoting: controls, space, '=' and '"'. Backslash
// and DEL do not; they are escaped only if something else forces quoting.
bool AsciiNeedsQuoting(unsigned char b) {
  return b < 0x20 || b == ' ' || b == '=' || b == '"';
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  const Range* end = std::end(kNotPrintable);
  // First range whose upper end is at or above r.
  const Range* it = std::lower_bound(
      std::begin(kNotPrintable), end, r,
      [](const Range& range, char32_t v) { return range.hi < v; });
  return it == end || r < it->lo;
}

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  size_t i = 0;
  while (i < value.size()) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      if (AsciiNeedsQuoting(b)) return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(value.substr(i));
    // An invalid byte decodes as U+FFFD too, so this covers both. Non-ASCII
    // white space is never printable, so !IsPrint covers it as well.
    if (r == kRuneError || !IsPrint(r)) return true;
    i += len;
  }
  return false;
}

std::string Quote(std::string_view value, size_t max_chars) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  size_t i = 0;
  for (size_t chars = 0; i < value.size() && chars < max_chars; ++chars) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        AppendHex(out, "\\x", b, 2);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    auto [r, len] = DecodeRune(value.substr(i));
    if (r == kRuneError && len == 1) {
      AppendHex(out, "\\x", b, 2);  // a byte outside valid UTF-8
    } else if (IsPrint(r)) {
      out.append(value.substr(i, len));  // printable, U+FFFD included
    } else if (r <= 0xFFFF) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  return Quote(value);
}

}  // namespace logging
