// Reading one HTTP/1.1 reply off a keep-alive connection, for the load
// programs of the benchmarks: the replies of the service carry a
// Content-Length, and nothing else is expected.
#ifndef LARKSPUR_BENCH_LIB_HTTP_REPLY_H_
#define LARKSPUR_BENCH_LIB_HTTP_REPLY_H_

#include <charconv>
#include <string>

#include "pkg/net/net.h"

namespace benchlib {

// Reads one reply on conn, buf holding the bytes read past the last one:
// its status (and its body into *body when given), or 0 on failure.
inline int ReadReply(net::Conn& conn, std::string& buf, std::string* body,
                     net::Deadline deadline) {
  for (;;) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      size_t at = buf.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        std::from_chars(buf.data() + at + 16, buf.data() + head_end, length);
      }
      if (buf.size() >= head_end + 4 + length) {
        int status = 0;
        if (buf.size() > 12) {
          std::from_chars(buf.data() + 9, buf.data() + 12, status);
        }
        if (body != nullptr) *body = buf.substr(head_end + 4, length);
        buf.erase(0, head_end + 4 + length);
        return status;
      }
    }
    char chunk[4096];
    errors::Result<size_t> n = conn.Read(chunk, sizeof chunk, deadline, true);
    if (!n.ok()) return 0;
    buf.append(chunk, *n);
  }
}

}  // namespace benchlib

#endif  // LARKSPUR_BENCH_LIB_HTTP_REPLY_H_
