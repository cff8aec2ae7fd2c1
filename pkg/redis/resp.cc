#include "pkg/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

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
    // Without this check, removing the plus from "+-1" would leave "-1", which from_chars accepts.
    // Emptied digits are reported as invalid syntax below.
    if (!digits.empty() && digits[0] == '-') digits = {};
  }
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const char* why = nullptr;
  // from_chars stops at the first character it can't use and still reports success, so "12x" is
  // caught only by comparing end with the end of the text.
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

Error CantParse(std::string_view line) {
  return Error::New("redis: can't parse reply=" + logging::Quote(line, 100) +
                    " reading string");
}

// Buffers that grew past this for one large feed shrink back once empty.
constexpr size_t kKeepBuffer = 64 * 1024;

}  // namespace

void AppendCommand(std::string* out, std::span<const std::string_view> args) {
  out->push_back('*');
  out->append(std::to_string(args.size()));
  out->append("\r\n");
  for (std::string_view arg : args) {
    // The length counts bytes, so an argument may itself contain CR LF. The command GET with key k
    // becomes *2, $3, GET, $1, k, each followed by CR LF.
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

Reply FailedReply(errors::Error err) {
  return Reply{ReplyType::kBroken, {}, std::move(err), {}};
}

std::vector<Reply> FailedReplies(size_t n, const errors::Error& err) {
  return std::vector<Reply>(n, FailedReply(err));
}

bool IsReadOnly(const Reply& r) {
  return r.type == ReplyType::kErrorReply && r.err.ReplyPrefix() == "READONLY";
}

errors::Result<std::string> Value(Reply r) {
  if (r.type != ReplyType::kValue) return r.err;
  return std::move(r.value);
}

Reply SingleValue(Reply reply) {
  if (reply.type != ReplyType::kArray) return reply;
  return FailedReply(CantParse(reply.value));
}

Reader::Reader() { buf_.resize(kBufferSize); }

void Reader::Feed(std::string_view bytes) {
  std::span<char> space = Space(bytes.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<char> Reader::Space(size_t n) {
  // With nothing unconsumed the offsets return to the front for free, and this is the only point
  // where a large buffer can be cut down without moving data.
  if (start_ == end_) {
    start_ = end_ = scanned_ = 0;
    if (buf_.size() > kKeepBuffer && n <= kBufferSize) {
      buf_.resize(kBufferSize);
      buf_.shrink_to_fit();
    }
  }
  if (buf_.size() - end_ < n && start_ > 0) {  // make room at the end
    // Moving the unread bytes to the front is tried before growing. All three offsets shift by the
    // same amount, which keeps start_ <= scanned_ <= end_.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  // Doubling keeps repeated small feeds cheap, while end_ + n covers one large request. With 4096
  // bytes, end_ at 4000 and n = 200, the buffer grows to 8192.
  if (buf_.size() - end_ < n) buf_.resize(std::max(buf_.size() * 2, end_ + n));
  return {buf_.data() + end_, buf_.size() - end_};
}

// The count is capped at the room left, so end_ can't pass the end of the buffer.
void Reader::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

bool Reader::Fail(Error err, Reply* reply) {
  err_ = std::move(err);
  arrays_.clear();
  bulk_.clear();
  *reply = FailedReply(err_);
  return true;
}

bool Reader::Next(Reply* reply) {
  if (!err_.ok()) {
    *reply = FailedReply(err_);
    return true;
  }
  for (;;) {
    Reply value;
    if (bulk_need_ >= 0) {
      const size_t need = static_cast<size_t>(bulk_need_);
      const size_t avail = end_ - start_;
      if (bulk_.empty() && avail >= need) {  // all of it is here: one copy
        value.value.assign(buf_.data() + start_, bulk_length_);
        start_ += need;
      } else {
        size_t take = std::min(need, avail);
        bulk_.append(buf_.data() + start_, take);
        start_ += take;
        scanned_ = start_;
        bulk_need_ -= static_cast<int64_t>(take);
        if (bulk_need_ > 0) return false;
        bulk_.resize(bulk_length_);
        value.value = std::move(bulk_);
        bulk_ = std::string();
      }
      bulk_need_ = -1;
      scanned_ = start_;
      value.type = ReplyType::kValue;
    } else {
      // The line and its line feed must fit in kBufferSize bytes.
      const size_t limit = std::min(end_, start_ + kBufferSize);
      const void* lf = nullptr;
      if (scanned_ < limit) {
        lf = std::memchr(buf_.data() + scanned_, '\n', limit - scanned_);
      }
      if (lf == nullptr) {
        if (end_ - start_ >= kBufferSize) {
          return Fail(Error::New("bufio: buffer full"), reply);
        }
        scanned_ = end_;
        return false;
      }
      const char* begin = buf_.data() + start_;
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      start_ += len + 1;
      scanned_ = start_;
      if (len > 0 && begin[len - 1] == '\r') --len;
      std::string_view line(begin, len);
      if (line.empty()) {
        return Fail(Error::New("redis: reply is empty"), reply);
      }
      switch (line[0]) {
        case '+':
        case ':':
          value = Reply{ReplyType::kValue, std::string(line.substr(1)), {}, {}};
          break;
        case '-':
          value = Reply{ReplyType::kErrorReply,
                        {},
                        Error::New(errors::Kind::kServerReply,
                                   std::string(line.substr(1))),
                        {}};
          break;
        case '$': {
          auto n = ParseLength(line.substr(1));
          if (!n.ok()) return Fail(n.error(), reply);
          if (*n == -1) {
            value = Reply{
                ReplyType::kNil, {}, Error::New(std::string(kErrNil)), {}};
            break;
          }
          if (*n < 0 || *n > kMaxBulkLength) {
            return Fail(
                Error::New("redis: invalid bulk length " + std::to_string(*n)),
                reply);
          }
          bulk_length_ = static_cast<size_t>(*n);
          bulk_need_ = *n + 2;  // and the closing CR LF
          continue;
        }
        case '*': {
          if (line == "*-1") {
            value = Reply{
                ReplyType::kNil, {}, Error::New(std::string(kErrNil)), {}};
            break;
          }
          auto n = ParseLength(line.substr(1));
          if (!n.ok() || *n < 0 || *n > kMaxBulkLength) {
            return Fail(CantParse(line), reply);
          }
          if (*n == 0) {
            value = Reply{ReplyType::kArray, std::string(line), {}, {}};
            break;
          }
          if (arrays_.size() >= kMaxArrayDepth) {
            return Fail(Error::New("redis: array nested too deeply"), reply);
          }
          Frame frame{Reply{ReplyType::kArray, std::string(line), {}, {}}, *n};
          // The elements grow as they arrive, like a bulk value.
          frame.array.elements.reserve(
              static_cast<size_t>(std::min<int64_t>(*n, 64)));
          arrays_.push_back(std::move(frame));
          continue;
        }
        default:
          return Fail(CantParse(line), reply);
      }
    }
    // A complete value: the reply, or the next element of an array.
    bool complete = true;
    while (!arrays_.empty()) {
      Frame& frame = arrays_.back();
      frame.array.elements.push_back(std::move(value));
      if (--frame.remaining > 0) {
        complete = false;
        break;
      }
      value = std::move(frame.array);
      arrays_.pop_back();
    }
    if (complete) {
      *reply = std::move(value);
      return true;
    }
  }
}

}  // namespace redis
