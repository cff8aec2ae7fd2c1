// Loading the settings file.
//
// The schema (Describe) says which key fills which member of Config, with
// what type; pkg/yaml's typed decoding walks the document against it.
#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "pkg/lib/utils/utils.h"
#include "pkg/log/log.h"
#include "pkg/sys/fd.h"
#include "pkg/yaml/decode.h"
#include "pkg/yaml/yaml.h"

namespace config {
namespace {

using yaml::Bool;
using yaml::Int;
using yaml::String;
using yaml::StringMap;
using yaml::Strings;
using yaml::Struct;
using yaml::Target;

constexpr std::string_view kParsingError = "config file parsing error: ";

Target DescribeKey(APIKey& k) {
  return Struct("config.APIKey", {
                                     {"name", String(&k.Name)},
                                     {"sha256", String(&k.SHA256)},
                                     {"max_sends", Int(&k.MaxSends)},
                                     {"send_window", Int(&k.SendWindow)},
                                 });
}

// The same keys in every section that speaks TLS; CheckTLS says which
// each section takes.
Target DescribeTLS(TLS& t) {
  return Struct("config.TLS", {
                                  {"ca_file", String(&t.CAFile)},
                                  {"cert_file", String(&t.CertFile)},
                                  {"key_file", String(&t.KeyFile)},
                                  {"server_name", String(&t.ServerName)},
                                  {"client_ca_file", String(&t.ClientCAFile)},
                              });
}

Target Describe(Config& c) {
  return Struct(
      "config.Config",
      {
          {"env", String(&c.Env)},
          {"database",
           Struct(
               "config.Database",
               {
                   {"address", String(&c.Database.Address)},
                   {"password", String(&c.Database.Password)},
                   {"db", Int(&c.Database.DB)},
                   {"cluster", Strings(&c.Database.Cluster)},
                   {"sentinel",
                    Struct("config.Sentinel",
                           {
                               {"master", String(&c.Database.Sentinel.Master)},
                               {"addresses",
                                Strings(&c.Database.Sentinel.Addresses)},
                           })},
                   {"wait_replicas", Int(&c.Database.WaitReplicas)},
                   {"pipeline", Bool(&c.Database.Pipeline)},
                   {"username", String(&c.Database.Username)},
                   {"tls", DescribeTLS(c.Database.TLS)},
               })},
          {"http_server",
           Struct("config.HTTPServer",
                  {
                      {"address", String(&c.HTTPServer.Address)},
                      {"read_header_timeout",
                       Int(&c.HTTPServer.ReadHeaderTimeout)},
                      {"read_timeout", Int(&c.HTTPServer.ReadTimeout)},
                      {"write_timeout", Int(&c.HTTPServer.WriteTimeout)},
                      {"idle_timeout", Int(&c.HTTPServer.IdleTimeout)},
                      {"max_connections", Int(&c.HTTPServer.MaxConnections)},
                      {"max_connections_per_client",
                       Int(&c.HTTPServer.MaxConnectionsPerClient)},
                      {"park_idle", Bool(&c.HTTPServer.ParkIdle)},
                      {"threads", Int(&c.HTTPServer.Threads)},
                      {"tls", DescribeTLS(c.HTTPServer.TLS)},
                  })},
          {"smpp",
           Struct("config.SMPP",
                  {
                      {"address", String(&c.SMPP.Addr)},
                      {"user", String(&c.SMPP.User)},
                      {"password", String(&c.SMPP.Pass)},
                      {"src_phone_num", String(&c.SMPP.Src_Phone_Number)},
                      {"fallback_address", String(&c.SMPP.FallbackAddr)},
                      {"binds", Int(&c.SMPP.Binds)},
                      {"max_rate", Int(&c.SMPP.MaxRate)},
                      {"window", Int(&c.SMPP.Window)},
                      {"max_wait", Int(&c.SMPP.MaxWait)},
                      {"receipts", Bool(&c.SMPP.Receipts)},
                      {"receipt_window", Int(&c.SMPP.ReceiptWindow)},
                      {"tls", DescribeTLS(c.SMPP.TLS)},
                  })},
          {"admin", Struct("config.Admin",
                           {
                               {"address", String(&c.Admin.Address)},
                               {"tls", DescribeTLS(c.Admin.TLS)},
                           })},
          {"limits",
           Struct("config.Limits",
                  {
                      {"max_attempts", Int(&c.Limits.MaxAttempts)},
                      {"single_use", Bool(&c.Limits.SingleUse)},
                      {"resend_after", Int(&c.Limits.ResendAfter)},
                      {"max_sends", Int(&c.Limits.MaxSends)},
                      {"send_window", Int(&c.Limits.SendWindow)},
                      {"phone_format", String(&c.Limits.PhoneFormat)},
                      {"allowed_prefixes", Strings(&c.Limits.AllowedPrefixes)},
                      {"denied_prefixes", Strings(&c.Limits.DeniedPrefixes)},
                      {"max_sends_total", Int(&c.Limits.MaxSendsTotal)},
                      {"total_window", Int(&c.Limits.TotalWindow)},
                  })},
          {"api", Struct("config.API",
                         {
                             {"keys", yaml::List("[]config.APIKey", &c.API.Keys,
                                                 DescribeKey)},
                         })},
          {"sms",
           Struct("config.SMS",
                  {
                      {"template", String(&c.SMS.Template)},
                      {"brand", String(&c.SMS.Brand)},
                      {"templates", StringMap(&c.SMS.Templates)},
                      {"locale_by_prefix", StringMap(&c.SMS.LocaleByPrefix)},
                      {"app_hash", String(&c.SMS.AppHash)},
                      {"domain", String(&c.SMS.Domain)},
                      {"coding", String(&c.SMS.Coding)},
                      {"long", String(&c.SMS.Long)},
                      {"max_parts", Int(&c.SMS.MaxParts)},
                  })},
      });
}

// The dotted path of every leaf under t, each after `prefix`.
void AppendKeys(const Target& t, const std::string& prefix,
                std::vector<std::string>* keys) {
  for (const yaml::Field& f : t.fields) {
    std::string key = prefix + std::string(f.key);
    if (f.target.kind == Target::kStruct) {
      AppendKeys(f.target, key + ".", keys);
    } else if (f.target.kind == Target::kList) {
      // A list's records are named by the list's path: "api.keys.name".
      f.target.resize(1);
      AppendKeys(f.target.item(0), key + ".", keys);
    } else {
      keys->push_back(std::move(key));
    }
  }
}

errors::Error ParsingError(const errors::Error& cause) {
  return errors::Error::Wrap(std::string(kParsingError) + cause.text(), cause);
}

}  // namespace

std::vector<std::string> Keys() {
  Config c;
  std::vector<std::string> keys;
  AppendKeys(Describe(c), "", &keys);
  return keys;
}

errors::Result<Config> DecodeConfig(std::string_view text) {
  errors::Result<yaml::Document> doc = yaml::Parse(text);
  if (!doc.ok()) return ParsingError(doc.error());
  Config c;
  errors::Error err = yaml::Decode(doc->root(), Describe(c));
  if (!err.ok()) return ParsingError(err);
  return c;
}

errors::Result<Config> ReadConfig(const std::string& path) {
  sys::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errors::Error::FromErrno("open " + path, errno);
  errors::Result<std::string> text = yaml::ReadAll(file.get(), path);
  if (!text.ok()) return ParsingError(text.error());
  return DecodeConfig(*text);
}

Config LoadConfig() {
  errors::Result<Config> c = ReadConfig(kConfigPath);
  errors::Error err = c.ok() ? CheckAccess(Normalize(*c)) : c.error();
  if (!err.ok()) {
    logging::Fatalf("Cannot read config: %v", {utils::Err(err).String()});
  }
  return std::move(c).value();
}

}  // namespace config
