// The service's settings, read once at start-up from ./config/config.yaml.
//
// A Config is created by LoadConfig, brought into range once by Normalize,
// never changed afterwards, and shared read-only by every subsystem; it needs
// no lock. The schema that maps keys to members lives in config.cc; the rules
// values follow once read (ranges, and settings that must agree) in
// validate.cc.
#ifndef LARKSPUR_INTERNAL_CONFIG_CONFIG_H_
#define LARKSPUR_INTERNAL_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace config {

// A primary watched by sentinels: its name and the sentinels to ask.
struct Sentinel {
  std::string Master;                  // master
  std::vector<std::string> Addresses;  // addresses
};

// TLS for one section; all empty: plain TCP. One record for the four
// sections that speak TLS: the clients (database, smpp) take ca_file,
// cert_file, key_file and server_name; the listeners (http_server, admin)
// take cert_file, key_file and client_ca_file (CheckTLS).
struct TLS {
  std::string CAFile;        // ca_file: trust anchors; empty: the system's
  std::string CertFile;      // cert_file
  std::string KeyFile;       // key_file
  std::string ServerName;    // server_name: SNI and the name checked
  std::string ClientCAFile;  // client_ca_file: client certificates' CA
  // Whether any key is set: TLS is on.
  bool on() const {
    return !CAFile.empty() || !CertFile.empty() || !KeyFile.empty() ||
           !ServerName.empty() || !ClientCAFile.empty();
  }
};

struct Database {
  std::string Address;   // address
  std::string Password;  // password
  int64_t DB = 0;        // db
  // Seed nodes of a Redis Cluster; empty: one server at Address.
  std::vector<std::string> Cluster{};  // cluster
  // Sentinels that name the primary; empty: one server at Address.
  ::config::Sentinel Sentinel{};  // sentinel
  // Replicas that must acknowledge each stored code; 0 or less: none.
  int64_t WaitReplicas = 0;  // wait_replicas
  // Commands of concurrent requests share a few connections, written in
  // batches, instead of holding a pooled connection each.
  bool Pipeline = false;  // pipeline
  // With a password: "auth username password"; empty: the password alone.
  std::string Username{};  // username
  ::config::TLS TLS{};     // tls
};

// The listener. Every limit is off at its zero value, so that a section
// with only `address` serves exactly as a server with no limits does.
struct HTTPServer {
  std::string Address;  // address
  // Seconds; 0 or less: no limit.
  int64_t ReadHeaderTimeout = 0;  // read_header_timeout
  int64_t ReadTimeout = 0;        // read_timeout
  int64_t WriteTimeout = 0;       // write_timeout
  int64_t IdleTimeout = 0;        // idle_timeout
  // Open connections; 0 or less: no cap.
  int64_t MaxConnections = 0;           // max_connections
  int64_t MaxConnectionsPerClient = 0;  // max_connections_per_client
  bool ParkIdle = false;                // park_idle
  ::config::TLS TLS{};                  // tls: HTTPS
};

struct SMPP {
  std::string Addr;              // address
  std::string User;              // user
  std::string Pass;              // password
  std::string Src_Phone_Number;  // src_phone_num
  // Opt-in; all zero or empty: one bind, no fallback, no pacing.
  std::string FallbackAddr{};  // fallback_address: used while Addr cannot bind
  int64_t Binds = 0;           // binds: transceiver sessions kept; 0 or less: 1
  int64_t MaxRate = 0;  // max_rate: submit_sm/s over all binds; 0: no cap
  int64_t Window = 0;   // window: unanswered submit_sm per bind; 0: none
  int64_t MaxWait = 0;  // max_wait: ms a send may wait for rate or window
  ::config::TLS TLS{};  // tls
};

// The admin listener (health, readiness, metrics). An empty address means
// no admin listener at all.
struct Admin {
  std::string Address;  // address
  ::config::TLS TLS{};  // tls: HTTPS
};

// Abuse protection for the two endpoints. The section absent, empty or all
// zero leaves every check unlimited and every send unthrottled. Counts and
// seconds of 0 or less mean "no limit" / "no wait".
struct Limits {
  int64_t MaxAttempts = 0;  // max_attempts: wrong checks allowed per code
  bool SingleUse = false;   // single_use: a code that validates is deleted
  int64_t ResendAfter = 0;  // resend_after: seconds between two sends
  int64_t MaxSends = 0;     // max_sends: sends per number per send_window
  int64_t SendWindow = 0;   // send_window: seconds
};

struct Config {
  std::string Env;                  // env
  ::config::Database Database;      // database
  ::config::HTTPServer HTTPServer;  // http_server
  ::config::SMPP SMPP;              // smpp
  ::config::Admin Admin;            // admin
  ::config::Limits Limits;          // limits
};

// The file LoadConfig reads, relative to the working directory.
inline constexpr char kConfigPath[] = "./config/config.yaml";

// Reads ./config/config.yaml. Returns only on success; on failure writes
// "Cannot read config: error=..." through the process log and ends the
// process with status 1.
Config LoadConfig();

// Reads the file at path and decodes it as DecodeConfig does. Failures:
//   "open <path>: <reason>"                      the file cannot be opened
//   "config file parsing error: yaml: input error: read <path>: <reason>"
//   any failure of DecodeConfig
errors::Result<Config> ReadConfig(const std::string& path);

// Decodes the first YAML document of text into a Config whose members
// start at their zero values. Unknown keys are ignored and nulls leave
// members unset. Every failure reads "config file parsing error: " and then
// one of: "EOF" (no document), "yaml: line N: <syntax problem>", or
// "yaml: unmarshal errors:" followed by one "\n  line N: ..." per wrong type
// or repeated key, in document order.
errors::Result<Config> DecodeConfig(std::string_view text);

// Every key the schema reads, as its dotted path from the document's top
// ("env", "database.sentinel.master", "smpp.max_rate"), in schema order;
// sections themselves are not listed.
std::vector<std::string> Keys();

// Seconds beyond this (100 years) are as good as no limit, and stay clear of
// clock overflow once turned into durations.
inline constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
// The most binds smpp.binds opens; larger values open this many.
inline constexpr int64_t kMaxBinds = 64;
// The longest smpp.max_wait honoured, in milliseconds: a day.
inline constexpr int64_t kMaxWaitMillis = int64_t{24} * 3600 * 1000;

// The settings as the service runs with them; what the members' comments
// say of out-of-range values, applied:
//   http_server: each timeout within 0..kMaxSeconds, each cap 0 or more
//   smpp: binds within 1..kMaxBinds; max_rate and window 0 or more;
//         max_wait within 0..kMaxWaitMillis
// Everything else is returned as it is. Never fails: every value of the
// right type means something.
Config Normalize(Config c);

// Refuses database settings that contradict each other or are incomplete:
//   "database.cluster and database.sentinel cannot both be set"
//   "database.sentinel needs both master and addresses"
//   "database.cluster needs db 0: a cluster has only database 0"
// Start-up reports it when it brings the store up (database::InitDB), as
// the store's failure to start.
errors::Error CheckDatabase(const Database& db);

// Refuses a tls section with a key its section does not take, or with an
// incomplete pair, naming the key:
//   "database.tls.client_ca_file: not a client setting"
//   "http_server.tls.ca_file: not a listener setting" (server_name too)
//   "smpp.tls.cert_file needs smpp.tls.key_file" (and the other way)
//   "admin.tls needs cert_file and key_file"
// section is the section's dotted name ("database"); client says which
// side it is. An empty tls section passes.
errors::Error CheckTLS(const TLS& tls, std::string_view section, bool client);

}  // namespace config

#endif  // LARKSPUR_INTERNAL_CONFIG_CONFIG_H_
