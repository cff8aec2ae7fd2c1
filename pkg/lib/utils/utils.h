// Small helpers shared by the entry point and the HTTP handlers.
#ifndef LARKSPUR_PKG_LIB_UTILS_UTILS_H_
#define LARKSPUR_PKG_LIB_UTILS_UTILS_H_

#include <string>

#include "pkg/errors/errors.h"

namespace utils {

// A key/value attribute; printed as key=value.
struct Attr {
  std::string Key;
  std::string Value;
  std::string String() const { return Key + "=" + Value; }
};

// The attribute error=<err's text>.
inline Attr Err(const errors::Error& err) { return Attr{"error", err.text()}; }

}  // namespace utils

#endif  // LARKSPUR_PKG_LIB_UTILS_UTILS_H_
