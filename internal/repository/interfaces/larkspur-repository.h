// OTPRepository: the store of issued codes, as the OTP service sees it.
//
// Implementations must be safe to call from many threads at once.
#ifndef LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_
#define LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_

#include <chrono>
#include <string>

#include "pkg/errors/errors.h"

namespace repository::interfaces {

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
};

}  // namespace repository::interfaces

#endif  // LARKSPUR_INTERNAL_REPOSITORY_INTERFACES_LARKSPUR_REPOSITORY_H_
