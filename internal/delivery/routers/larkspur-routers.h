// The router of the OTP API: POST /sendOTP and POST /validateOTP.
#ifndef LARKSPUR_INTERNAL_DELIVERY_ROUTERS_LARKSPUR_ROUTERS_H_
#define LARKSPUR_INTERNAL_DELIVERY_ROUTERS_LARKSPUR_ROUTERS_H_

#include "internal/service/larkspur-service.h"
#include "pkg/http/response.h"

namespace routers {

// Builds the router over one OTPHandler holding otpService, with its two
// routes registered in this order: POST /sendOTP to
// GenerateAndSaveOTPHandler, POST /validateOTP to ValidateOTPHandler. The
// result is the server's handler; it is only read once built.
http::Handler SetupOTPRoutes(service::OTPService otpService);

}  // namespace routers

#endif  // LARKSPUR_INTERNAL_DELIVERY_ROUTERS_LARKSPUR_ROUTERS_H_
