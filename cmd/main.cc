// The service's entry point: brings the subsystems up in a fixed order from
// ./config/config.yaml, serves HTTP on the main thread, and ends the process
// on the first SIGINT or SIGTERM.
//
// Signals keep their default action until the watcher starts (so a signal
// while loading or while waiting for the SMSC simply ends the process).
// Background threads started before that (the SMPP session, the Redis
// client's housekeeping) block both signals in their own masks; the main
// thread blocks them just before starting the watcher, which takes them with
// sigwait, and the HTTP connection threads inherit that mask.
//
// The process always ends through _exit: request threads, the SMPP session
// and the Redis housekeeping may still run, so static destructors must not.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/delivery/admin/admin.h"
#include "internal/delivery/admin/api_metrics.h"
#include "internal/delivery/admin/readiness.h"
#include "internal/delivery/auth/auth.h"
#include "internal/delivery/routers/larkspur-routers.h"
#include "internal/infrastructure/smpp.h"
#include "internal/repository/larkspur-repository.h"
#include "internal/repository/receipts.h"
#include "internal/service/larkspur-service.h"
#include "internal/service/receipts.h"
#include "pkg/database/database.h"
#include "pkg/database/metrics.h"
#include "pkg/http/server.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sys/thread.h"
#include "pkg/tls/config.h"

namespace {

// Waits for the first SIGINT or SIGTERM, logs, closes the store and ends the
// process with status 0. Requests in flight are cut off: their connections
// are shut down before the store is closed, because closing it fails the
// commands they wait on, and a client must not take the reply made of that
// failure ("EOF") for the outcome of its request. The SMPP session is left
// for the SMSC to see the connection drop.
void WatchSignals(sigset_t set, logger::Loggers loggers, http::Server* server,
                  database::Database* db) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  loggers.InfoLogger->Info("Shutting down the server gracefully...");
  server->CutConnections();
  if (errors::Error err = db->Close(); !err.ok()) {
    loggers.ErrorLogger->Error("Error closing database:", err);
  }
  _exit(0);
}

// How often the listeners' certificate files are looked at: every 30
// seconds, or every LARKSPUR_TLS_RELOAD_INTERVAL_MS milliseconds when that
// is a positive whole number (for tests that renew a certificate and
// cannot wait half a minute); any other value leaves 30 seconds.
std::chrono::milliseconds TLSReloadInterval() {
  const std::chrono::milliseconds fallback = std::chrono::seconds(30);
  const char* text = std::getenv("LARKSPUR_TLS_RELOAD_INTERVAL_MS");
  if (text == nullptr) return fallback;
  const std::string_view v(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms <= 0)
    return fallback;
  return std::chrono::milliseconds(ms);
}

// The listener's options from its section, as config::Normalize leaves it:
// seconds to durations, zero meaning "no limit".
http::ServerOptions ServerOptionsFrom(const config::HTTPServer& c) {
  auto seconds = [](int64_t s) { return std::chrono::milliseconds(s * 1000); };
  auto count = [](int64_t n) { return static_cast<size_t>(n); };
  http::ServerOptions o;
  o.limits.read_header = seconds(c.ReadHeaderTimeout);
  o.limits.read = seconds(c.ReadTimeout);
  o.limits.write = seconds(c.WriteTimeout);
  o.limits.idle = seconds(c.IdleTimeout);
  o.max_connections = count(c.MaxConnections);
  o.max_connections_per_client = count(c.MaxConnectionsPerClient);
  o.park_idle = c.ParkIdle;
  o.threads = count(c.Threads);
  return o;
}

// A listener set up to hold many connections needs a descriptor for each:
// the soft limit is raised as far as the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) {
    return;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The public API: the router over the service, counted; with api.keys, a
// router and a counting wrapper per key behind the key check, and the 401
// reply counted as a request that presents no key.
http::Handler APIHandler(const config::API& api,
                         const service::OTPService& otpService,
                         metrics::Instruments instruments) {
  if (api.Keys.empty()) {
    return admin::InstrumentAPI(routers::SetupOTPRoutes(otpService),
                                instruments);
  }
  std::vector<http::Handler> perKey;
  for (const config::APIKey& key : api.Keys) {
    perKey.push_back(
        admin::InstrumentAPI(routers::SetupOTPRoutes(otpService.ForKey(key)),
                             instruments, key.Name));
  }
  return auth::RequireKey(
      api.Keys, std::move(perKey),
      admin::InstrumentAPI(auth::Unauthorized(), instruments, ""), instruments);
}

}  // namespace

int main() {
  // 1. Settings (ends the process with status 1 on failure), with every
  // value brought into range; settings that contradict each other are
  // reported by the layer they concern as it comes up.
  static const config::Config cfg = config::Normalize(config::LoadConfig());

  // 2. Loggers.
  errors::Result<logger::Loggers> loggers = logger::SetupLogger(cfg.Env);
  if (!loggers.ok()) {
    logging::Default().Error("failed to set up logger: %v", loggers.error());
    _exit(1);
  }
  loggers->InfoLogger->Info("Server is up and running");
  logging::Default().Info("Server is up and running");

  // The sms section's templates, each rendered and measured now: a template
  // that cannot be sent ends start-up (status 1) with one line naming its
  // key. Without the section, codes go out bare and nothing is logged here.
  std::shared_ptr<const smpp::Messages> messages;
  if (config::SMSEnabled(cfg.SMS)) {
    errors::Result<smpp::Messages> compiled = smpp::Messages::New(
        cfg.SMS, std::chrono::duration_cast<std::chrono::minutes>(
                     repository::kOTPLifetime)
                     .count());
    if (!compiled.ok()) {
      loggers->ErrorLogger->Error("Invalid SMS settings:", compiled.error());
      logging::Default().Error("Invalid SMS settings: %v", compiled.error());
      _exit(1);
    }
    for (const std::string& line : compiled->Describe()) {
      loggers->InfoLogger->Info(line);
    }
    messages = std::make_shared<const smpp::Messages>(std::move(*compiled));
  }

  // HTTPS on the listeners (http_server.tls, admin.tls): a certificate or
  // key that cannot be loaded ends start-up.
  std::shared_ptr<tls::ServerContext> apiTLS, adminTLS;
  for (auto [section, tlsCfg, ctx] :
       {std::tuple{"http_server", &cfg.HTTPServer.TLS, &apiTLS},
        std::tuple{"admin", &cfg.Admin.TLS, &adminTLS}}) {
    auto made = tls::ServerFor(*tlsCfg, section);
    if (!made.ok()) {
      loggers->ErrorLogger->Error("Failed to set up TLS:", made.error());
      logging::Default().Error("Failed to set up TLS: %v", made.error());
      _exit(1);
    }
    *ctx = *made;
  }

  // The service's counters live here, for the life of the process; only the
  // admin listener reads them. Without an admin listener nobody could read
  // them, so the layers are handed no instruments and count nothing: the
  // request path is then exactly what it is without metrics.
  metrics::Registry registry;
  const metrics::Instruments instruments =
      cfg.Admin.Address.empty() ? metrics::Instruments()
                                : metrics::Instruments::Process(registry);

  // 3. The store: its first "ping" must succeed, or InitDB ends the process.
  errors::Result<database::Database> db = database::InitDB(cfg, instruments);
  if (!db.ok()) _exit(1);  // not reached: InitDB reports failure itself

  // 4. The SMS gateway: returns once the SMSC has accepted the bind, retrying
  // every 5 seconds for as long as it takes.
  smpp::ClientOptions smppOptions;
  smppOptions.instruments = instruments;
  smppOptions.messages = messages;
  // With smpp.receipts, every session hands its deliver_sm to the tracker,
  // which matches the receipts through the store.
  std::shared_ptr<service::ReceiptTracker> receipts;
  if (cfg.SMPP.Receipts) {
    receipts = std::make_shared<service::ReceiptTracker>(
        std::make_shared<repository::ReceiptRepository>(
            db->GetClient(), std::chrono::seconds(cfg.SMPP.ReceiptWindow)),
        *loggers, instruments);
    smppOptions.on_unsolicited = service::ReceiptTracker::Handler(receipts);
  }
  auto smppClient = smpp::NewSMPPClient(cfg, *loggers, smppOptions);
  if (!smppClient.ok()) _exit(1);  // not reached: every failure is retried
  // Every bind (one unless smpp.binds asks for more).
  std::vector<std::shared_ptr<smpp::SMPPSession>> binds = (*smppClient)->Binds;

  // 5. Repository, service and router.
  auto repo = repository::NewOTPRepository(db->GetClient(), *loggers);
  service::OTPService otpService =
      service::NewOTPService(repo, *loggers, cfg, *smppClient, instruments);
  otpService.receipts = receipts;
  http::Handler api = APIHandler(cfg.API, otpService, instruments);
  http::ServerOptions serverOptions = ServerOptionsFrom(cfg.HTTPServer);
  if (serverOptions.park_idle || serverOptions.threads > 0 ||
      serverOptions.max_connections > 0) {
    RaiseDescriptorLimit();
  }
  serverOptions.tls = apiTLS;
  admin::InstrumentServer(serverOptions, instruments);
  http::Server server(std::move(api), serverOptions);

  // 6. From here on SIGINT and SIGTERM go to the watcher alone.
  sigset_t signals = sys::StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WatchSignals, signals, *loggers, &server, &*db).detach();

  // 7. The admin listener, only when configured: listening happens here, so
  // that an address it cannot have ends start-up (status 1) before the
  // public listener opens; it then serves on a thread of its own, which
  // inherits the blocked signals.
  std::optional<admin::Readiness> readiness;
  std::optional<http::Server> adminServer;
  if (!cfg.Admin.Address.empty()) {
    auto listener = net::Listener::Listen(cfg.Admin.Address);
    if (!listener.ok()) {
      loggers->ErrorLogger->Error("Admin server failed to start:",
                                  listener.error());
      logging::Default().Error("Admin server failed to start: %v",
                               listener.error());
      _exit(1);
    }
    admin::RegisterBuildInfo(registry);
    std::shared_ptr<redis::Client> client = db->GetClient();
    readiness.emplace([client] { return client->Ping().error(); },
                      [binds] {
                        return smpp::AnyBound(binds)
                                   ? errors::Error()
                                   : errors::Error::New("not connected");
                      });
    http::ServerOptions adminOptions;
    adminOptions.tls = adminTLS;
    adminServer.emplace(admin::NewAdminRoutes(registry, *readiness),
                        adminOptions);
    std::thread([&adminServer, &loggers, l = std::move(*listener)]() mutable {
      errors::Error err = adminServer->Serve(std::move(l));
      loggers->ErrorLogger->Error("Admin server stopped:", err);
    }).detach();
  }

  // Renewed certificates are taken up within a minute, without dropping a
  // connection; a pair that does not load leaves the old one in use.
  if (apiTLS || adminTLS) {
    std::thread([apiTLS, adminTLS, &loggers, every = TLSReloadInterval()] {
      for (;;) {
        std::this_thread::sleep_for(every);
        for (auto [section, ctx] :
             {std::pair{"http_server", apiTLS}, std::pair{"admin", adminTLS}}) {
          if (!ctx) continue;
          bool reloaded = false;
          errors::Error e = tls::Reload(*ctx, section, &reloaded);
          if (!e.ok()) {
            loggers->ErrorLogger->Error("TLS certificate reload failed:", e);
          } else if (reloaded) {
            loggers->InfoLogger->Info(
                std::string("TLS certificate reloaded: ") + section);
          }
        }
      }
    }).detach();
  }

  // 8. Serve on the main thread. A listener that fails ends the process with
  // status 0, after its error in the error log.
  errors::Error err = server.ListenAndServe(cfg.HTTPServer.Address);
  loggers->ErrorLogger->Error("Server failed to start:", err);
  _exit(0);
}
