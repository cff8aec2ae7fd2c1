// OTPRepository: the OTP store in Redis, one command per operation.
//
// Each code is a Redis string under the phone number exactly as given (no
// prefix, no normalisation), with a lifetime of 300 seconds from its latest
// write. The repository borrows the process's one Redis client from the
// store handle and keeps no state of its own, so any number of request
// threads may call it at once.
//
// The guarded operations (CheckOTP, SaveOTPThrottled) are each one server-
// side script, so that counting and deciding happen in one atomic step for
// every instance that shares the server, in one round trip. They keep two
// records beside a number's code, each under a key of its own (AttemptsKey,
// SendsKey) and each with a lifetime:
//   attempts  a hash: the code the count belongs to, and the wrong checks
//             counted against it; it lives as long as the code
//   sends     a list of the server's clock (milliseconds) at the latest
//             sends, newest first, no more than max_sends of them; it lives
//             for the longer of resend_after and send_window
// A script touches only the keys it is handed, and a record key always
// falls in the same cluster slot as its number's code key.
//
// The shared allowances (TakeQuota, ReturnQuota) are a third script over
// two records that belong to no number, both in one cluster slot of their
// own (TotalQuotaKey, KeyQuotaKey), each a hash that lives for its window:
//   id       the server's clock (milliseconds) when the window opened
//   n        codes counted in the window
//   refused  sends refused in the window (the first one is logged)
#ifndef LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_
#define LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/repository/interfaces/larkspur-repository.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"
#include "pkg/redis/client.h"
#include "pkg/redis/script.h"

namespace repository {

// How long a stored code lives.
inline constexpr std::chrono::seconds kOTPLifetime{300};

// The keys of a number's records. Each starts with the byte 0xFF, which
// never occurs in a phone number (the request decoder turns bytes that are
// not UTF-8 into U+FFFD, and UTF-8 never uses 0xFF), so no number's code key
// can be a record key. Then comes the record's name, a hash tag that puts
// the key in the slot of the number's code key (the number may hold braces
// of its own, so the tag is computed, not copied), and the number itself:
//   0xFF "attempts" "{" <2 bytes> "}" <number>
std::string AttemptsKey(std::string_view phoneNumber);
std::string SendsKey(std::string_view phoneNumber);
// The records of the shared allowances, under the same first byte, with
// the fixed hash tag "{quota}" that puts them all in one slot:
//   0xFF "total{quota}"           0xFF "key{quota}" <key name>
std::string TotalQuotaKey();
std::string KeyQuotaKey(std::string_view keyName);
// The key of a sent message's delivery record (receipts.h), made the same
// way from the message's canonical id in place of a number.
std::string ReceiptKey(std::string_view messageID);
// The key of the group of a message's parts, from its group's name.
std::string ReceiptPartsKey(std::string_view group);

class OTPRepository : public interfaces::OTPRepository {
 public:
  OTPRepository(std::shared_ptr<redis::Client> client, logger::Loggers loggers);

  // "get" phoneNumber. Fails with "redis: nil" when no code is stored (or
  // it has expired), or with the client's error; logs nothing.
  errors::Result<std::string> GetOTP(const std::string& phoneNumber) override;

  // Nothing stores a time of issue, so this sends no command and fails
  // with "no time of issue is stored".
  errors::Result<std::chrono::system_clock::time_point> GetOTPTimestamp(
      const std::string& phoneNumber) override;

  // "set" phoneNumber otp "ex" "300" (and "wait", see redis::Client::Set):
  // replaces any earlier code and restarts the lifetime. On failure writes
  // "Error setting up values into redis: <error>" on the ErrorLogger and
  // returns the error unchanged.
  errors::Error SaveOTP(const std::string& phoneNumber,
                        const std::string& otp) override;

  // The check script with phoneNumber and AttemptsKey(phoneNumber) as its
  // keys, followed by the client's "wait" when it has wait_replicas (see
  // redis::Client::DoReplicated). Fails with the client's error (a script
  // error comes back as the server's error reply), with "redis: unexpected
  // script reply <reply>", or, when the script deleted the code (kExhausted,
  // or kMatch under single_use), with the wait's failure: the code is gone
  // from the primary but perhaps not from its replicas. Logs nothing.
  errors::Result<interfaces::CheckOutcome> CheckOTP(
      const std::string& phoneNumber, const std::string& otp,
      const interfaces::CheckPolicy& policy) override;

  // The send script with phoneNumber, AttemptsKey and SendsKey as its keys;
  // the code gets the lifetime of SaveOTP and the attempts record is
  // dropped. With wait_replicas, "wait" follows as for CheckOTP; a stored
  // code (0) that too few replicas acknowledged fails with the text of
  // SaveOTP's (the code stays stored), a refusal ignores the wait. Fails
  // like CheckOTP, after the line "Error setting up values into redis:
  // <error>" on the ErrorLogger, as SaveOTP does.
  errors::Result<int64_t> SaveOTPThrottled(
      const std::string& phoneNumber, const std::string& otp,
      const interfaces::SendPolicy& policy) override;

  // The quota script with TotalQuotaKey and KeyQuotaKey(policy.key) as its
  // keys, followed by "wait" with wait_replicas; a grant that too few
  // replicas acknowledged fails with the wait's failure (the code stays
  // counted), a refusal ignores the wait. Fails with the client's error or
  // "redis: unexpected script reply <reply>"; logs nothing.
  errors::Result<interfaces::QuotaGrant> TakeQuota(
      const interfaces::QuotaPolicy& policy) override;

  // The same script, giving one code back to each window of the grant
  // that is still open; with wait_replicas, "wait" follows and its failure
  // is returned. Logs nothing.
  errors::Error ReturnQuota(const interfaces::QuotaPolicy& policy,
                            const interfaces::QuotaGrant& grant) override;

  const std::shared_ptr<redis::Client> Client;
  const logger::Loggers logger;  // only ErrorLogger is used

 private:
  const redis::Script check_script_;
  const redis::Script send_script_;
  const redis::Script quota_script_;
};

std::shared_ptr<OTPRepository> NewOTPRepository(
    std::shared_ptr<redis::Client> client, logger::Loggers logger);

}  // namespace repository

#endif  // LARKSPUR_INTERNAL_REPOSITORY_LARKSPUR_REPOSITORY_H_
