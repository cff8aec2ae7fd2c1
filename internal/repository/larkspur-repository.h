// OTPRepository: the OTP store in Redis, one command per operation.
//
// Each code is a Redis string under the phone number exactly as given (no
// prefix, no normalisation), with a lifetime of 300 seconds from its latest
// write. The repository borrows the process's one Redis client from the
// store handle and keeps no state of its own, so any number of request
// threads may call it at once.
#ifndef LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_
#define LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_

#include <chrono>
#include <memory>
#include <string>

#include "internal/repository/interfaces/larkspur-repository.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/redis/client.h"

namespace repository {

// How long a stored code lives.
inline constexpr std::chrono::seconds kOTPLifetime{300};

class OTPRepository : public interfaces::OTPRepository {
 public:
  OTPRepository(std::shared_ptr<redis::Client> client, logger::Loggers loggers)
      : Client(std::move(client)), logger(std::move(loggers)) {}

  // "get" phoneNumber. Fails with "redis: nil" when no code is stored (or
  // it has expired), or with the client's error; logs nothing.
  errors::Result<std::string> GetOTP(const std::string& phoneNumber) override;

  // Nothing stores a time of issue, so this sends no command and fails
  // with "no time of issue is stored".
  errors::Result<std::chrono::system_clock::time_point> GetOTPTimestamp(
      const std::string& phoneNumber) override;

  // "set" phoneNumber otp "ex" "300": replaces any earlier code and
  // restarts the lifetime. On failure writes "Error setting up values into
  // redis: <error>" on the ErrorLogger and returns the error unchanged.
  errors::Error SaveOTP(const std::string& phoneNumber,
                        const std::string& otp) override;

  const std::shared_ptr<redis::Client> Client;
  const logger::Loggers logger;  // only ErrorLogger is used
};

std::shared_ptr<OTPRepository> NewOTPRepository(
    std::shared_ptr<redis::Client> client, logger::Loggers logger);

}  // namespace repository

#endif  // LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_
