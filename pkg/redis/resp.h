// RESP version 2: command encoding and the reply reader.
//
// A command goes to the server as one array of bulk strings:
//   *<count>\r\n  then for each argument  $<length>\r\n<bytes>\r\n
// Arguments are written byte for byte, so keys may hold any bytes.
//
// The reader decodes one reply at a time from a ByteSource through a
// fixed 4096-byte buffer, the way the client's connections read. Every reply
// of the commands the client sends is a single value (a status, an integer,
// a bulk string, the null reply or an error reply); arrays are not decoded.
// Decoding outcomes are classified so that the pool can decide whether the
// connection stays usable (see ReplyType).
//
// Neither the encoder nor the reader takes a lock; a Reader belongs to one
// connection and is used by one thread at a time.
#ifndef LARKSPUR_PKG_REDIS_RESP_H_
#define LARKSPUR_PKG_REDIS_RESP_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace redis {

// Size of each connection's read and write buffer.
inline constexpr size_t kBufferSize = 4096;

// The largest bulk reply the reader accepts (the server's own default limit
// for a bulk argument). A longer announced length is a protocol error.
inline constexpr int64_t kMaxBulkLength = int64_t{512} * 1024 * 1024;

// The error text of the null reply ("$-1" or "*-1").
inline constexpr std::string_view kErrNil = "redis: nil";

// Appends the RESP encoding of the command `args` to *out.
void AppendCommand(std::string* out, std::span<const std::string_view> args);

// The encoding of one command, for tests and one-off use.
std::string EncodeCommand(std::span<const std::string_view> args);

// Where a Reader gets its bytes: a connection with its read deadline, or a
// string in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and n bytes into buf, or fails (a network error, "EOF").
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

enum class ReplyType {
  kValue,       // success: Reply::value holds the value
  kNil,         // the null reply; err is "redis: nil"
  kErrorReply,  // an error reply; err's text is the line without the "-"
  kBroken,      // a network or protocol error: the connection is unusable
};

struct Reply {
  ReplyType type = ReplyType::kBroken;
  std::string value;  // for kValue
  errors::Error err;  // failed unless type is kValue
};

// Decodes replies from a ByteSource through a kBufferSize buffer. Bytes
// read past the end of one reply are kept for the next. After a kBroken
// reply the reader's state is unspecified and the connection must be
// discarded.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads one reply. The first line is read up to its line feed (a CR
  // before it is dropped) and decoded as follows:
  //   "+text"         kValue "text"
  //   ":digits"       kValue "digits"
  //   "$n" (n >= 0)   kValue: the next n bytes, then two more (the closing
  //                   CR LF, not checked)
  //   "$-1", "*-1"    kNil "redis: nil"
  //   "-text"         kErrorReply "text"
  //   ""              kBroken "redis: reply is empty"
  //   anything else   kBroken "redis: can't parse reply=<logging::Quote(line,
  //   100)>
  //                   reading string"
  // A line that does not fit the buffer (its line feed included) fails with
  // "bufio: buffer full". A bulk length that is not a decimal number fails
  // with `redis: can't parse length "<text>": invalid syntax` (or ": value
  // out of range"), and a negative length other than -1 or one above
  // kMaxBulkLength with "redis: invalid bulk length <n>". All are kBroken,
  // as is any error of the source, passed up unchanged.
  Reply ReadReply(ByteSource& source);

  // Bytes read from the source but not yet consumed by a reply.
  size_t Buffered() const { return end_ - start_; }

 private:
  // Reads up to the next line feed. On success *line is the line without
  // its CR LF (or LF), valid until the next read.
  errors::Error ReadLine(ByteSource& source, std::string_view* line);
  Reply ReadBulk(ByteSource& source, std::string_view length);

  char buf_[kBufferSize];
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
};

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_RESP_H_
