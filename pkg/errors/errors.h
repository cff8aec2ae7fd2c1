// Error values and results.
//
// An Error is either success (the default) or a text describing a failure,
// optionally wrapping the Error that caused it, and a Kind: the few cases
// callers branch on (the end of a stream, a passed deadline, use after
// close, the server's error reply). Errors are passed up unchanged; callers
// ask the kind rather than compare texts. The one exception is the store's
// "redis: nil", which the service tells apart by its text alone, so that any
// store may report a missing key. A Result<T> carries either a value or a
// failed Error.
//
// Both types are immutable values and safe to copy between threads.
#ifndef LARKSPUR_PKG_ERRORS_ERRORS_H_
#define LARKSPUR_PKG_ERRORS_ERRORS_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// What a failure is, where a caller needs to know more than its text.
enum class Kind {
  kOther,        // none of the below
  kEOF,          // the peer ended the stream in order: "EOF"
  kTimeout,      // a deadline passed: "i/o timeout", and what wraps it
  kClosed,       // used after it was closed
  kServerReply,  // the server's own error reply; the text is its line
};

class Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text and no cause, of kind kOther.
  static Error New(std::string text) {
    return Error(Kind::kOther, std::move(text), {});
  }
  // The same, of the given kind.
  static Error New(Kind kind, std::string text) {
    return Error(kind, std::move(text), {});
  }

  // A failure whose text is `text` and which wraps `cause` (which should
  // itself be a failure), of the cause's kind. The text is expected to
  // already mention the cause where it should; Wrap does not concatenate.
  static Error Wrap(std::string text, Error cause) {
    Kind kind = cause.kind_;
    return Error(kind, std::move(text),
                 std::make_shared<const Error>(std::move(cause)));
  }

  // A failure for a system call: "call: strerror(errnum)" in lower case, as
  // "connect: connection refused". The errno text alone is the cause.
  static Error FromErrno(const std::string& call, int errnum);

  bool ok() const { return !text_.has_value(); }

  // The failure's kind; kOther for success.
  Kind kind() const { return kind_; }
  // Whether this is a failure of kind k.
  bool Is(Kind k) const { return !ok() && kind_ == k; }

  // For the server's error reply, its code: the text before the first space
  // ("READONLY" for "READONLY You can't write against a read only
  // replica."). Empty for other failures and for a reply without a space.
  std::string_view ReplyPrefix() const;

  // The failure's text, or "<nil>" for success.
  const std::string& text() const;

  // The wrapped cause, or success when there is none.
  const Error& cause() const;

  // The cause when there is one, else this error.
  const Error& Inner() const { return cause_ ? *cause_ : *this; }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  Error(Kind kind, std::string text, std::shared_ptr<const Error> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_ = Kind::kOther;
  std::optional<std::string> text_;
  std::shared_ptr<const Error> cause_;
};

// The orderly end of a stream: "EOF", of kind kEOF. What every byte source
// returns when its peer has closed.
inline Error EndOfStream() { return Error::New(Kind::kEOF, "EOF"); }

// The operating system's text for errnum, with its first letter in lower
// case: "no such file or directory", "connection refused".
std::string ErrnoText(int errnum);

// text with its first letter in lower case, as every system message is
// shown ("Name or service not known" becomes "name or service not known").
std::string LowerFirst(std::string text);

// A value of type T, or a failed Error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    assert(!error_.ok());
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace errors

#endif  // LARKSPUR_PKG_ERRORS_ERRORS_H_
