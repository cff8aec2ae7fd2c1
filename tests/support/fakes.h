// In-memory stand-ins for the OTP service's store and sender, for unit
// tests of the service and the HTTP layer. Thread-safe.
#ifndef LARKSPUR_TESTS_SUPPORT_FAKES_H_
#define LARKSPUR_TESTS_SUPPORT_FAKES_H_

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
  std::vector<Message> sent_;  // guarded by mu_
  errors::Error fail_;         // guarded by mu_
};

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_FAKES_H_
