// The two OTP endpoints: decode the JSON body, call the OTP service, and
// answer with the service's outcome.
//
// One OTPHandler is built at start-up and shared, read-only, by every
// request thread; the handlers keep no per-request state of their own and
// write no log lines (the service does).
#ifndef LARKSPUR_INTERNAL_DELIVERY_HANDLERS_LARKSPUR_HANDLERS_H_
#define LARKSPUR_INTERNAL_DELIVERY_HANDLERS_LARKSPUR_HANDLERS_H_

#include <memory>
#include <string>

#include "internal/service/larkspur-service.h"
#include "pkg/http/request.h"
#include "pkg/http/response.h"

namespace handlers {

// The body of POST /sendOTP.
struct SendOTPRequest {
  std::string PhoneNumber;  // phone_number
  // locale: read only with the sms section; without it, a member of that
  // name is skipped like any other unknown member.
  std::string Locale;
};

// The body of POST /validateOTP.
struct ValidateOTPRequest {
  std::string PhoneNumber;  // phone_number
  std::string OTP;          // otp
};

struct OTPHandler {
  service::OTPService Service;

  // POST /sendOTP: 400 "Invalid request payload" when the body does not
  // decode (with the sms section, also when locale is neither a string nor
  // null), 400 "Phone number is required" when phone_number is empty, 400
  // "invalid phone number" when it is not in limits.phone_format, 403
  // "Destination not allowed" when the prefixes refuse it, 429 "Too many
  // requests" with Retry-After when the limits refuse the send, 500 with
  // the service's error text, else 200 with an empty body.
  void GenerateAndSaveOTPHandler(http::ResponseWriter& w,
                                 http::Request& r) const;

  // POST /validateOTP: 400 "Invalid request payload" when the body does not
  // decode, 400 "invalid phone number" when phone_number is not in
  // limits.phone_format, 429 "Too many attempts" when the code's allowance
  // of wrong checks is used up, 400 with the service's error text, else 200
  // with the JSON string "OTP validated successfully".
  void ValidateOTPHandler(http::ResponseWriter& w, http::Request& r) const;
};

// A handler holding a copy of s.
std::shared_ptr<const OTPHandler> NewOTPHandler(service::OTPService s);

}  // namespace handlers

#endif  // LARKSPUR_INTERNAL_DELIVERY_HANDLERS_LARKSPUR_HANDLERS_H_
