#include "pkg/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "pkg/log/log.h"

namespace redis {
namespace {

using errors::Error;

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
    return Error::New("redis: can't parse length " + logging::Quote(text) +
                      ": " + why);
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
  return Broken(Error::New("redis: can't parse reply=" +
                           logging::Quote(line, 100) + " reading string"));
}

}  // namespace redis
