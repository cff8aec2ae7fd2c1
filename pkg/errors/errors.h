// Error values and results.
//
// An Error is either success (the default) or a text describing a failure,
// optionally wrapping the Error that caused it. Errors are passed up unchanged;
// callers that need to tell failures apart compare texts (for example
// "redis: nil"). A Result<T> carries either a value or a failed Error.
//
// Both types are immutable values and safe to copy between threads.
#ifndef LARKSPUR_PKG_ERRORS_ERRORS_H_
#define LARKSPUR_PKG_ERRORS_ERRORS_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace errors {

class Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text and no cause.
  static Error New(std::string text) { return Error(std::move(text), {}); }

  // A failure whose text is `text` and which wraps `cause` (which should
  // itself be a failure). The text is expected to already mention the cause
  // where it should; Wrap does not concatenate.
  static Error Wrap(std::string text, Error cause) {
    return Error(std::move(text),
                 std::make_shared<const Error>(std::move(cause)));
  }

  // A failure for a system call: "call: strerror(errnum)" in lower case, as
  // "connect: connection refused". The errno text alone is the cause.
  static Error FromErrno(const std::string& call, int errnum);

  bool ok() const { return !text_.has_value(); }

  // The failure's text, or "<nil>" for success.
  const std::string& text() const;

  // The wrapped cause, or success when there is none.
  const Error& cause() const;

  // The cause when there is one, else this error.
  const Error& Inner() const { return cause_ ? *cause_ : *this; }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  Error(std::string text, std::shared_ptr<const Error> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}

  std::optional<std::string> text_;
  std::shared_ptr<const Error> cause_;
};

// The operating system's text for errnum, with its first letter in lower
// case: "no such file or directory", "connection refused".
std::string ErrnoText(int errnum);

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
