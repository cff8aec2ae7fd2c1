#include "pkg/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace redis {
namespace {

using errors::Error;

// Decodes one UTF-8 sequence at the start of s (s not empty). Returns the
// code point and sets *width, or returns -1 with *width 1 for a byte that
// does not start a valid, shortest-form sequence.
int32_t DecodeRune(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *width = n;
  return r;
}

// Whether a non-ASCII code point is shown as it is. Format characters,
// separators other than the ASCII space, C1 controls, private-use
// characters and non-characters are escaped instead.
bool IsPrintable(int32_t r) {
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use
  return true;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i)
    out->push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Parses a whole decimal integer, with an optional sign, as the length of
// a bulk reply.
errors::Result<int64_t> ParseLength(std::string_view text) {
  int64_t n = 0;
  std::string_view digits = text;
  // from_chars takes no '+'; a second sign ("+-1") stays invalid.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') digits = {};
  }
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const char* why = nullptr;
  if (digits.empty() ||
      (ec == std::errc() && end != digits.data() + digits.size()) ||
      ec == std::errc::invalid_argument) {
    why = "invalid syntax";
  } else if (ec == std::errc::result_out_of_range) {
    why = "value out of range";
  }
  if (why != nullptr) {
    return Error::New("redis: can't parse length " + Quote(text) + ": " + why);
  }
  return n;
}

Reply Broken(Error err) {
  return Reply{ReplyType::kBroken, {}, std::move(err)};
}

}  // namespace

void AppendCommand(std::string* out, std::span<const std::string_view> args) {
  out->push_back('*');
  out->append(std::to_string(args.size()));
  out->append("\r\n");
  for (std::string_view arg : args) {
    out->push_back('$');
    out->append(std::to_string(arg.size()));
    out->append("\r\n");
    out->append(arg);
    out->append("\r\n");
  }
}

std::string EncodeCommand(std::span<const std::string_view> args) {
  std::string out;
  AppendCommand(&out, args);
  return out;
}

std::string Quote(std::string_view s, size_t max_chars) {
  std::string out = "\"";
  size_t chars = 0;
  while (!s.empty() && chars < max_chars) {
    size_t width;
    int32_t r = DecodeRune(s, &width);
    unsigned char c = static_cast<unsigned char>(s[0]);
    s.remove_prefix(width);
    ++chars;
    if (r < 0) {
      out += "\\x";
      AppendHex(&out, c, 2);
      continue;
    }
    switch (r) {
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
    if (r < 0x80) {
      if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        AppendHex(&out, static_cast<uint32_t>(r), 2);
      } else {
        out.push_back(static_cast<char>(r));
      }
    } else if (IsPrintable(r)) {
      out.append(s.data() - width, width);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(&out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      AppendHex(&out, static_cast<uint32_t>(r), 8);
    }
  }
  out.push_back('"');
  return out;
}

Error Reader::ReadLine(ByteSource& source, std::string_view* line) {
  size_t scanned = start_;
  for (;;) {
    const char* begin = buf_ + start_;
    const void* lf = std::memchr(buf_ + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      start_ += len + 1;
      if (len > 0 && begin[len - 1] == '\r') --len;
      *line = std::string_view(begin, len);
      return {};
    }
    if (end_ - start_ == kBufferSize) return Error::New("bufio: buffer full");
    if (start_ > 0) {  // make room at the end
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    auto got = source.Read(buf_ + end_, kBufferSize - end_);
    if (!got.ok()) return got.error();
    end_ += *got;
  }
}

Reply Reader::ReadBulk(ByteSource& source, std::string_view length) {
  auto n = ParseLength(length);
  if (!n.ok()) return Broken(n.error());
  if (*n == -1)
    return Reply{ReplyType::kNil, {}, Error::New(std::string(kErrNil))};
  if (*n < 0 || *n > kMaxBulkLength) {
    return Broken(
        Error::New("redis: invalid bulk length " + std::to_string(*n)));
  }
  // The value grows as its bytes arrive, so that a length announced by a
  // misbehaving server costs no memory until the bytes are really sent.
  const size_t need = static_cast<size_t>(*n) + 2;  // and the closing CR LF
  std::string value;
  value.reserve(std::min(need, size_t{1} << 16));
  while (value.size() < need) {
    if (start_ == end_) {
      start_ = end_ = 0;
      auto got = source.Read(buf_, kBufferSize);
      if (!got.ok()) return Broken(got.error());
      end_ = *got;
    }
    size_t take = std::min(need - value.size(), end_ - start_);
    value.append(buf_ + start_, take);
    start_ += take;
  }
  value.resize(static_cast<size_t>(*n));
  return Reply{ReplyType::kValue, std::move(value), {}};
}

Reply Reader::ReadReply(ByteSource& source) {
  std::string_view line;
  if (Error e = ReadLine(source, &line); !e.ok()) return Broken(e);
  if (line.empty()) return Broken(Error::New("redis: reply is empty"));
  switch (line[0]) {
    case '+':
    case ':':
      return Reply{ReplyType::kValue, std::string(line.substr(1)), {}};
    case '-':
      return Reply{
          ReplyType::kErrorReply, {}, Error::New(std::string(line.substr(1)))};
    case '$':
      return ReadBulk(source, line.substr(1));
    case '*':
      if (line == "*-1") {
        return Reply{ReplyType::kNil, {}, Error::New(std::string(kErrNil))};
      }
      break;
    default:
      break;
  }
  return Broken(Error::New("redis: can't parse reply=" + Quote(line, 100) +
                           " reading string"));
}

}  // namespace redis
