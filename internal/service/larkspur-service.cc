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
    ssize_t n = getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    if (n < 0 && errno != EINTR) {
      std::perror("getrandom");
      std::abort();
    }
  }
}

void Count(metrics::Counter* c) {
  if (c != nullptr) c->Inc();
}

}  // namespace

OTPCounters NewOTPCounters(metrics::Registry& registry, bool limits) {
  auto& sends = registry.NewCounterFamily(
      "larkspur_otp_sends_total",
      "Code sends by outcome: sent, store_error (nothing stored), sms_error "
      "(stored but not texted).",
      {"result"});
  auto& checks = registry.NewCounterFamily(
      "larkspur_otp_checks_total",
      "Code checks by outcome: validated, mismatch, not_found (nothing "
      "stored, or expired), store_error.",
      {"result"});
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

std::string GenerateOTP() {
  // Rejection keeps the draw uniform: raw words at or above the largest
  // multiple of one million would favour the low codes.
  constexpr uint32_t kRange = 1000000;
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  uint32_t raw;
  do {
    raw = RandomWord();
  } while (raw >= kLimit);
  char code[8];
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
    counters =
        NewOTPCounters(*instruments.registry(), LimitsEnabled(cfg.Limits));
  }
  return OTPService{std::move(repository), std::move(logger), &cfg,
                    std::move(smppClient), counters};
}

namespace {

using repository::interfaces::CheckOutcome;
using repository::interfaces::CheckPolicy;
using repository::interfaces::SendPolicy;

// Whether the limits call for the guarded check, and with what policy.
bool GuardsChecks(const config::Limits& l, CheckPolicy* policy) {
  *policy = CheckPolicy{l.MaxAttempts, l.SingleUse};
  return l.MaxAttempts > 0 || l.SingleUse;
}

// Whether the limits call for the throttled send, and with what policy.
bool ThrottlesSends(const config::Limits& l, SendPolicy* policy) {
  *policy = SendPolicy{l.ResendAfter, l.MaxSends, l.SendWindow};
  return l.ResendAfter > 0 || (l.MaxSends > 0 && l.SendWindow > 0);
}

// Compares without an early exit so that the time taken does not tell how
// many leading digits were right.
bool SameCode(const std::string& want, const std::string& code) {
  unsigned char diff = want.size() == code.size() ? 0 : 1;
  for (size_t i = 0; i < want.size() && i < code.size(); ++i) {
    diff |= static_cast<unsigned char>(want[i] ^ code[i]);
  }
  return diff == 0;
}

void Refuse(Refusal* refusal, int64_t retry_after) {
  if (refusal != nullptr) *refusal = Refusal{true, retry_after};
}

}  // namespace

bool LimitsEnabled(const config::Limits& limits) {
  CheckPolicy check;
  SendPolicy send;
  return GuardsChecks(limits, &check) || ThrottlesSends(limits, &send);
}

errors::Error OTPService::SaveAndSendOTP(const std::string& phone,
                                         Refusal* refusal) const {
  std::string code = GenerateOTP();
  SendPolicy policy;
  errors::Error err;
  if (ThrottlesSends(cfg->Limits, &policy)) {
    errors::Result<int64_t> wait =
        repository->SaveOTPThrottled(phone, code, policy);
    if (!wait.ok()) {
      err = wait.error();
    } else if (*wait > 0) {
      logger.InfoLogger->Info("Too many requests for " + phone +
                              ": no code sent, retry after " +
                              std::to_string(*wait) + " s");
      Refuse(refusal, *wait);
      Count(counters.send_limited);
      return errors::Error::New("Too many requests");
    }
  } else {
    err = repository->SaveOTP(phone, code);
  }
  if (!err.ok()) {
    logger.ErrorLogger->Error("Error saving OTP to repository: %v", err);
    Count(counters.send_store_error);
    return err;
  }
  std::string message_id;
  err =
      smppClient->SendSMS(*cfg, phone, code, receipts ? &message_id : nullptr);
  if (!err.ok()) {
    logger.ErrorLogger->Error("Error sending OTP via SMS: %v", err);
    Count(counters.send_sms_error);
    return err;
  }
  if (receipts) receipts->Sent(phone, message_id);
  Count(counters.sent);
  return {};
}

errors::Error OTPService::ValidateOTP(const std::string& phone,
                                      const std::string& code,
                                      Refusal* refusal) const {
  CheckPolicy policy;
  errors::Result<CheckOutcome> outcome = CheckOutcome::kNotFound;
  if (GuardsChecks(cfg->Limits, &policy)) {
    outcome = repository->CheckOTP(phone, code, policy);
  } else if (errors::Result<std::string> stored = repository->GetOTP(phone);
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
      logger.InfoLogger->Info("Too many attempts for " + phone +
                              ": code deleted");
      Refuse(refusal, 0);
      Count(counters.check_limited);
      return errors::Error::New("Too many attempts");
  }
  Count(counters.not_found);
  return errors::Error::New("OTP not found or expired");
}

}  // namespace service
