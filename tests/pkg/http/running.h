// A server with options on a free loopback port, served on a thread of its
// own until the object goes; for the server's tests. Options that name no
// loop threads take those of the serving model the tests run in.
#ifndef LARKSPUR_TESTS_PKG_HTTP_RUNNING_H_
#define LARKSPUR_TESTS_PKG_HTTP_RUNNING_H_

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "pkg/http/server.h"
#include "tests/support/serving_model.h"

namespace httptest {

class Running {
 public:
  Running(http::Handler h, http::ServerOptions o)
      : server_(std::move(h), InModel(std::move(o))) {
    errors::Result<net::Listener> l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().text();
    addr = l->Addr();
    thread_ = std::thread([this, listener = std::move(*l)]() mutable {
      server_.Serve(std::move(listener));
    });
  }
  ~Running() {
    server_.Close();
    thread_.join();
  }
  std::string addr;

  static http::ServerOptions InModel(http::ServerOptions o) {
    if (o.threads == 0) o.threads = testsupport::ServingThreads();
    return o;
  }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace httptest

#endif  // LARKSPUR_TESTS_PKG_HTTP_RUNNING_H_
