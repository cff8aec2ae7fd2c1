// Byte builders for tests that script a Redis peer: a command as the client
// writes it, and a bulk string as a server answers it.
#pragma once

#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What one reply to a GET does to its command and its connection, the same
// for a pooled and a pipelined client: the value or error text the command
// gets, and whether the connection carries the next command.
struct ReplyCase {
  std::string name;
  std::string reply;  // "<close>": the server closes instead
  std::string want;   // the value, or the error text
  bool kept;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

inline std::vector<ReplyCase> ReplyCases() {
  return {
      {"Value", "$6\r\n012345\r\n", "012345", true},
      {"Nil", "$-1\r\n", "redis: nil", true},
      {"ErrorReply", "-WRONGTYPE Operation\r\n", "WRONGTYPE Operation", true},
      {"ReadonlyWithoutSpace", "-READONLY\r\n", "READONLY", true},
      {"Readonly", "-READONLY You can't write\r\n", "READONLY You can't write",
       false},
      {"Empty", "\r\n", "redis: reply is empty", false},
      {"ProtocolError", "?\r\n",
       "redis: can't parse reply=\"?\" reading string", false},
      {"BadLength", "$-5\r\n", "redis: invalid bulk length -5", false},
      {"ArrayForAValue", "*1\r\n+x\r\n",
       "redis: can't parse reply=\"*1\" reading string", false},
      {"ClosedByServer", "<close>", "EOF", false},
  };
}

}  // namespace testsupport
