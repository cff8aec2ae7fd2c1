// The rules settings follow once read: the ranges values are brought into
// and the settings that must agree with each other.
#include <algorithm>
#include <utility>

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

  c.SMPP.Binds = std::clamp<int64_t>(c.SMPP.Binds, 1, kMaxBinds);
  count(c.SMPP.MaxRate);
  count(c.SMPP.Window);
  c.SMPP.MaxWait = std::clamp<int64_t>(c.SMPP.MaxWait, 0, kMaxWaitMillis);

  if (SMSEnabled(c.SMS)) {
    if (c.SMS.Coding.empty()) c.SMS.Coding = "auto";
    if (c.SMS.Long.empty()) c.SMS.Long = "udh";
    if (c.SMS.MaxParts <= 0) c.SMS.MaxParts = kDefaultMaxParts;
    c.SMS.MaxParts = std::min(c.SMS.MaxParts, kMaxParts);
  }
  return c;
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
  for (const auto& [prefix, locale] : s.LocaleByPrefix) {
    bool known = std::any_of(s.Templates.begin(), s.Templates.end(),
                             [&](const auto& t) { return t.first == locale; });
    if (!known) {
      return errors::Error::New("sms.locale_by_prefix." + prefix + ": locale " +
                                locale + " has no template in sms.templates");
    }
  }
  return {};
}

}  // namespace config
