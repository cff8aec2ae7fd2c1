// A TLS listener's first bytes from arbitrary input: a server stream
// (ServerContext::Accepted) over one end of a socket pair reads a request
// after its handshake, while the input, handed over in pieces whose size
// the first byte picks, arrives on the other end and then ends. Whatever
// comes, the stream fails or reads, and nothing leaks.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/net/net.h"
#include "pkg/tls/tls.h"
#include "tests/support/pki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 512;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The files are read once; their folder goes with the CA.
  static std::shared_ptr<tls::ServerContext> server = [] {
    testsupport::TestCA ca;
    testsupport::CertFiles cert = ca.Issue("server");
    return *tls::ServerContext::New({cert.cert, cert.key, ""});
  }();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  net::Conn peer(sys::Fd(fds[1]), "peer", "server");
  auto stream = server->Accepted(
      std::make_unique<net::Conn>(sys::Fd(fds[0]), "server", "peer"));
  // The input goes in whole before the server reads (the socket's buffer
  // holds it), so that no thread is needed.
  while (!input.empty()) {
    std::string_view part = input.substr(0, piece);
    if (!peer.Write(part, net::After(std::chrono::milliseconds(10))).ok())
      break;
    input.remove_prefix(part.size());
  }
  peer.CloseWrite();
  char buf[512];
  for (int i = 0; i < 4; ++i) {
    if (!stream->Read(buf, sizeof buf, net::After(std::chrono::milliseconds(5)))
             .ok())
      break;
  }
  stream->Close();
  return 0;
}
