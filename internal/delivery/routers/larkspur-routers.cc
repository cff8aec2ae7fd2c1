/*
 * Binds the two OTP endpoints to a router and returns it as one callable. Each route shares
 * ownership of the handler object and the callable owns the router, so everything lives until the
 * last copy of the callable is gone.
 */
#include "internal/delivery/routers/larkspur-routers.h"

#include <memory>
#include <utility>

#include "internal/delivery/handlers/larkspur-handlers.h"
#include "pkg/http/router.h"

namespace routers {

http::Handler SetupOTPRoutes(service::OTPService otpService) {
  auto router = std::make_shared<http::Router>();
  std::shared_ptr<const handlers::OTPHandler> h =
      handlers::NewOTPHandler(std::move(otpService));
  router->Handle("POST", "/sendOTP",
                 [h](http::ResponseWriter& w, http::Request& r) {
                   h->GenerateAndSaveOTPHandler(w, r);
                 });
  router->Handle("POST", "/validateOTP",
                 [h](http::ResponseWriter& w, http::Request& r) {
                   h->ValidateOTPHandler(w, r);
                 });
  // Held as const from here on, so the returned handler cannot add routes while serving.
  std::shared_ptr<const http::Router> built = std::move(router);
  return [built](http::ResponseWriter& w, http::Request& r) {
    built->ServeHTTP(w, r);
  };
}

}  // namespace routers
