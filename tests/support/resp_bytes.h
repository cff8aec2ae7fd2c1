// Byte builders for tests that script a Redis peer: a command as the client
// writes it, and a bulk string as a server answers it.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/redis/resp.h"

namespace testsupport {

// The exact bytes the client writes for the command `args`.
inline std::string Cmd(std::initializer_list<std::string_view> args) {
  return redis::EncodeCommand(std::span(args.begin(), args.size()));
}

// A bulk-string reply holding s.
inline std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

}  // namespace testsupport
