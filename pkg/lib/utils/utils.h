// Small helpers shared by the entry point and the HTTP handlers: log
// attributes and the JSON reply writers.
//
// The reply writers keep no state and write no log lines; any number of
// request threads call them at once, each on its own reply.
#ifndef LARKSPUR_PKG_LIB_UTILS_UTILS_H_
#define LARKSPUR_PKG_LIB_UTILS_UTILS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/response.h"

namespace utils {

// A key/value attribute; printed as key=value.
struct Attr {
  std::string Key;
  std::string Value;
  std::string String() const { return Key + "=" + Value; }
};

// The attribute error=<err's text>.
inline Attr Err(const errors::Error& err) { return Attr{"error", err.text()}; }

// Replies with status and the body {"status":<status>,"message":<message>}
// and a line feed, as application/json, in a single write. A failed write
// is ignored.
void RespondWithErrorJSON(http::ResponseWriter& w, int64_t status,
                          std::string_view message);

// Replies with status and data encoded as a JSON string, and a line feed,
// as application/json, in a single write. A failed write is ignored.
void RespondWithJSON(http::ResponseWriter& w, int64_t status,
                     std::string_view data);

}  // namespace utils

#endif  // LARKSPUR_PKG_LIB_UTILS_UTILS_H_
