// SMPPClient: the SMS sender, as the OTP service sees it.
//
// Implementations must be safe to call from many threads at once.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_

#include <string>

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

  // The same; on success, also sets *message_id (unless null) to the id
  // the SMSC gave the message (empty when it gave none), the id its
  // delivery receipts name. A sender that learns no id sends as the
  // three-argument form does and leaves *message_id alone.
  virtual errors::Error SendSMS(const config::Config& cfg,
                                const std::string& destination,
                                const std::string& text,
                                std::string* message_id) {
    (void)message_id;
    return SendSMS(cfg, destination, text);
  }
};

}  // namespace smpp::interfaces

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_INTERFACES_SMPP_H_
