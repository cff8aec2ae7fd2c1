#include "internal/repository/larkspur-repository.h"

#include <utility>

namespace repository {

errors::Result<std::string> OTPRepository::GetOTP(
    const std::string& phoneNumber) {
  return Client->Get(phoneNumber);
}

errors::Result<std::chrono::system_clock::time_point>
OTPRepository::GetOTPTimestamp(const std::string&) {
  return errors::Error::New("no time of issue is stored");
}

errors::Error OTPRepository::SaveOTP(const std::string& phoneNumber,
                                     const std::string& otp) {
  errors::Error err = Client->Set(phoneNumber, otp, kOTPLifetime);
  if (!err.ok()) {
    logger.ErrorLogger->Error("Error setting up values into redis: %v", err);
  }
  return err;
}

std::shared_ptr<OTPRepository> NewOTPRepository(
    std::shared_ptr<redis::Client> client, logger::Loggers logger) {
  return std::make_shared<OTPRepository>(std::move(client), std::move(logger));
}

}  // namespace repository
