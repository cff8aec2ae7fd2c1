// The rules settings follow once read: the ranges values are brought into
// and the settings that must agree with each other.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace config {

Config Normalize(Config c) {
  auto seconds = [](int64_t& s) { s = std::clamp<int64_t>(s, 0, kMaxSeconds); };
  auto count = [](int64_t& n) { n = std::max<int64_t>(n, 0); };
  seconds(c.HTTPServer.ReadHeaderTimeout);
  seconds(c.HTTPServer.ReadTimeout);
  seconds(c.HTTPServer.WriteTimeout);
  seconds(c.HTTPServer.IdleTimeout);
  count(c.HTTPServer.MaxConnections);
  count(c.HTTPServer.MaxConnectionsPerClient);
  c.HTTPServer.Threads =
      std::clamp<int64_t>(c.HTTPServer.Threads, 0, kMaxLoopThreads);

  c.SMPP.Binds = std::clamp<int64_t>(c.SMPP.Binds, 1, kMaxBinds);
  count(c.SMPP.MaxRate);
  count(c.SMPP.Window);
  c.SMPP.MaxWait = std::clamp<int64_t>(c.SMPP.MaxWait, 0, kMaxWaitMillis);
  c.SMPP.ReceiptWindow = c.SMPP.ReceiptWindow <= 0
                             ? kDefaultReceiptWindow
                             : std::min(c.SMPP.ReceiptWindow, kMaxSeconds);

  if (SMSEnabled(c.SMS)) {
    if (c.SMS.Coding.empty()) c.SMS.Coding = "auto";
    if (c.SMS.Long.empty()) c.SMS.Long = "udh";
    if (c.SMS.MaxParts <= 0) c.SMS.MaxParts = kDefaultMaxParts;
    c.SMS.MaxParts = std::min(c.SMS.MaxParts, kMaxParts);
  }

  count(c.Limits.MaxSendsTotal);
  seconds(c.Limits.TotalWindow);
  for (APIKey& k : c.API.Keys) {
    for (char& ch : k.SHA256) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    count(k.MaxSends);
    seconds(k.SendWindow);
  }
  return c;
}

namespace {

bool AllOf(std::string_view s, int (*is)(int)) {
  return std::all_of(s.begin(), s.end(), [is](char ch) {
    return is(static_cast<unsigned char>(ch)) != 0;
  });
}

int NameChar(int ch) {
  return std::isalnum(ch) != 0 || ch == '_' || ch == '-' || ch == '.';
}

std::string Item(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

// The first index before i whose value equals values[i], if any.
template <typename Get>
std::optional<size_t> Earlier(size_t i, Get get) {
  for (size_t j = 0; j < i; ++j) {
    if (get(j) == get(i)) return j;
  }
  return std::nullopt;
}

errors::Error CheckPrefixes(std::string_view list,
                            const std::vector<std::string>& prefixes) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    std::string_view p = prefixes[i];
    if (p.size() < 2 || p.size() > 16 || p[0] != '+' ||
        !AllOf(p.substr(1), std::isdigit)) {
      return errors::Error::New(Item(list, i) +
                                " must be + and 1 to 15 digits");
    }
  }
  return {};
}

}  // namespace

errors::Error CheckAccess(const Config& c) {
  const Limits& l = c.Limits;
  if (!l.PhoneFormat.empty() && l.PhoneFormat != "e164") {
    return errors::Error::New("limits.phone_format must be e164 or absent");
  }
  const std::vector<APIKey>& keys = c.API.Keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    const APIKey& k = keys[i];
    if (k.Name.empty() || !AllOf(k.Name, NameChar)) {
      return errors::Error::New(Item("api.keys", i) +
                                ".name must be letters, digits, '_', '-' or "
                                "'.'");
    }
    if (auto j = Earlier(i, [&](size_t n) { return keys[n].Name; })) {
      return errors::Error::New(Item("api.keys", i) + ".name repeats " +
                                Item("api.keys", *j) + ".name");
    }
    if (k.SHA256.size() != 64 || !AllOf(k.SHA256, std::isxdigit)) {
      return errors::Error::New(Item("api.keys", i) +
                                ".sha256 must be 64 hex digits");
    }
    if (auto j = Earlier(i, [&](size_t n) { return keys[n].SHA256; })) {
      return errors::Error::New(Item("api.keys", i) + ".sha256 repeats " +
                                Item("api.keys", *j) + ".sha256");
    }
    if (k.MaxSends > 0 && k.SendWindow <= 0) {
      return errors::Error::New(Item("api.keys", i) + ".max_sends needs " +
                                Item("api.keys", i) + ".send_window");
    }
  }
  if (l.MaxSendsTotal > 0 && l.TotalWindow <= 0) {
    return errors::Error::New(
        "limits.max_sends_total needs limits.total_window");
  }
  if (l.PhoneFormat == "e164") {
    errors::Error err =
        CheckPrefixes("limits.allowed_prefixes", l.AllowedPrefixes);
    if (err.ok()) {
      err = CheckPrefixes("limits.denied_prefixes", l.DeniedPrefixes);
    }
    return err;
  }
  return {};
}

errors::Error CheckDatabase(const Database& db) {
  bool sentinel = !db.Sentinel.Master.empty() || !db.Sentinel.Addresses.empty();
  if (!db.Cluster.empty() && sentinel) {
    return errors::Error::New(
        "database.cluster and database.sentinel cannot both be set");
  }
  if (sentinel &&
      (db.Sentinel.Master.empty() || db.Sentinel.Addresses.empty())) {
    return errors::Error::New(
        "database.sentinel needs both master and addresses");
  }
  if (!db.Cluster.empty() && db.DB > 0) {
    return errors::Error::New(
        "database.cluster needs db 0: a cluster has only database 0");
  }
  return {};
}

bool SMSEnabled(const SMS& s) {
  return !s.Template.empty() || !s.Brand.empty() || !s.Templates.empty() ||
         !s.LocaleByPrefix.empty() || !s.AppHash.empty() || !s.Domain.empty() ||
         !s.Coding.empty() || !s.Long.empty() || s.MaxParts != 0;
}

errors::Error CheckSMS(const SMS& s) {
  if (s.Coding != "auto" && s.Coding != "gsm" && s.Coding != "latin1" &&
      s.Coding != "ucs2") {
    return errors::Error::New("sms.coding: must be auto, gsm, latin1 or ucs2");
  }
  if (s.Long != "udh" && s.Long != "payload") {
    return errors::Error::New("sms.long: must be udh or payload");
  }
  // The hash Android's SMS Retriever computes: 11 characters of base64.
  auto base64 = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
           (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
  };
  if (!s.AppHash.empty() &&
      (s.AppHash.size() != 11 ||
       !std::all_of(s.AppHash.begin(), s.AppHash.end(), base64))) {
    return errors::Error::New(
        "sms.app_hash: must be 11 characters of A-Z, a-z, 0-9, + and /");
  }
  for (const auto& [prefix, wanted] : s.LocaleByPrefix) {
    const std::string& locale = wanted;  // a binding no lambda may capture
    bool known = std::any_of(s.Templates.begin(), s.Templates.end(),
                             [&](const auto& t) { return t.first == locale; });
    if (!known) {
      return errors::Error::New("sms.locale_by_prefix." + prefix + ": locale " +
                                locale + " has no template in sms.templates");
    }
  }
  return {};
}

errors::Error CheckTLS(const TLS& tls, std::string_view section, bool client) {
  if (!tls.on()) return {};
  std::string prefix = std::string(section) + ".tls";
  auto refuse = [&](std::string_view key, const char* why) {
    return errors::Error::New(prefix + "." + std::string(key) + ": " + why);
  };
  if (client) {
    if (!tls.ClientCAFile.empty())
      return refuse("client_ca_file", "not a client setting");
    if (tls.CertFile.empty() != tls.KeyFile.empty()) {
      bool cert = !tls.CertFile.empty();
      return errors::Error::New(prefix + (cert ? ".cert_file" : ".key_file") +
                                " needs " + prefix +
                                (cert ? ".key_file" : ".cert_file"));
    }
    return {};
  }
  if (!tls.CAFile.empty()) return refuse("ca_file", "not a listener setting");
  if (!tls.ServerName.empty())
    return refuse("server_name", "not a listener setting");
  if (tls.CertFile.empty() || tls.KeyFile.empty())
    return errors::Error::New(prefix + " needs cert_file and key_file");
  return {};
}

}  // namespace config
