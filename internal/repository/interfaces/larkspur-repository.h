// OTPRepository: the store of issued codes, as the OTP service sees it.
//
// Implementations must be safe to call from many threads at once.
#ifndef LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_
#define LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace repository::interfaces {

// How a guarded check treats the stored code (see CheckOTP).
struct CheckPolicy {
  int64_t max_attempts = 0;  // wrong checks allowed per code; 0 or less: any
  bool single_use = false;   // a check that matches deletes the code
};

// What a guarded check found.
enum class CheckOutcome {
  kMatch,      // the code matched (and was deleted under single_use)
  kMismatch,   // the code differs; one more wrong check is counted
  kNotFound,   // no code is stored for the number
  kExhausted,  // the allowance was used up: nothing compared, code deleted
};

// How sends to one number are throttled (see SaveOTPThrottled).
struct SendPolicy {
  int64_t resend_after = 0;  // seconds between two sends; 0 or less: none
  int64_t max_sends = 0;     // sends per window; 0 or less: any number
  int64_t send_window = 0;   // seconds; 0 or less: max_sends is not applied
};

// The allowances shared by every number that a send draws on before the
// per-number limits (see TakeQuota). A count of 0 or less, or a window of
// 0 or less, leaves that allowance unlimited.
struct QuotaPolicy {
  int64_t total_max = 0;     // codes over all keys and numbers per window
  int64_t total_window = 0;  // seconds
  std::string key;           // the caller's key name; empty: no key quota
  int64_t key_max = 0;       // codes this key may send per window
  int64_t key_window = 0;    // seconds
};

// What TakeQuota decided.
struct QuotaGrant {
  enum class Limit { kNone, kTotal, kKey };
  Limit refused_by = Limit::kNone;  // kNone: granted
  int64_t retry_after = 0;  // refused: whole seconds until the window ends
  bool first = false;  // refused: the first refusal by that limit in its window
  // Granted: the windows the grant was counted in, for ReturnQuota.
  std::string total_window_id, key_window_id;
};

class OTPRepository {
 public:
  virtual ~OTPRepository() = default;

  // The code stored for phoneNumber. A missing or expired key fails with
  // exactly "redis: nil".
  virtual errors::Result<std::string> GetOTP(
      const std::string& phoneNumber) = 0;

  // When the code for phoneNumber was issued.
  virtual errors::Result<std::chrono::system_clock::time_point> GetOTPTimestamp(
      const std::string& phoneNumber) = 0;

  // Stores otp under phoneNumber, replacing any earlier code and lifetime.
  virtual errors::Error SaveOTP(const std::string& phoneNumber,
                                const std::string& otp) = 0;

  // Compares otp with the code stored for phoneNumber in one atomic step
  // that also applies policy: once max_attempts wrong checks have been
  // counted against a code, the next check compares nothing, deletes the
  // code and reports kExhausted, however many checks race. A new code
  // starts with a fresh allowance. Fails only with the store's error.
  virtual errors::Result<CheckOutcome> CheckOTP(const std::string& phoneNumber,
                                                const std::string& otp,
                                                const CheckPolicy& policy) = 0;

  // Stores otp as SaveOTP does, with a fresh allowance of wrong checks,
  // unless policy forbids a send to phoneNumber now; both in one atomic
  // step. Returns 0 when stored, else the whole seconds (at least 1) until
  // a send would be allowed, having stored nothing. Fails only with the
  // store's error.
  virtual errors::Result<int64_t> SaveOTPThrottled(
      const std::string& phoneNumber, const std::string& otp,
      const SendPolicy& policy) = 0;

  // Counts one code against the total and the key's allowance of policy in
  // one atomic step, unless either is used up for its current window: then
  // nothing is counted and the grant names the limit (the total first).
  // Each window opens with the first code counted in it and lasts its
  // number of seconds. Fails only with the store's error.
  virtual errors::Result<QuotaGrant> TakeQuota(const QuotaPolicy& policy) = 0;

  // Gives back a code that TakeQuota granted and that was then not sent,
  // to the windows it was counted in if they are still open. Fails only
  // with the store's error.
  virtual errors::Error ReturnQuota(const QuotaPolicy& policy,
                                    const QuotaGrant& grant) = 0;
};

}  // namespace repository::interfaces

#endif  // LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_
