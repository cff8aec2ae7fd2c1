// The HTTP layer alone, for load tests: the real router and handlers over
// an OTP service whose store and sender live in memory. One phone number
// (+15550001) holds the code 123456, so POST /validateOTP can succeed.
//
// Usage: http_bench_server [ADDRESS] [--park-idle [PARK_AFTER_MS] |
//                                      --threads N]
// (default 127.0.0.1:0) --park-idle: connections waiting for their next
// request hold no thread once quiet for PARK_AFTER_MS (default 20).
// --threads: N event-loop threads serve every connection.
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
#include "tests/support/fakes.h"

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::ServerOptions options;
  options.park_idle = argc > 2 && std::strcmp(argv[2], "--park-idle") == 0;
  const bool loops = argc > 3 && std::strcmp(argv[2], "--threads") == 0;
  if (loops) {
    options.threads = static_cast<size_t>(std::atoi(argv[3]));
  } else if (argc > 3) {
    options.park_after = std::chrono::milliseconds(std::atoi(argv[3]));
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
