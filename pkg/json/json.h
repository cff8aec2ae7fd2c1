// JSON (RFC 8259): a streaming decoder for flat records of string fields,
// and the encoder of the service's replies.
//
// The decoder pulls bytes from a Source and consumes exactly the bytes of the
// first JSON value (and the white space before it): whatever follows is left
// in the source, unread. It never recurses, keeps at most the text of the
// fields it fills, and gives up on a value longer than kMaxValueBytes or
// nested deeper than kMaxDepth.
//
// Everything here is stateless apart from the objects passed in; any number
// of threads may decode and encode at once.
#ifndef LARKSPUR_PKG_JSON_JSON_H_
#define LARKSPUR_PKG_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace json {

// Bytes, pulled in pieces. Peek returns the bytes available at the front
// (reading more when none are buffered), an empty view at the end of the
// input, or a failure of the underlying stream; Consume(n) drops the first n
// bytes of what Peek returned.
class Source {
 public:
  virtual ~Source() = default;
  virtual errors::Result<std::string_view> Peek() = 0;
  virtual void Consume(size_t n) = 0;
};

// A Source over bytes held in memory; `rest()` is what is left unread.
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  errors::Result<std::string_view> Peek() override { return data_; }
  void Consume(size_t n) override { data_.remove_prefix(n); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// The largest first value the decoder accepts, in bytes.
inline constexpr size_t kMaxValueBytes = 1 << 20;
// The deepest nesting of arrays and objects the decoder accepts; the
// outermost object counts as 1.
inline constexpr size_t kMaxDepth = 10000;

// A string member of a record: the member whose key is `key` (or, failing
// an exact match, equals it ignoring ASCII letter case) is stored in *value.
struct Field {
  std::string_view key;
  std::string* value;
};

// Decodes the first JSON value of src into fields. The value must be an
// object or null; null leaves every field as it was. A member that selects
// a field must hold a string, which replaces the field's value (the last of
// several such members wins), or null, which leaves the field unchanged.
// Other members are skipped, but must be well-formed. Escapes are decoded;
// bytes that are not valid UTF-8 and escaped lone surrogates become U+FFFD.
//
// Fails on empty input, white space only, a syntax error, a value cut short,
// a value of another type, a selected member that is not a string or null,
// a value over kMaxValueBytes or nesting deeper than kMaxDepth, and when src
// fails. On failure the fields may hold partial results.
errors::Error Decode(Source& src, std::span<const Field> fields);

// Appends s as a JSON string in quotes. Escapes '"', '\\', the control
// characters (\b \f \n \r \t, others as \u00xx), '<', '>', '&', U+2028 and
// U+2029; writes \ufffd for each byte that does not start a valid UTF-8
// sequence; copies everything else unchanged.
void AppendString(std::string& out, std::string_view s);

// Appends n in decimal.
void AppendInt(std::string& out, int64_t n);

}  // namespace json

#endif  // LARKSPUR_PKG_JSON_JSON_H_
