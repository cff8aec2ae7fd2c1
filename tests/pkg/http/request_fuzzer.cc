// Whole connections from arbitrary bytes: the request parser, body framing
// and the reply writer, served by a router like the service's. The input is
// handed over in pieces whose size the first byte picks, so that every
// boundary inside a request is tried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/http/conn.h"
#include "pkg/http/router.h"
#include "tests/pkg/http/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  static http::Router* router = [] {
    auto* r = new http::Router;
    r->Handle("POST", "/read", [](http::ResponseWriter& w, http::Request& req) {
      char buf[37];
      size_t total = 0;
      for (;;) {
        errors::Result<size_t> n = req.body->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
      w.header().Set("Content-Type", "text/plain");
      w.Write(std::string(total % 5000, 'x'));
    });
    r->Handle("POST", "/peek", [](http::ResponseWriter& w, http::Request& req) {
      errors::Result<std::string_view> p = req.body->Peek();
      if (p.ok() && !p->empty()) req.body->Consume(1);
      w.WriteHeader(204);
    });
    return r;
  }();
  httptest::MemoryStream stream(input, piece);
  http::ServeConn(stream, [](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  });
  // Every reply starts with a status line.
  if (!stream.output.empty() && stream.output.compare(0, 7, "HTTP/1.") != 0) {
    std::abort();
  }
  return 0;
}
