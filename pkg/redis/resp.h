// RESP version 2: command encoding and the reply reader.
//
// A command goes to the server as one array of bulk strings:
//   *<count>\r\n  then for each argument  $<length>\r\n<bytes>\r\n
// Arguments are written byte for byte, so keys may hold any bytes.
//
// The reader does no I/O: the connection feeds it the bytes it received and
// takes zero or more complete replies out, so one read can yield many
// replies (as it does when commands are pipelined) and a reply may arrive
// over many reads. It decodes statuses, integers, bulk strings, the null
// reply, error replies and arrays of these. Decoding outcomes are classified
// so that the client can decide whether the connection stays usable (see
// ReplyType); a protocol error sticks, since the bytes after it cannot be
// trusted to begin a reply.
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
#include <vector>

#include "pkg/errors/errors.h"

namespace redis {

// Size of each connection's write buffer and of each read; a reply line
// (its line feed included) must fit in this many bytes.
inline constexpr size_t kBufferSize = 4096;

// The largest bulk reply the reader accepts (the server's own default limit
// for a bulk argument). A longer announced length is a protocol error. It
// bounds the element count of an array too.
inline constexpr int64_t kMaxBulkLength = int64_t{512} * 1024 * 1024;

// How deeply arrays may nest; the server's own replies nest at most three
// levels.
inline constexpr size_t kMaxArrayDepth = 8;

// The error text of the null reply ("$-1" or "*-1").
inline constexpr std::string_view kErrNil = "redis: nil";

// One command: its name, then its arguments.
using Command = std::vector<std::string_view>;

// Appends the RESP encoding of the command `args` to *out.
void AppendCommand(std::string* out, std::span<const std::string_view> args);

// The encoding of one command, for tests and one-off use.
std::string EncodeCommand(std::span<const std::string_view> args);

enum class ReplyType {
  kValue,       // success: Reply::value holds the value
  kNil,         // the null reply; err is "redis: nil"
  kErrorReply,  // an error reply; err's text is the line without the "-"
  kArray,       // an array: Reply::elements; value holds its first line
  kBroken,      // a network or protocol error: the connection is unusable
};

struct Reply {
  ReplyType type = ReplyType::kBroken;
  std::string value;  // for kValue; for kArray the line "*<n>" as received
  errors::Error err;  // failed unless type is kValue or kArray
  std::vector<Reply> elements;  // for kArray; never kBroken
};

// A reply that failed with err (kBroken), and n of them, as a command and
// every later one of an exchange fail when no reply can be read.
Reply FailedReply(errors::Error err);
std::vector<Reply> FailedReplies(size_t n, const errors::Error& err);

// Whether r is an error reply beginning with "READONLY ": the server
// answering was a primary and is a replica now. The connection that carried
// it is closed, and a sentinel client asks for the primary again.
bool IsReadOnly(const Reply& r);

// A single-value reply's value, or its error (the null reply's "redis:
// nil" included).
errors::Result<std::string> Value(Reply r);

// The reply of a command that expects a single value: an array is a
// protocol error ("redis: can't parse reply=\"*2\" reading string"); any
// other reply is returned as it is.
Reply SingleValue(Reply reply);

// Decodes replies from the bytes fed to it. A reply line is read up to its
// line feed (a CR before it is dropped) and decoded as follows:
//   "+text"         kValue "text"
//   ":digits"       kValue "digits"
//   "$n" (n >= 0)   kValue: the next n bytes, then two more (the closing
//                   CR LF, not checked)
//   "$-1", "*-1"    kNil "redis: nil"
//   "-text"         kErrorReply "text"
//   "*n" (n >= 0)   kArray of the next n replies
//   ""              kBroken "redis: reply is empty"
//   anything else   kBroken "redis: can't parse reply=<logging::Quote(line,
//                   100)> reading string"
// A line that does not fit in kBufferSize bytes (its line feed included)
// fails with "bufio: buffer full". A bulk length that is not a decimal
// number fails with `redis: can't parse length "<text>": invalid syntax` (or
// ": value out of range"), and a negative length other than -1 or one above
// kMaxBulkLength with "redis: invalid bulk length <n>". An array count that
// is not a decimal number from -1 to kMaxBulkLength fails like an unknown
// line, and arrays nested deeper than kMaxArrayDepth with "redis: array
// nested too deeply". All of these are kBroken and stick.
//
// A bulk value grows as its bytes arrive, so that a length announced by a
// misbehaving server costs no memory until the bytes are really sent.
class Reader {
 public:
  Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Appends received bytes.
  void Feed(std::string_view bytes);

  // Room for at least n more bytes at the end of the buffer, to receive
  // into directly; Commit(k) then appends the first k of them. The span is
  // valid until the next call on the reader.
  std::span<char> Space(size_t n);
  void Commit(size_t n);

  // Takes the next complete reply into *reply and returns true, or returns
  // false when the bytes fed so far end inside a reply (they are kept).
  // After a protocol error every call returns true with the same kBroken
  // reply.
  bool Next(Reply* reply);

  // The protocol error that stopped the reader; ok while there is none.
  const errors::Error& err() const { return err_; }

  // Bytes fed but not yet consumed by a reply.
  size_t Buffered() const { return end_ - start_; }

 private:
  struct Frame {
    Reply array;
    int64_t remaining;  // elements still to come
  };
  // Sets the sticky error and writes the broken reply.
  bool Fail(errors::Error err, Reply* reply);

  std::string buf_;  // bytes in [start_, end_) are fed and unconsumed
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  // The bulk string being received: bytes still needed (its CR LF
  // included), or -1 when none is.
  int64_t bulk_need_ = -1;
  size_t bulk_length_ = 0;
  std::string bulk_;
  std::vector<Frame> arrays_;  // arrays being received, outermost first
  errors::Error err_;
};

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_RESP_H_
