// OTPService: draws codes, has them stored and sent, and checks them.
//
// The service is a plain record built once at start-up; it holds no mutable
// state and takes no lock, so any number of request threads may call it at
// once. The store and the sender do their own synchronisation.
//
// The configuration's limits section guards both operations. With it absent
// or all zero, a send is "store, then text" and a check reads the stored
// code and compares it here. With a guess limit or single use, a check is
// the store's CheckOTP, which counts and compares in one atomic step; with
// a resend wait or a send quota, a send is the store's SaveOTPThrottled. A
// refused request is logged on the info logger (the number and the limit,
// never a code) and reported through a Refusal.
//
// Access rules (limits.phone_format, the prefixes, max_sends_total, and a
// key's max_sends) come before the per-number limits, in this order: the
// number is brought to its one form (or refused), its destination is
// checked against the prefixes, then the total and the key's allowance are
// counted (the store's TakeQuota), and only then the per-number limits
// apply to the number in its one form. A request refused at one step
// consumes nothing of the steps after it, and a send refused by the
// per-number limits gives back what it took of the shared allowances. A
// refused destination or number is counted, not logged (a stream of them
// must not fill the disk); a used-up allowance is logged once per window.
#ifndef LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
#define LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/infrastructure/interfaces/smpp.h"
#include "internal/repository/interfaces/larkspur-repository.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/metrics/metrics.h"

namespace service {
class ReceiptTracker;
}  // namespace service

namespace service {

// Where the service counts what became of each send and check. A null
// member counts nothing; the counters belong to the process's registry.
struct OTPCounters {
  metrics::Counter* sent = nullptr;              // stored and texted
  metrics::Counter* send_store_error = nullptr;  // the store failed
  metrics::Counter* send_sms_error = nullptr;    // stored, not texted
  metrics::Counter* validated = nullptr;
  metrics::Counter* mismatch = nullptr;
  metrics::Counter* not_found = nullptr;  // nothing stored, or expired
  metrics::Counter* check_store_error = nullptr;
  // Refused by the limits section: "Too many requests", "Too many attempts".
  metrics::Counter* send_limited = nullptr;
  metrics::Counter* check_limited = nullptr;
  // Refused by limits.phone_format: "invalid phone number".
  metrics::Counter* send_invalid_number = nullptr;
  metrics::Counter* check_invalid_number = nullptr;
  // Refused destinations: one per denied prefix, in the configuration's
  // order, and those that no allowed prefix matched.
  std::vector<metrics::Counter*> denied{};
  metrics::Counter* not_allowed = nullptr;
};

// Registers larkspur_otp_sends_total{result} and
// larkspur_otp_checks_total{result} and returns their children; the result
// "limited" of each only when `limits` guard anything (LimitsEnabled).
OTPCounters NewOTPCounters(metrics::Registry& registry, bool limits = false);

// Adds to c what the access rules of cfg call for: the result
// "invalid_number" of both families with limits.phone_format, and
// larkspur_otp_destinations_refused_total{rule} with prefixes (rule: each
// denied prefix as written, and "not_allowed").
void AddAccessCounters(metrics::Registry& registry, const config::Config& cfg,
                       OTPCounters* c);

// Set when the limits section refused a request; the error's text is then
// "Too many attempts" (a check) or "Too many requests" (a send) for kLimit,
// "invalid phone number" for kInvalidNumber, "Destination not allowed" for
// kDestination.
struct Refusal {
  enum class Kind { kLimit, kInvalidNumber, kDestination };
  bool refused = false;
  int64_t retry_after = 0;  // sends: whole seconds until one is allowed, >= 1
  Kind kind = Kind::kLimit;
};

struct OTPService {
  std::shared_ptr<repository::interfaces::OTPRepository> repository;
  logger::Loggers logger;  // InfoLogger for refusals, ErrorLogger for failures
  const config::Config* cfg = nullptr;
  std::shared_ptr<smpp::interfaces::SMPPClient> smppClient;
  OTPCounters counters;
  // The caller's key, when the API has keys: its allowance is counted.
  const config::APIKey* key = nullptr;
  // With smpp.receipts: told the message id of each code texted, so that
  // its delivery receipt can be matched. Null: no id is asked for.
  std::shared_ptr<ReceiptTracker> receipts{};

  // This service for requests made with key k (an element of cfg->API.Keys).
  OTPService ForKey(const config::APIKey& k) const;

  // Draws a code, stores it under phone, then texts it to phone (phone in
  // its one form under limits.phone_format, in the template that
  // ChooseLocale picks for it and locale). Fails with the store's or the
  // sender's error, unchanged, or with a refusal (and *refusal set, when
  // given): "invalid phone number", "Destination not allowed", or "Too
  // many requests" when the limits refuse a send now. A refused send
  // stores and texts nothing.
  errors::Error SaveAndSendOTP(const std::string& phone,
                               Refusal* refusal = nullptr,
                               const std::string& locale = "") const;

  // Success when code equals the stored code; else "OTP does not match",
  // "OTP not found or expired", the store's error, or a refusal (and
  // *refusal set, when given): "invalid phone number" under
  // limits.phone_format, checking nothing, or "Too many attempts" when the
  // code's allowance of wrong checks is used up: then the code is deleted
  // without being compared.
  errors::Error ValidateOTP(const std::string& phone, const std::string& code,
                            Refusal* refusal = nullptr) const;
};

// With instruments, the service counts each send and check
// (NewOTPCounters, with the "limited" results when LimitsEnabled(cfg.Limits)
// or QuotasEnabled(cfg), and AddAccessCounters); without, it counts nothing.
OTPService NewOTPService(
    std::shared_ptr<repository::interfaces::OTPRepository> repository,
    logger::Loggers logger, const config::Config& cfg,
    std::shared_ptr<smpp::interfaces::SMPPClient> smppClient,
    metrics::Instruments instruments = {});

// The locale whose template texts a code to phone: the requested locale
// when sms.templates has it; else the locale of the longest prefix of phone
// in sms.locale_by_prefix; else "" (sms.template). Without the sms section
// always "".
std::string ChooseLocale(const config::SMS& sms, const std::string& phone,
                         const std::string& requested);

// A fresh code: six decimal digits, uniform over 000000..999999, drawn from
// the operating system's cryptographic source.
std::string GenerateOTP();

// Whether limits guard anything: a guess limit, single use, a resend wait or
// a send quota with its window.
bool LimitsEnabled(const config::Limits& limits);

// Whether sends draw on a shared allowance: max_sends_total with its
// window, or a key's max_sends with its window.
bool QuotasEnabled(const config::Config& cfg);

// phone in the form of limits.phone_format: unchanged when it is absent;
// with "e164", spaces, dashes, dots and parentheses removed, and then "+"
// and 8 to 15 digits, the first not 0, or nullopt.
std::optional<std::string> FormatNumber(const config::Limits& limits,
                                        std::string_view phone);

// Which prefix rule refuses the number: the index of the first denied
// prefix it starts with, kNotAllowed when allowed prefixes are set and
// none starts it, or kAllowed.
inline constexpr int kAllowed = -1;
inline constexpr int kNotAllowed = -2;
int DestinationRule(const config::Limits& limits, std::string_view number);

}  // namespace service

#endif  // LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
