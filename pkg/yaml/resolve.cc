// Typing of scalars.
//
// A plain scalar's first character decides which readings are tried: a
// digit or sign may start a timestamp, an integer or a float; a dot a float;
// a handful of letters and "~" one of the fixed words (true, null, .inf, ...).
// Everything else is a string. An explicit tag restricts the reading to its
// type and fails when the text does not fit it.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <utility>

#include "pkg/yaml/yaml.h"

namespace yaml {
namespace {

constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kStrTag = "!!str";
constexpr std::string_view kBinaryTag = "!!binary";
constexpr std::string_view kMergeTag = "!!merge";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Digits of `base` (2..16) with no prefix and no sign; empty is invalid.
std::optional<uint64_t> ParseDigits(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (UINT64_MAX - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return n;
}

// An unsigned integer; base 0 reads the prefixes 0b, 0o, 0x (either case)
// and takes any other leading 0 as octal.
std::optional<uint64_t> ParseUint(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  if (base != 0) return ParseDigits(s, base);
  if (s[0] != '0') return ParseDigits(s, 10);
  if (s.size() >= 3) {
    switch (Lower(s[1])) {
      case 'b':
        return ParseDigits(s.substr(2), 2);
      case 'o':
        return ParseDigits(s.substr(2), 8);
      case 'x':
        return ParseDigits(s.substr(2), 16);
    }
  }
  if (s.size() == 1) return 0;  // "0"
  return ParseDigits(s.substr(1), 8);
}

// A signed 64-bit integer: an optional sign, then as ParseUint.
std::optional<int64_t> ParseInt(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::optional<uint64_t> u = ParseUint(s, base);
  if (!u) return std::nullopt;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return std::nullopt;
  if (neg && *u > kCutoff) return std::nullopt;
  if (neg) return static_cast<int64_t>(0 - *u);
  return static_cast<int64_t>(*u);
}

// Whether s is written as ParseInt(s, 0) reads it, whatever its size.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  unsigned base = 10;
  if (s.size() >= 3 && s[0] == '0') {
    switch (Lower(s[1])) {
      case 'b':
        base = 2;
        break;
      case 'o':
        base = 8;
        break;
      case 'x':
        base = 16;
        break;
    }
  }
  if (base != 10) {
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    unsigned d = IsDigit(c) ? static_cast<unsigned>(c - '0')
                 : Lower(c) >= 'a' && Lower(c) <= 'z'
                     ? static_cast<unsigned>(Lower(c) - 'a') + 10
                     : base;
    if (d >= base) return false;
  }
  return true;
}

// Whether s is [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The value of a decimal float text, correctly rounded; none when it
// overflows (underflow gives zero or a subnormal, as usual).
std::optional<double> ParseFloat(std::string_view s) {
  if (!IsDecimalFloat(s)) return std::nullopt;
  // The "C" locale, so that '.' is the decimal point whatever the process
  // locale is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(s);
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || std::isinf(v)) return std::nullopt;
  return v;
}

// Up to two digits at s[i] (two when there are two); advances i.
std::optional<int> TwoDigits(std::string_view s, size_t& i) {
  if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
  int v = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
  return v;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether s is a timestamp in one of the forms
//   YYYY-M-D
//   YYYY-M-D{T|t}h:m:s[.frac]{Z|±hh:mm}
//   YYYY-M-D<spaces>h:m:s[.frac]
// where month, day, hour, minute and second take one or two digits and the
// date must exist.
bool IsTimestamp(std::string_view s) {
  if (s.size() < 5) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (!IsDigit(s[k])) return false;
  }
  if (s[4] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 +
             (s[3] - '0');
  size_t i = 5;
  std::optional<int> month = TwoDigits(s, i);
  if (!month || *month < 1 || *month > 12) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  std::optional<int> day = TwoDigits(s, i);
  if (!day || *day < 1 || *day > DaysIn(*month, year)) return false;
  if (i == s.size()) return true;

  bool zone;  // a zone is required (T form) or not allowed (space form)
  if (s[i] == 'T' || s[i] == 't') {
    zone = true;
    ++i;
  } else if (s[i] == ' ') {
    zone = false;
    while (i < s.size() && s[i] == ' ') ++i;
  } else {
    return false;
  }
  std::optional<int> hour = TwoDigits(s, i);
  if (!hour || *hour > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  std::optional<int> minute = TwoDigits(s, i);
  if (!minute || *minute > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  std::optional<int> second = TwoDigits(s, i);
  if (!second || *second > 59) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (!zone) return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // ±hh:mm, exactly.
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') {
    return false;
  }
  for (size_t k : {i + 1, i + 2, i + 4, i + 5}) {
    if (!IsDigit(s[k])) return false;
  }
  int zh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  int zm = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  return zh <= 24 && zm <= 60;
}

// Standard base64 with padding; line breaks are skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (IsDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t q = 0; q < s.size(); q += 4) {
    bool last = q + 4 == s.size();
    int pad = 0;
    if (last && s[q + 3] == '=') pad = s[q + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k < 4 - static_cast<size_t>(pad) ? value(s[q + k]) : 0;
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

Scalar Make(std::string_view tag, Type type, std::string_view text) {
  Scalar s;
  s.tag = std::string(tag);
  s.type = type;
  s.text = std::string(text);
  return s;
}

Scalar Int(std::string_view text, int64_t v) {
  Scalar s = Make(kIntTag, Type::kInt, text);
  s.integer = v;
  return s;
}

Scalar Uint(std::string_view text, uint64_t v) {
  Scalar s = Make(kIntTag, Type::kUint, text);
  s.uinteger = v;
  return s;
}

Scalar Float(std::string_view text, double v) {
  Scalar s = Make(kFloatTag, Type::kFloat, text);
  s.floating = v;
  return s;
}

// The fixed words.
std::optional<Scalar> Word(std::string_view in) {
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" ||
      in == "False" || in == "FALSE") {
    Scalar s = Make(kBoolTag, Type::kBool, in);
    s.boolean = in[0] == 't' || in[0] == 'T';
    return s;
  }
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    return Make(kNullTag, Type::kNull, in);
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    return Float(in, std::nan(""));
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (in == inf || (in.size() == 5 && in[0] == '+' && in.substr(1) == inf)) {
      return Float(in, HUGE_VAL);
    }
    if (in.size() == 5 && in[0] == '-' && in.substr(1) == inf) {
      return Float(in, -HUGE_VAL);
    }
  }
  if (in == "<<") return Make(kMergeTag, Type::kOther, in);
  return std::nullopt;
}

// The reading of in, restricted to `tag` when that is !!null, !!bool,
// !!int, !!float or !!timestamp (the caller checks that the result fits).
Scalar ResolveText(std::string_view tag, std::string_view in) {
  if (tag == kStrTag) return Make(kStrTag, Type::kStr, in);
  char first = in.empty() ? '\0' : in[0];
  if (std::optional<Scalar> w = Word(in)) return *w;
  if (first == '.') {
    if (std::optional<double> f = ParseFloat(in)) return Float(in, *f);
  } else if (IsDigit(first) || first == '+' || first == '-') {
    if ((tag.empty() || tag == kTimestampTag) && IsTimestamp(in)) {
      return Make(kTimestampTag, Type::kTimestamp, in);
    }
    std::string plain;
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    if (std::optional<int64_t> i = ParseInt(plain, 0)) return Int(in, *i);
    if (std::optional<uint64_t> u = ParseUint(plain, 0)) return Uint(in, *u);
    // Still an integer, beyond what 64 bits hold.
    if (IsIntegerText(plain)) return Make(kIntTag, Type::kBigInt, in);
    if (std::optional<double> f = ParseFloat(plain)) return Float(in, *f);
    // Prefixed digits that the general form above rejects, such as a sign
    // after the prefix ("0b-101").
    std::string_view p = plain;
    for (auto [prefix, base] :
         {std::pair<std::string_view, unsigned>{"0b", 2}, {"0o", 8}}) {
      if (p.substr(0, 2) == prefix) {
        if (std::optional<int64_t> i = ParseInt(p.substr(2), base)) {
          return Int(in, *i);
        }
        if (std::optional<uint64_t> u = ParseUint(p.substr(2), base)) {
          return Uint(in, *u);
        }
      } else if (p.size() > 3 && p[0] == '-' && p.substr(1, 2) == prefix) {
        if (std::optional<int64_t> i =
                ParseInt("-" + std::string(p.substr(3)), base)) {
          return Int(in, *i);
        }
      }
    }
  }
  return Make(kStrTag, Type::kStr, in);
}

bool Typed(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kNullTag || tag == kBoolTag ||
         tag == kIntTag || tag == kFloatTag || tag == kTimestampTag;
}

// The explicit tag of a node, with the non-specific "!" counting as none.
std::string_view ExplicitTag(const Node& n) {
  return n.tag == "!" ? std::string_view() : std::string_view(n.tag);
}

}  // namespace

Scalar ResolvePlain(std::string_view text) { return ResolveText("", text); }

errors::Result<Scalar> Resolve(const Node& n) {
  std::string_view tag = ExplicitTag(n);
  if (tag.empty() && n.IsQuotedOrBlock()) {
    return Make(kStrTag, Type::kStr, n.value);
  }
  if (tag == kBinaryTag) {
    std::optional<std::string> bytes = DecodeBase64(n.value);
    if (!bytes) {
      return errors::Error::New(
          "yaml: !!binary value contains invalid base64 data");
    }
    return Make(kBinaryTag, Type::kBinary, *bytes);
  }
  if (!Typed(tag)) return Make(tag, Type::kOther, n.value);
  Scalar s = ResolveText(tag, n.value);
  if (tag.empty() || tag == s.tag || tag == kStrTag) return s;
  if (tag == kFloatTag && s.type == Type::kInt) {
    return Float(n.value, static_cast<double>(s.integer));
  }
  if (tag == kFloatTag && s.type == Type::kUint) {
    return Float(n.value, static_cast<double>(s.uinteger));
  }
  if (tag == kFloatTag && s.type == Type::kBigInt) {
    std::string plain;
    for (char c : n.value) {
      if (c != '_') plain.push_back(c);
    }
    if (std::optional<double> f = ParseFloat(plain)) return Float(n.value, *f);
  }
  return errors::Error::New("yaml: cannot decode " + s.tag + " `" + n.value +
                            "` as a " + std::string(tag));
}

std::string EffectiveTag(const Node& node) {
  const Node& n = node.Deref();
  std::string_view tag = ExplicitTag(n);
  if (!tag.empty()) return std::string(tag);
  switch (n.kind) {
    case Kind::kSequence:
      return "!!seq";
    case Kind::kMapping:
      return "!!map";
    default:
      break;
  }
  if (n.IsQuotedOrBlock()) return std::string(kStrTag);
  return ResolvePlain(n.value).tag;
}

}  // namespace yaml
