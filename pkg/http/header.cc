/*
 * Field lookups are linear scans over one vector, comparing names without regard to ASCII case, so
 * duplicates stay separate and keep their order. Names are canonicalised as Add stores them, and
 * Set is built from Del and Add. The character checks work byte by byte without locale or
 * decoding, and keep no state. The date writer fills a fixed-width buffer by position and appends
 * it to the caller's string.
 */
#include "pkg/http/header.h"

#include <algorithm>

namespace http {
namespace {

// Bytes from 0x80 up pass through unchanged, so non-ASCII text matches only byte for byte.
unsigned char Lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

bool NameEquals(std::string_view canonical, std::string_view name) {
  return EqualFold(canonical, name);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) !=
        Lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The view points into the stored field and is lost once that field is changed or removed. A field
// with an empty value looks the same as a missing one here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (NameEquals(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (NameEquals(f.name, name)) return true;
  }
  return false;
}

size_t Header::Count(std::string_view name) const {
  size_t n = 0;
  for (const HeaderField& f : fields_) {
    if (NameEquals(f.name, name)) ++n;
  }
  return n;
}

// The new field goes to the end, whatever place the old one had. Neither argument may view a field
// of this name in this header, since Del destroys it before Add copies.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const HeaderField& f) { return NameEquals(f.name, name); });
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view v) {
  for (char ch : v) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Only the byte set is checked, not the structure, and an empty value passes.
bool ValidHostHeader(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '.':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '_':
        case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  }
  // True at the start of each hyphen-separated part: "content-TYPE" becomes "Content-Type".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

bool HasToken(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  // A match must be bounded on both sides. In "keep-alive, close", "close" matches at 12, after a
  // space and up to the end; in "closed" the following 'd' rules it out.
  for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !boundary(v[sp - 1])) continue;
    size_t end = sp + token.size();
    if (end != v.size() && !boundary(v[end])) continue;
    if (EqualFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

void AppendHTTPDate(std::string& out, std::time_t t) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  int year = tm.tm_year + 1900;
  std::copy_n(kDays + tm.tm_wday * 3, 3, buf);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, tm.tm_mday);
  buf[7] = ' ';
  std::copy_n(kMonths + tm.tm_mon * 3, 3, buf + 8);
  buf[11] = ' ';
  // The year is written as two pairs, 1994 as 19 and 94; only its last four digits fit.
  two(buf + 12, year / 100 % 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, tm.tm_hour);
  buf[19] = ':';
  two(buf + 20, tm.tm_min);
  buf[22] = ':';
  two(buf + 23, tm.tm_sec);
  std::copy_n(" GMT", 4, buf + 25);
  out.append(buf, 29);
}

}  // namespace http
