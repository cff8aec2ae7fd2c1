// In-memory stand-ins for the OTP service's store and sender, for unit
// tests of the service and the HTTP layer. Thread-safe.
#ifndef LARKSPUR_TESTS_SUPPORT_FAKES_H_
#define LARKSPUR_TESTS_SUPPORT_FAKES_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infrastructure/interfaces/smpp.h"
#include "internal/repository/interfaces/larkspur-repository.h"

namespace testsupport {

class MemoryRepository : public repository::interfaces::OTPRepository {
 public:
  errors::Result<std::string> GetOTP(const std::string& phone) override {
    std::lock_guard lock(mu_);
    if (!fail_get_.ok()) return fail_get_;
    auto it = codes_.find(phone);
    if (it == codes_.end()) return errors::Error::New("redis: nil");
    return it->second;
  }
  errors::Result<std::chrono::system_clock::time_point> GetOTPTimestamp(
      const std::string&) override {
    return errors::Error::New("no time of issue is stored");
  }
  errors::Error SaveOTP(const std::string& phone,
                        const std::string& otp) override {
    std::lock_guard lock(mu_);
    if (!fail_save_.ok()) return fail_save_;
    codes_[phone] = otp;
    return {};
  }
  // The guarded operations keep the same records as the Redis scripts,
  // with a clock that moves only through Advance.
  errors::Result<repository::interfaces::CheckOutcome> CheckOTP(
      const std::string& phone, const std::string& otp,
      const repository::interfaces::CheckPolicy& policy) override {
    using repository::interfaces::CheckOutcome;
    std::lock_guard lock(mu_);
    if (!fail_get_.ok()) return fail_get_;
    auto it = codes_.find(phone);
    if (it == codes_.end()) return CheckOutcome::kNotFound;
    auto& [counted_code, wrong] = wrong_[phone];
    if (counted_code != it->second) counted_code = it->second, wrong = 0;
    if (policy.max_attempts > 0 && wrong >= policy.max_attempts) {
      codes_.erase(it);
      wrong_.erase(phone);
      return CheckOutcome::kExhausted;
    }
    if (otp != it->second) {
      ++wrong;
      return CheckOutcome::kMismatch;
    }
    if (policy.single_use) codes_.erase(it), wrong_.erase(phone);
    return CheckOutcome::kMatch;
  }
  errors::Result<int64_t> SaveOTPThrottled(
      const std::string& phone, const std::string& otp,
      const repository::interfaces::SendPolicy& policy) override {
    std::lock_guard lock(mu_);
    if (!fail_save_.ok()) return fail_save_;
    std::vector<int64_t>& sends = sends_[phone];  // newest first
    int64_t wait = 0;
    if (policy.resend_after > 0 && !sends.empty()) {
      wait = sends[0] + policy.resend_after - now_;
    }
    if (policy.max_sends > 0 && policy.send_window > 0 &&
        sends.size() >= static_cast<size_t>(policy.max_sends)) {
      wait = std::max(wait, sends[static_cast<size_t>(policy.max_sends) - 1] +
                                policy.send_window - now_);
    }
    if (wait > 0) return wait;
    codes_[phone] = otp;
    wrong_.erase(phone);
    sends.insert(sends.begin(), now_);
    return int64_t{0};
  }

  // The shared allowances as the quota script keeps them: fixed windows that
  // open with their first code.
  errors::Result<repository::interfaces::QuotaGrant> TakeQuota(
      const repository::interfaces::QuotaPolicy& p) override {
    using Limit = repository::interfaces::QuotaGrant::Limit;
    std::lock_guard lock(mu_);
    if (!fail_save_.ok()) return fail_save_;
    Window* windows[2] = {Open("", p.total_max, p.total_window),
                          Open(p.key, p.key_max, p.key_window)};
    const int64_t max[2] = {p.total_max, p.key_max};
    repository::interfaces::QuotaGrant g;
    for (int i = 0; i < 2; ++i) {
      if (windows[i] == nullptr || windows[i]->n < max[i]) continue;
      g.refused_by = i == 0 ? Limit::kTotal : Limit::kKey;
      g.retry_after = windows[i]->end - now_;
      g.first = ++windows[i]->refused == 1;
      return g;
    }
    std::string* ids[2] = {&g.total_window_id, &g.key_window_id};
    for (int i = 0; i < 2; ++i) {
      if (windows[i] == nullptr) continue;
      ++windows[i]->n;
      *ids[i] = std::to_string(windows[i]->id);
    }
    return g;
  }
  errors::Error ReturnQuota(
      const repository::interfaces::QuotaPolicy& p,
      const repository::interfaces::QuotaGrant& g) override {
    std::lock_guard lock(mu_);
    Window* windows[2] = {Open("", p.total_max, p.total_window),
                          Open(p.key, p.key_max, p.key_window)};
    const std::string* ids[2] = {&g.total_window_id, &g.key_window_id};
    for (int i = 0; i < 2; ++i) {
      if (windows[i] != nullptr && *ids[i] == std::to_string(windows[i]->id) &&
          windows[i]->n > 0) {
        --windows[i]->n;
      }
    }
    return {};
  }

  // Moves the clock of SaveOTPThrottled and TakeQuota on.
  void Advance(int64_t seconds) {
    std::lock_guard l(mu_);
    now_ += seconds;
  }

  // Makes every later GetOTP / SaveOTP fail with err (success restores).
  void FailGet(errors::Error err) {
    std::lock_guard l(mu_);
    fail_get_ = std::move(err);
  }
  void FailSave(errors::Error err) {
    std::lock_guard l(mu_);
    fail_save_ = std::move(err);
  }
  std::map<std::string, std::string> Codes() {
    std::lock_guard l(mu_);
    return codes_;
  }
  void Put(const std::string& phone, const std::string& code) {
    std::lock_guard l(mu_);
    codes_[phone] = code;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> codes_;  // guarded by mu_
  errors::Error fail_get_, fail_save_;        // guarded by mu_
  // Per number: the code the wrong checks were counted against, and their
  // count; the send times in seconds, newest first. Guarded by mu_.
  std::map<std::string, std::pair<std::string, int64_t>> wrong_;
  std::map<std::string, std::vector<int64_t>> sends_;
  int64_t now_ = 1000;  // guarded by mu_
  // The quota windows by key name ("" the total's). Guarded by mu_.
  struct Window {
    int64_t id = 0, end = 0, n = 0, refused = 0;
  };
  std::map<std::string, Window> windows_;
  // The open window of an applied allowance (a fresh one once the last has
  // ended), or null when the allowance is not applied.
  Window* Open(const std::string& key, int64_t max, int64_t window) {
    if (max <= 0 || window <= 0) return nullptr;
    Window& w = windows_[key];
    if (now_ >= w.end) w = Window{now_, now_ + window, 0, 0};
    return &w;
  }
};

class MemorySender : public smpp::interfaces::SMPPClient {
 public:
  struct Message {
    std::string source, destination, text;
  };
  errors::Error SendSMS(const config::Config& cfg,
                        const std::string& destination,
                        const std::string& text) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    sent_.push_back({cfg.SMPP.Src_Phone_Number, destination, text});
    return {};
  }
  // Keeps the locale asked for, then sends the bare code.
  errors::Error SendCode(const config::Config& cfg,
                         const std::string& destination,
                         const std::string& code,
                         const std::string& locale) override {
    {
      std::lock_guard lock(mu_);
      locales_.push_back(locale);
    }
    return SendSMS(cfg, destination, code);
  }
  // The locale of each SendCode, in order.
  std::vector<std::string> Locales() {
    std::lock_guard l(mu_);
    return locales_;
  }
  void Fail(errors::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  std::vector<Message> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> sent_;         // guarded by mu_
  std::vector<std::string> locales_;  // guarded by mu_
  errors::Error fail_;                // guarded by mu_
};

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_FAKES_H_
