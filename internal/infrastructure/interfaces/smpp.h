// SMPPClient: the SMS sender, as the OTP service sees it.
//
// Implementations must be safe to call from many threads at once.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "pkg/errors/errors.h"

namespace smpp::interfaces {

class SMPPClient {
 public:
  virtual ~SMPPClient() = default;

  // Submits one short message with `text` to `destination`, from
  // cfg.SMPP.Src_Phone_Number, and waits for the SMSC's answer.
  virtual errors::Error SendSMS(const config::Config& cfg,
                                const std::string& destination,
                                const std::string& text) = 0;

  // Texts a one-time code to destination. With the sms section, the text
  // is its template for `locale` (the default template when locale has
  // none) with the code in it, in as many parts as it takes; without it,
  // the bare code, exactly as SendSMS(cfg, destination, code). This default
  // is the bare code for a sender that knows no templates.
  virtual errors::Error SendCode(const config::Config& cfg,
                                 const std::string& destination,
                                 const std::string& code,
                                 const std::string& locale) {
    (void)locale;
    return SendSMS(cfg, destination, code);
  }
  // The same; on success, also sets *message_ids (unless null) to the ids
  // the SMSC gave the message's submit_sm, one a part, in order (the ids its
  // delivery receipts name). A sender that learns no ids sends as the
  // four-argument form does and leaves *message_ids alone.
  virtual errors::Error SendCode(const config::Config& cfg,
                                 const std::string& destination,
                                 const std::string& code,
                                 const std::string& locale,
                                 std::vector<std::string>* message_ids) {
    (void)message_ids;
    return SendCode(cfg, destination, code, locale);
  }
};

}  // namespace smpp::interfaces

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_
