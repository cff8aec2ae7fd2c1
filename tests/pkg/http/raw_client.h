// A raw-socket HTTP client for server tests: sends bytes exactly as given
// and reads replies back byte for byte, with a deadline on every read so
// that a test never hangs. Over plain TCP, or over the transport an
// upgrader names (a TLS client context): the same bytes inside the stream.
#ifndef LARKSPUR_TESTS_PKG_HTTP_RAW_CLIENT_H_
#define LARKSPUR_TESTS_PKG_HTTP_RAW_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"

namespace httptest {

inline constexpr std::chrono::milliseconds kReadLimit{3000};

// Whether s has the form of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool IsIMFFixdate(std::string_view s);

// raw with the value of every Date header replaced by "<date>". Sets
// *dates_ok to false when a Date value is not an IMF-fixdate.
std::string MaskDate(std::string_view raw, bool* dates_ok);

class RawClient {
 public:
  // Connects to address, then with transport set runs its opening
  // exchange (a TLS handshake) within kReadLimit.
  static errors::Result<RawClient> Connect(
      const std::string& address,
      std::shared_ptr<const net::Upgrader> transport = nullptr);

  errors::Error Send(std::string_view bytes);

  // Reads one reply: the head, then a body delimited by Content-Length, by
  // chunked coding, or (with neither) by the server's close. With
  // `no_body` (a reply to HEAD, or an interim reply) only the head is read.
  // Returns the bytes exactly as received.
  errors::Result<std::string> ReadReply(bool no_body = false);

  // Reads until the server closes; returns everything received.
  errors::Result<std::string> ReadToClose();

  // Whether the server closes the connection (with no further bytes)
  // within `wait`.
  bool ServerClosed(std::chrono::milliseconds wait = kReadLimit);

  net::Stream& stream() { return *stream_; }

 private:
  explicit RawClient(std::unique_ptr<net::Stream> stream)
      : stream_(std::move(stream)) {}
  // Reads more into buf_; false on close or error.
  errors::Result<bool> More();

  std::unique_ptr<net::Stream> stream_;
  std::string buf_;
};

}  // namespace httptest

#endif  // LARKSPUR_TESTS_PKG_HTTP_RAW_CLIENT_H_
