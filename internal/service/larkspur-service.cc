#include "internal/service/larkspur-service.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/service/receipts.h"

namespace service {
namespace {

// One 32-bit word from getrandom(2). The call cannot fail once the kernel's
// pool is initialised except by a signal, which is retried.
uint32_t RandomWord() {
  uint32_t word = 0;
  for (;;) {
    // With flags 0 the call blocks until the pool is ready. A result of any other length goes
    // round the loop again and overwrites the whole word, so a partly filled one is never
    // returned.
    ssize_t n = getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    // errno is meaningful only after a negative result. Any error but a signal ends the process,
    // so no code is ever made from the initial zero.
    if (n < 0 && errno != EINTR) {
      std::perror("getrandom");
      std::abort();
    }
  }
}

// Null is a normal case: a service fresh from NewOTPService has no counters, and the two "limited"
// ones stay null while no limit is on.
void Count(metrics::Counter* c) {
  if (c != nullptr) c->Inc();
}

}  // namespace

namespace {

metrics::Family<metrics::Counter>& SendsFamily(metrics::Registry& registry) {
  return registry.NewCounterFamily(
      "larkspur_otp_sends_total",
      "Code sends by outcome: sent, store_error (nothing stored), sms_error "
      "(stored but not texted).",
      {"result"});
}

metrics::Family<metrics::Counter>& ChecksFamily(metrics::Registry& registry) {
  return registry.NewCounterFamily(
      "larkspur_otp_checks_total",
      "Code checks by outcome: validated, mismatch, not_found (nothing "
      "stored, or expired), store_error.",
      {"result"});
}

}  // namespace

OTPCounters NewOTPCounters(metrics::Registry& registry, bool limits) {
  auto& sends = SendsFamily(registry);
  auto& checks = ChecksFamily(registry);
  OTPCounters c;
  c.sent = &sends.Child({"sent"});
  c.send_store_error = &sends.Child({"store_error"});
  c.send_sms_error = &sends.Child({"sms_error"});
  c.validated = &checks.Child({"validated"});
  c.mismatch = &checks.Child({"mismatch"});
  c.not_found = &checks.Child({"not_found"});
  c.check_store_error = &checks.Child({"store_error"});
  if (limits) {
    c.send_limited = &sends.Child({"limited"});
    c.check_limited = &checks.Child({"limited"});
  }
  return c;
}

void AddAccessCounters(metrics::Registry& registry, const config::Config& cfg,
                       OTPCounters* c) {
  const config::Limits& l = cfg.Limits;
  if (!l.PhoneFormat.empty()) {
    c->send_invalid_number = &SendsFamily(registry).Child({"invalid_number"});
    c->check_invalid_number = &ChecksFamily(registry).Child({"invalid_number"});
  }
  if (l.AllowedPrefixes.empty() && l.DeniedPrefixes.empty()) return;
  auto& refused = registry.NewCounterFamily(
      "larkspur_otp_destinations_refused_total",
      "Sends refused for their destination, by rule: the denied prefix that "
      "matched, or not_allowed when no allowed prefix did.",
      {"rule"});
  for (const std::string& prefix : l.DeniedPrefixes) {
    c->denied.push_back(&refused.Child({prefix}));
  }
  if (!l.AllowedPrefixes.empty())
    c->not_allowed = &refused.Child({"not_allowed"});
}

std::string GenerateOTP() {
  // Rejection keeps the draw uniform: raw words at or above the largest
  // multiple of one million would favour the low codes.
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX % 1000000 is 967295, so the limit is 4294000000: the accepted words cover each code
  // exactly 4294 times, and about one draw in 4440 is repeated.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  uint32_t raw;
  do {
    raw = RandomWord();
  } while (raw >= kLimit);
  char code[8];
  // The padding keeps leading zeros: a raw word of 4000000042 leaves 42 and becomes "000042". Six
  // digits and the terminator fit in the eight bytes.
  std::snprintf(code, sizeof code, "%06u", raw % kRange);
  return code;
}

OTPService NewOTPService(
    std::shared_ptr<repository::interfaces::OTPRepository> repository,
    logger::Loggers logger, const config::Config& cfg,
    std::shared_ptr<smpp::interfaces::SMPPClient> smppClient,
    metrics::Instruments instruments) {
  OTPCounters counters;
  if (instruments) {
    counters = NewOTPCounters(*instruments.registry(),
                              LimitsEnabled(cfg.Limits) || QuotasEnabled(cfg));
    AddAccessCounters(*instruments.registry(), cfg, &counters);
  }
  return OTPService{std::move(repository), std::move(logger), &cfg,
                    std::move(smppClient), counters};
}

OTPService OTPService::ForKey(const config::APIKey& k) const {
  OTPService s = *this;
  s.key = &k;
  return s;
}

namespace {

using repository::interfaces::CheckOutcome;
using repository::interfaces::CheckPolicy;
using repository::interfaces::SendPolicy;

// Whether the limits call for the guarded check, and with what policy.
bool GuardsChecks(const config::Limits& l, CheckPolicy* policy) {
  *policy = CheckPolicy{l.MaxAttempts, l.SingleUse};
  // The policy is filled in even when the answer is false; callers use it only on true.
  return l.MaxAttempts > 0 || l.SingleUse;
}

// Whether the limits call for the throttled send, and with what policy.
bool ThrottlesSends(const config::Limits& l, SendPolicy* policy) {
  *policy = SendPolicy{l.ResendAfter, l.MaxSends, l.SendWindow};
  // A quota needs its window: MaxSends 5 with SendWindow 0 and no resend wait leaves sends
  // unthrottled. When ResendAfter alone turns throttling on, the policy still carries the other
  // two values as they are.
  return l.ResendAfter > 0 || (l.MaxSends > 0 && l.SendWindow > 0);
}

// Compares without an early exit so that the time taken does not tell how
// many leading digits were right.
bool SameCode(const std::string& want, const std::string& code) {
  // A length difference is recorded first and can't be cleared, since the loop only ORs bits in.
  // Without it an empty code, or "123" against "123456", would run out of digits to compare and
  // count as equal.
  unsigned char diff = want.size() == code.size() ? 0 : 1;
  for (size_t i = 0; i < want.size() && i < code.size(); ++i) {
    diff |= static_cast<unsigned char>(want[i] ^ code[i]);
  }
  return diff == 0;
}

void Refuse(Refusal* refusal, int64_t retry_after,
            Refusal::Kind kind = Refusal::Kind::kLimit) {
  if (refusal != nullptr) *refusal = Refusal{true, retry_after, kind};
}

using repository::interfaces::QuotaGrant;
using repository::interfaces::QuotaPolicy;

// Whether sends made with key draw on a shared allowance, and with what
// policy.
bool DrawsQuota(const config::Config& cfg, const config::APIKey* key,
                QuotaPolicy* policy) {
  *policy = QuotaPolicy{};
  policy->total_max = cfg.Limits.MaxSendsTotal;
  policy->total_window = cfg.Limits.TotalWindow;
  if (key != nullptr) {
    policy->key = key->Name;
    policy->key_max = key->MaxSends;
    policy->key_window = key->SendWindow;
  }
  return (policy->total_max > 0 && policy->total_window > 0) ||
         (policy->key_max > 0 && policy->key_window > 0);
}

// The info line for an allowance used up, written once per window.
void LogQuotaReached(const logger::Loggers& logger, const QuotaPolicy& q,
                     const QuotaGrant& g) {
  std::string wait = std::to_string(g.retry_after);
  if (g.refused_by == QuotaGrant::Limit::kTotal) {
    logger.InfoLogger->Info(
        "Send ceiling reached: " + std::to_string(q.total_max) + " codes per " +
        std::to_string(q.total_window) + " s; no code sent for " + wait + " s");
  } else {
    logger.InfoLogger->Info("Key " + q.key +
                            " reached its quota: " + std::to_string(q.key_max) +
                            " codes per " + std::to_string(q.key_window) +
                            " s; no code sent with it for " + wait + " s");
  }
}

// phone in its one form into *number, or the refusal "invalid phone
// number", counted in c.
errors::Error InForm(const config::Limits& limits, const std::string& phone,
                     std::string* number, Refusal* refusal,
                     metrics::Counter* c) {
  std::optional<std::string> formatted = FormatNumber(limits, phone);
  if (!formatted) {
    Refuse(refusal, 0, Refusal::Kind::kInvalidNumber);
    Count(c);
    return errors::Error::New("invalid phone number");
  }
  *number = std::move(*formatted);
  return {};
}

// phone without the separators people write numbers with: spaces, dashes,
// dots and parentheses.
std::string WithoutSeparators(std::string_view phone) {
  std::string out;
  for (char ch : phone) {
    if (ch != ' ' && ch != '-' && ch != '.' && ch != '(' && ch != ')') {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// The policies are discarded; only the answers matter. Passing this result to NewOTPCounters makes
// the "limited" counters exist whenever a refusal can occur.
bool LimitsEnabled(const config::Limits& limits) {
  CheckPolicy check;
  SendPolicy send;
  return GuardsChecks(limits, &check) || ThrottlesSends(limits, &send);
}

std::string ChooseLocale(const config::SMS& sms, const std::string& phone,
                         const std::string& requested) {
  if (!requested.empty()) {
    for (const auto& [locale, text] : sms.Templates) {
      if (locale == requested) return locale;
    }
  }
  const std::string* best = nullptr;
  size_t longest = 0;
  for (const auto& [prefix, locale] : sms.LocaleByPrefix) {
    if (phone.compare(0, prefix.size(), prefix) == 0 &&
        (best == nullptr || prefix.size() > longest)) {
      best = &locale;
      longest = prefix.size();
    }
  }
  return best != nullptr ? *best : std::string();
}

bool QuotasEnabled(const config::Config& cfg) {
  QuotaPolicy policy;
  if (DrawsQuota(cfg, nullptr, &policy)) return true;
  for (const config::APIKey& k : cfg.API.Keys) {
    if (DrawsQuota(cfg, &k, &policy)) return true;
  }
  return false;
}

std::optional<std::string> FormatNumber(const config::Limits& limits,
                                        std::string_view phone) {
  if (limits.PhoneFormat.empty()) return std::string(phone);
  std::string number = WithoutSeparators(phone);
  if (number.size() < 9 || number.size() > 16 || number[0] != '+' ||
      number[1] == '0') {
    return std::nullopt;
  }
  for (size_t i = 1; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return std::nullopt;
  }
  return number;
}

int DestinationRule(const config::Limits& limits, std::string_view number) {
  // A deny list must not be walked around by spelling a number differently:
  // without one form per number, it is matched on the number with its
  // separators removed.
  std::string bare;
  if (limits.PhoneFormat.empty() && !limits.DeniedPrefixes.empty()) {
    bare = WithoutSeparators(number);
  }
  const std::string_view denied_form =
      limits.PhoneFormat.empty() ? std::string_view(bare) : number;
  for (size_t i = 0; i < limits.DeniedPrefixes.size(); ++i) {
    if (denied_form.starts_with(limits.DeniedPrefixes[i])) {
      return static_cast<int>(i);
    }
  }
  if (limits.AllowedPrefixes.empty()) return kAllowed;
  for (const std::string& prefix : limits.AllowedPrefixes) {
    if (number.starts_with(prefix)) return kAllowed;
  }
  return kNotAllowed;
}

errors::Error OTPService::SaveAndSendOTP(const std::string& phone,
                                         Refusal* refusal,
                                         const std::string& locale) const {
  std::string number;
  if (errors::Error err = InForm(cfg->Limits, phone, &number, refusal,
                                 counters.send_invalid_number);
      !err.ok()) {
    return err;
  }
  if (int rule = DestinationRule(cfg->Limits, number); rule != kAllowed) {
    Refuse(refusal, 0, Refusal::Kind::kDestination);
    Count(rule == kNotAllowed || counters.denied.empty()
              ? counters.not_allowed
              : counters.denied[static_cast<size_t>(rule)]);
    return errors::Error::New("Destination not allowed");
  }
  QuotaPolicy quota;
  QuotaGrant grant;
  const bool drawn = DrawsQuota(*cfg, key, &quota);
  if (drawn) {
    errors::Result<QuotaGrant> taken = repository->TakeQuota(quota);
    if (!taken.ok()) {
      logger.ErrorLogger->Error("Error saving OTP to repository: %v",
                                taken.error());
      Count(counters.send_store_error);
      return taken.error();
    }
    grant = std::move(taken).value();
    if (grant.refused_by != QuotaGrant::Limit::kNone) {
      if (grant.first) LogQuotaReached(logger, quota, grant);
      Refuse(refusal, grant.retry_after);
      Count(counters.send_limited);
      return errors::Error::New("Too many requests");
    }
  }
  // A send that goes no further gives back what it took of the shared
  // allowances, which count codes texted, not requests.
  auto give_back = [&] {
    if (drawn) repository->ReturnQuota(quota, grant);
  };
  std::string code = GenerateOTP();
  SendPolicy policy;
  errors::Error err;
  if (ThrottlesSends(cfg->Limits, &policy)) {
    errors::Result<int64_t> wait =
        repository->SaveOTPThrottled(number, code, policy);
    if (!wait.ok()) {
      err = wait.error();
    } else if (*wait > 0) {
      logger.InfoLogger->Info("Too many requests for " + number +
                              ": no code sent, retry after " +
                              std::to_string(*wait) + " s");
      give_back();
      Refuse(refusal, *wait);
      Count(counters.send_limited);
      return errors::Error::New("Too many requests");
    }
  } else {
    err = repository->SaveOTP(number, code);
  }
  if (!err.ok()) {
    logger.ErrorLogger->Error("Error saving OTP to repository: %v", err);
    give_back();
    Count(counters.send_store_error);
    return err;
  }
  std::vector<std::string> message_ids;
  if (err = smppClient->SendCode(*cfg, number, code,
                                 ChooseLocale(cfg->SMS, number, locale),
                                 receipts ? &message_ids : nullptr);
      !err.ok()) {
    logger.ErrorLogger->Error("Error sending OTP via SMS: %v", err);
    Count(counters.send_sms_error);
    return err;
  }
  // Each part is a message of its own to the SMSC, with a receipt of its
  // own; the tracker counts the code's message once, by its last part.
  if (receipts) receipts->Sent(number, message_ids);
  Count(counters.sent);
  return {};
}

errors::Error OTPService::ValidateOTP(const std::string& phone,
                                      const std::string& code,
                                      Refusal* refusal) const {
  std::string number;
  if (errors::Error err = InForm(cfg->Limits, phone, &number, refusal,
                                 counters.check_invalid_number);
      !err.ok()) {
    return err;
  }
  CheckPolicy policy;
  errors::Result<CheckOutcome> outcome = CheckOutcome::kNotFound;
  if (GuardsChecks(cfg->Limits, &policy)) {
    outcome = repository->CheckOTP(number, code, policy);
  } else if (errors::Result<std::string> stored = repository->GetOTP(number);
             stored.ok()) {
    outcome = SameCode(*stored, code) ? CheckOutcome::kMatch
                                      : CheckOutcome::kMismatch;
  } else if (stored.error().text() != "redis: nil") {
    outcome = stored.error();
  }
  if (!outcome.ok()) {
    logger.ErrorLogger->Error("Error retrieving OTP from repository: %v",
                              outcome.error());
    Count(counters.check_store_error);
    return outcome.error();
  }
  switch (*outcome) {
    case CheckOutcome::kMatch:
      Count(counters.validated);
      return {};
    case CheckOutcome::kMismatch:
      Count(counters.mismatch);
      return errors::Error::New("OTP does not match");
    case CheckOutcome::kNotFound:
      break;
    case CheckOutcome::kExhausted:
      logger.InfoLogger->Info("Too many attempts for " + number +
                              ": code deleted");
      Refuse(refusal, 0);
      Count(counters.check_limited);
      return errors::Error::New("Too many attempts");
  }
  Count(counters.not_found);
  return errors::Error::New("OTP not found or expired");
}

}  // namespace service
