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
#ifndef LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
#define LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>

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
};

// Registers larkspur_otp_sends_total{result} and
// larkspur_otp_checks_total{result} and returns their children; the result
// "limited" of each only when `limits` guard anything (LimitsEnabled).
OTPCounters NewOTPCounters(metrics::Registry& registry, bool limits = false);

// Set when the limits section refused a request; the error's text is then
// "Too many attempts" (a check) or "Too many requests" (a send).
struct Refusal {
  bool refused = false;
  int64_t retry_after = 0;  // sends: whole seconds until one is allowed, >= 1
};

struct OTPService {
  std::shared_ptr<repository::interfaces::OTPRepository> repository;
  logger::Loggers logger;  // InfoLogger for refusals, ErrorLogger for failures
  const config::Config* cfg = nullptr;
  std::shared_ptr<smpp::interfaces::SMPPClient> smppClient;
  OTPCounters counters;
  // With smpp.receipts: told the message id of each code texted, so that
  // its delivery receipt can be matched. Null: no id is asked for.
  std::shared_ptr<ReceiptTracker> receipts{};

  // Draws a code, stores it under phone, then texts it to phone. Fails with
  // the store's or the sender's error, unchanged, or with "Too many
  // requests" (and *refusal set, when given) when the limits refuse a send
  // now: then nothing is stored or sent.
  errors::Error SaveAndSendOTP(const std::string& phone,
                               Refusal* refusal = nullptr) const;

  // Success when code equals the stored code; else "OTP does not match",
  // "OTP not found or expired", the store's error, or "Too many attempts"
  // (and *refusal set, when given) when the code's allowance of wrong checks
  // is used up: then the code is deleted without being compared.
  errors::Error ValidateOTP(const std::string& phone, const std::string& code,
                            Refusal* refusal = nullptr) const;
};

// With instruments, the service counts each send and check
// (NewOTPCounters, with the "limited" results when LimitsEnabled(cfg.Limits));
// without, it counts nothing.
OTPService NewOTPService(
    std::shared_ptr<repository::interfaces::OTPRepository> repository,
    logger::Loggers logger, const config::Config& cfg,
    std::shared_ptr<smpp::interfaces::SMPPClient> smppClient,
    metrics::Instruments instruments = {});

// A fresh code: six decimal digits, uniform over 000000..999999, drawn from
// the operating system's cryptographic source.
std::string GenerateOTP();

// Whether limits guard anything: a guess limit, single use, a resend wait or
// a send quota with its window.
bool LimitsEnabled(const config::Limits& limits);

}  // namespace service

#endif  // LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
