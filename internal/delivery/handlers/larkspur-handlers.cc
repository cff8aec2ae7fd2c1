#include "internal/delivery/handlers/larkspur-handlers.h"

#include <string>
#include <utility>

#include "pkg/http/status.h"
#include "pkg/json/json.h"
#include "pkg/lib/utils/utils.h"

namespace handlers {
namespace {

constexpr char kInvalidPayload[] = "Invalid request payload";

// The request body as the JSON decoder reads it: straight from the
// connection's buffer, and no further than the end of the first value.
class BodySource : public json::Source {
 public:
  explicit BodySource(http::Body& body) : body_(body) {}
  errors::Result<std::string_view> Peek() override { return body_.Peek(); }
  void Consume(size_t n) override { body_.Consume(n); }

 private:
  http::Body& body_;
};

// Fills the strings that fields points to. The list's array lives only until the caller's full
// expression ends, so the span made from it must not be kept. r.body must not be null.
errors::Error DecodeBody(http::Request& r,
                         std::initializer_list<json::Field> fields) {
  BodySource src(*r.body);
  return json::Decode(src, std::span(fields.begin(), fields.size()));
}

// The service's text with the refusal's status: 400 for a number not in
// its form, 403 for a destination, else 429 with, for a refused send, the
// wait.
void RespondRefused(http::ResponseWriter& w, const errors::Error& err,
                    const service::Refusal& refusal) {
  using Kind = service::Refusal::Kind;
  switch (refusal.kind) {
    case Kind::kInvalidNumber:
      utils::RespondWithErrorJSON(w, http::kStatusBadRequest, err.text());
      return;
    case Kind::kDestination:
      utils::RespondWithErrorJSON(w, http::kStatusForbidden, err.text());
      return;
    case Kind::kLimit:
      break;
  }
  if (refusal.retry_after > 0) {
    w.header().Set("Retry-After", std::to_string(refusal.retry_after));
  }
  utils::RespondWithErrorJSON(w, http::kStatusTooManyRequests, err.text());
}

}  // namespace

void OTPHandler::GenerateAndSaveOTPHandler(http::ResponseWriter& w,
                                           http::Request& r) const {
  SendOTPRequest req;
  errors::Error decoded =
      config::SMSEnabled(Service.cfg->SMS)
          ? DecodeBody(r, {{"phone_number", &req.PhoneNumber},
                           {"locale", &req.Locale}})
          : DecodeBody(r, {{"phone_number", &req.PhoneNumber}});
  if (!decoded.ok()) {
    utils::RespondWithErrorJSON(w, http::kStatusBadRequest, kInvalidPayload);
    return;
  }
  if (req.PhoneNumber.empty()) {
    utils::RespondWithErrorJSON(w, http::kStatusBadRequest,
                                "Phone number is required");
    return;
  }
  service::Refusal refusal;
  if (errors::Error err =
          Service.SaveAndSendOTP(req.PhoneNumber, &refusal, req.Locale);
      !err.ok()) {
    if (refusal.refused) {
      RespondRefused(w, err, refusal);
    } else {
      utils::RespondWithErrorJSON(w, http::kStatusInternalServerError,
                                  err.text());
    }
    return;
  }
  w.WriteHeader(http::kStatusOK);
}

void OTPHandler::ValidateOTPHandler(http::ResponseWriter& w,
                                    http::Request& r) const {
  ValidateOTPRequest req;
  // Empty fields are not turned away here but go to the service as they are.
  if (!DecodeBody(r, {{"phone_number", &req.PhoneNumber}, {"otp", &req.OTP}})
           .ok()) {
    utils::RespondWithErrorJSON(w, http::kStatusBadRequest, kInvalidPayload);
    return;
  }
  service::Refusal refusal;
  if (errors::Error err =
          Service.ValidateOTP(req.PhoneNumber, req.OTP, &refusal);
      !err.ok()) {
    if (refusal.refused) {
      RespondRefused(w, err, refusal);
    } else {
      utils::RespondWithErrorJSON(w, http::kStatusBadRequest, err.text());
    }
    return;
  }
  utils::RespondWithJSON(w, http::kStatusOK, "OTP validated successfully");
}

// Through the pointer to const, callers can use only the const handler methods.
std::shared_ptr<const OTPHandler> NewOTPHandler(service::OTPService s) {
  return std::make_shared<const OTPHandler>(OTPHandler{std::move(s)});
}

}  // namespace handlers
