// HTTP header fields and the character rules of their names and values.
//
// A Header is an ordered list of fields whose names are kept in canonical
// form ("Content-Type"), so that lookups ignore letter case. Request headers
// keep the order of arrival; a reply's header is written sorted by name.
// A Header is a plain value; it is not safe for concurrent mutation.
#ifndef LARKSPUR_PKG_HTTP_HEADER_H_
#define LARKSPUR_PKG_HTTP_HEADER_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct HeaderField {
  std::string name;  // canonical form
  std::string value;
};

class Header {
 public:
  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Whether at least one field has this name.
  bool Has(std::string_view name) const;
  // How many fields have this name.
  size_t Count(std::string_view name) const;
  // Replaces every field of this name with one holding value.
  void Set(std::string_view name, std::string_view value);
  // Adds a field after the others.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<HeaderField>& fields() const { return fields_; }
  // For parsers that fill the list themselves; names must be canonical.
  std::vector<HeaderField>& mutable_fields() { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// The canonical form of a field name: the first letter and every letter
// after a hyphen in upper case, the others in lower case. A name holding a
// byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether c may appear in a token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters: a valid method or field name.
bool IsToken(std::string_view s);
// Whether a field value holds no control character other than tab.
bool ValidHeaderFieldValue(std::string_view v);
// Whether a Host value holds only bytes that a host and port may contain.
bool ValidHostHeader(std::string_view h);

// Whether the comma- or space-separated list v holds token, ignoring case.
bool HasToken(std::string_view v, std::string_view token);

// The 29 characters of t in the HTTP date form (IMF-fixdate), such as
// "Sun, 06 Nov 1994 08:49:37 GMT".
void AppendHTTPDate(std::string& out, std::time_t t);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_HEADER_H_
