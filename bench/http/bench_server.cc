// The HTTP layer alone, for load tests: the real router and handlers over
// an OTP service whose store and sender live in memory. One phone number
// (+15550001) holds the code 123456, so POST /validateOTP can succeed.
//
// Usage: http_bench_server [ADDRESS] [--park-idle [PARK_AFTER_MS] |
//                          --threads N] [--tls CERT KEY]
// (default 127.0.0.1:0) --park-idle: connections waiting for their next
// request hold no thread once quiet for PARK_AFTER_MS (default 20).
// --threads: N event-loop threads serve every connection.
// --tls: HTTPS with the certificate chain CERT and its key KEY (PEM).
// Prints "listening on HOST:PORT" once it accepts connections, and serves
// until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/config/config.h"
#include "internal/delivery/routers/larkspur-routers.h"
#include "internal/service/larkspur-service.h"
#include "pkg/http/server.h"
#include "pkg/log/log.h"
#include "pkg/net/net.h"
#include "pkg/sys/thread.h"
#include "pkg/tls/tls.h"
#include "tests/support/fakes.h"

int main(int argc, char** argv) {
  const char* address = "127.0.0.1:0";
  http::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--park-idle") == 0) {
      options.park_idle = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        options.park_after = std::chrono::milliseconds(std::atoi(argv[++i]));
      }
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      options.threads = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      auto ctx = tls::ServerContext::New({argv[i + 1], argv[i + 2], ""});
      if (!ctx.ok()) {
        std::fprintf(stderr, "%s\n", ctx.error().text().c_str());
        return 1;
      }
      options.tls = *ctx;
      i += 2;
    } else if (i == 1) {
      address = argv[i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // A descriptor per idle connection the benchmark holds open.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // Only the watcher below takes the signals; connection threads inherit
  // the blocked mask from this thread.
  sigset_t signals = sys::StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto repo = std::make_shared<testsupport::MemoryRepository>();
  repo->Put("+15550001", "123456");
  auto sender = std::make_shared<testsupport::MemorySender>();
  logger::Loggers loggers{logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                                     logging::Level::kInfo),
                          logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                                     logging::Level::kError)};
  static config::Config cfg;
  service::OTPService svc = service::NewOTPService(repo, loggers, cfg, sender);

  http::Server server(routers::SetupOTPRoutes(svc), options);
  errors::Result<net::Listener> listener = net::Listener::Listen(address);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", listener->Addr().c_str());
  std::fflush(stdout);

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Close();
  });
  errors::Error err = server.Serve(std::move(*listener));
  watcher.join();
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
