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
#include <utility>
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
  // Event-loop threads serving every connection; 0 or less: a thread per
  // connection.
  int64_t Threads = 0;  // threads
  ::config::TLS TLS{};  // tls: HTTPS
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
  // Opt-in; false: registered_delivery 0 and every deliver_sm only answered.
  bool Receipts = false;      // receipts: ask for and count delivery receipts
  int64_t ReceiptWindow = 0;  // receipt_window: seconds a receipt is awaited
  ::config::TLS TLS{};        // tls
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
  // Destinations and cost; all empty or zero: numbers are taken as written,
  // every destination is served and nothing caps the total.
  std::string PhoneFormat{};  // phone_format: "" (as written) or "e164"
  std::vector<std::string> AllowedPrefixes{};  // allowed_prefixes
  std::vector<std::string> DeniedPrefixes{};   // denied_prefixes
  // max_sends_total: codes over all keys and numbers per total_window.
  int64_t MaxSendsTotal = 0;
  int64_t TotalWindow = 0;  // total_window: seconds
};

// One caller of the API. The key itself is stored nowhere: only the hex
// SHA-256 of it.
struct APIKey {
  std::string Name;        // name: in metrics and log lines
  std::string SHA256;      // sha256: 64 hex digits (lower case once
                           // normalised)
  int64_t MaxSends = 0;    // max_sends: codes per send_window; 0: any
  int64_t SendWindow = 0;  // send_window: seconds
};

// Who may call the API. No keys: anyone who reaches the listener.
struct API {
  std::vector<APIKey> Keys{};  // keys
};

// The text of each message. Opt-in: the section absent or empty sends the
// bare code with data_coding 0. Present, every message is a template
// rendered with the code, encoded and, when longer than one message, sent in
// parts; the rules the values must follow are CheckSMS's and those of the
// message codec (smpp::NewMessages), both checked at start-up.
struct SMS {
  std::string Template;  // template: {code}, {brand}, {minutes}; {{ and }}
  std::string Brand;     // brand
  // templates: locale to template, in document order.
  std::vector<std::pair<std::string, std::string>> Templates{};
  // locale_by_prefix: number prefix to locale; the longest match wins.
  std::vector<std::pair<std::string, std::string>> LocaleByPrefix{};
  std::string AppHash;   // app_hash: 11 characters, a line of its own
  std::string Domain;    // domain: "@domain #CODE" as the last line
  std::string Coding;    // coding: auto (empty) | gsm | latin1 | ucs2
  std::string Long;      // long: udh (empty) | payload
  int64_t MaxParts = 0;  // max_parts: 0 or less: 4
};

struct Config {
  std::string Env;                  // env
  ::config::Database Database;      // database
  ::config::HTTPServer HTTPServer;  // http_server
  ::config::SMPP SMPP;              // smpp
  ::config::Admin Admin;            // admin
  ::config::Limits Limits;          // limits
  ::config::SMS SMS;                // sms
  ::config::API API{};              // api
};

// The file LoadConfig reads, relative to the working directory.
inline constexpr char kConfigPath[] = "./config/config.yaml";

// Reads ./config/config.yaml and checks it with CheckAccess. Returns only
// on success; on failure writes "Cannot read config: error=..." through the
// process log and ends the process with status 1.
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
// sections themselves are not listed, and the keys of a list's records are
// named under the list's path ("api.keys.name").
std::vector<std::string> Keys();

// Seconds beyond this (100 years) are as good as no limit, and stay clear of
// clock overflow once turned into durations.
inline constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
// The most event-loop threads http_server.threads starts; larger values
// start this many.
inline constexpr int64_t kMaxLoopThreads = 1024;
// The most binds smpp.binds opens; larger values open this many.
inline constexpr int64_t kMaxBinds = 64;
// The longest smpp.max_wait honoured, in milliseconds: a day.
inline constexpr int64_t kMaxWaitMillis = int64_t{24} * 3600 * 1000;
// smpp.receipt_window when absent or 0 or less: a day.
inline constexpr int64_t kDefaultReceiptWindow = int64_t{24} * 3600;

// The most parts sms.max_parts allows: the parts' header counts them in one
// octet. The default is kDefaultMaxParts.
inline constexpr int64_t kMaxParts = 255;
inline constexpr int64_t kDefaultMaxParts = 4;

// The settings as the service runs with them; what the members' comments
// say of out-of-range values, applied:
//   http_server: each timeout within 0..kMaxSeconds, each cap 0 or more,
//         threads within 0..kMaxLoopThreads
//   smpp: binds within 1..kMaxBinds; max_rate and window 0 or more;
//         max_wait within 0..kMaxWaitMillis; receipt_window within
//         1..kMaxSeconds, kDefaultReceiptWindow for 0 or less
//   sms (only when SMSEnabled): coding "auto" and long "udh" when empty,
//        max_parts kDefaultMaxParts when 0 or less, at most kMaxParts
//   limits: max_sends_total 0 or more, total_window within 0..kMaxSeconds
//   api.keys: sha256 in lower case; max_sends 0 or more, send_window
//         within 0..kMaxSeconds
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

// Whether the sms section sets anything: absent or empty, messages are the
// bare code.
bool SMSEnabled(const SMS& sms);

// Refuses sms settings (as Normalize leaves them) that mean nothing, each
// error naming its key:
//   "sms.coding: must be auto, gsm, latin1 or ucs2"
//   "sms.long: must be udh or payload"
//   "sms.app_hash: must be 11 characters of A-Z, a-z, 0-9, + and /"
//   "sms.locale_by_prefix.+33: locale fr has no template in sms.templates"
// The templates themselves are checked by the message codec
// (smpp::NewMessages), which calls this first.
errors::Error CheckSMS(const SMS& sms);
// Refuses access settings that cannot work as written (start-up reports it
// as a failure to read the settings):
//   "limits.phone_format must be e164 or absent"
//   "api.keys[N].name must be letters, digits, '_', '-' or '.'"
//   "api.keys[N].name repeats api.keys[M].name"
//   "api.keys[N].sha256 must be 64 hex digits"
//   "api.keys[N].sha256 repeats api.keys[M].sha256"
//   "limits.allowed_prefixes[N] must be + and 1 to 15 digits" (and
//       denied_prefixes), with phone_format e164: a prefix of any other
//       form never matches a normalised number
//   "limits.max_sends_total needs limits.total_window" and
//   "api.keys[N].max_sends needs api.keys[N].send_window": a ceiling with
//       no window would silently cap nothing
// N counts from 0.
errors::Error CheckAccess(const Config& c);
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
