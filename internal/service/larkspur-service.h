// OTPService: draws codes, has them stored and sent, and checks them.
//
// The service is a plain record built once at start-up; it holds no mutable
// state and takes no lock, so any number of request threads may call it at
// once. The store and the sender do their own synchronisation.
#ifndef LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
#define LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/infrastructure/interfaces/smpp.h"
#include "internal/repository/interfaces/larkspur-repository.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/metrics/metrics.h"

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
};

// Registers larkspur_otp_sends_total{result} and
// larkspur_otp_checks_total{result} and returns their children.
OTPCounters NewOTPCounters(metrics::Registry& registry);

struct OTPService {
  std::shared_ptr<repository::interfaces::OTPRepository> repository;
  logger::Loggers logger;  // only ErrorLogger is used
  const config::Config* cfg = nullptr;
  std::shared_ptr<smpp::interfaces::SMPPClient> smppClient;
  OTPCounters counters;

  // Draws a code, stores it under phone, then texts it to phone. Fails with
  // the store's or the sender's error, unchanged.
  errors::Error SaveAndSendOTP(const std::string& phone) const;

  // Success when code equals the stored code; else "OTP does not match",
  // "OTP not found or expired", or the store's error.
  errors::Error ValidateOTP(const std::string& phone,
                            const std::string& code) const;
};

OTPService NewOTPService(
    std::shared_ptr<repository::interfaces::OTPRepository> repository,
    logger::Loggers logger, const config::Config& cfg,
    std::shared_ptr<smpp::interfaces::SMPPClient> smppClient);

// A fresh code: six decimal digits, uniform over 000000..999999, drawn from
// the operating system's cryptographic source.
std::string GenerateOTP();

}  // namespace service

#endif  // LARKSPUR_INTERNAL_SERVICE_LARKSPUR_SERVICE_H_
