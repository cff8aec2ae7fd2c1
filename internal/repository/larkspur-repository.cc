#include "internal/repository/larkspur-repository.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "pkg/redis/slot.h"

namespace repository {
namespace {

using interfaces::CheckOutcome;

// KEYS[1] the code, KEYS[2] its attempts record. ARGV[1] the submitted code,
// ARGV[2] the wrong checks allowed (0: any), ARGV[3] "1" under single use,
// ARGV[4] the code's lifetime in milliseconds, for a code that has none.
// Replies with the CheckOutcome: 0 match, 1 mismatch, 2 not found,
// 3 exhausted. Lua interns its strings, so comparing two of them compares
// references and takes the same time whatever the digits.
constexpr char kCheckScript[] = R"lua(
local code = redis.call('GET', KEYS[1])
if not code then return 2 end
local max = tonumber(ARGV[2])
if max > 0 then
  -- The count belongs to the code it was counted against: a code stored
  -- since then, by this instance or another, starts again from zero.
  local rec = redis.call('HMGET', KEYS[2], 'code', 'wrong')
  local wrong = 0
  if rec[1] == code then wrong = tonumber(rec[2]) end
  if wrong >= max then
    redis.call('DEL', KEYS[1], KEYS[2])
    return 3
  end
  if ARGV[1] ~= code then
    local ttl = redis.call('PTTL', KEYS[1])
    if ttl <= 0 then ttl = tonumber(ARGV[4]) end
    redis.call('HSET', KEYS[2], 'code', code, 'wrong', wrong + 1)
    redis.call('PEXPIRE', KEYS[2], ttl)
    return 1
  end
elseif ARGV[1] ~= code then
  return 1
end
if ARGV[3] == '1' then redis.call('DEL', KEYS[1], KEYS[2]) end
return 0
)lua";

// KEYS[1] the code, KEYS[2] its attempts record, KEYS[3] the sends record.
// ARGV[1] the new code, ARGV[2] its lifetime in seconds, ARGV[3]
// resend_after, ARGV[4] max_sends (0: any), ARGV[5] send_window, both in
// seconds. Replies 0 when the code is stored, else the whole seconds until
// a send would be allowed. Times come from the server's clock, which every
// instance shares.
constexpr char kSendScript[] = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local resend = tonumber(ARGV[3]) * 1000
local max = tonumber(ARGV[4])
local window = tonumber(ARGV[5]) * 1000
if max <= 0 or window <= 0 then
  max = 0
  window = 0
end
local keep = math.max(resend, window)
if keep <= 0 then
  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
  redis.call('DEL', KEYS[2])
  return 0
end
local sends = redis.call('LRANGE', KEYS[3], 0, math.max(max, 1) - 1)
local wait = 0
if resend > 0 and sends[1] then wait = tonumber(sends[1]) + resend - now end
if max > 0 and sends[max] then
  wait = math.max(wait, tonumber(sends[max]) + window - now)
end
if wait > 0 then
  -- A server clock that stepped back must not hold a number longer than
  -- the record lives.
  return math.ceil(math.min(wait, keep) / 1000)
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('DEL', KEYS[2])
redis.call('LPUSH', KEYS[3], string.format('%.0f', now))
redis.call('LTRIM', KEYS[3], 0, math.max(max, 1) - 1)
redis.call('PEXPIRE', KEYS[3], keep)
return 0
)lua";

std::string RecordKey(std::string_view name, std::string_view phone) {
  std::string key = "\xff";
  key += name;
  key += '{';
  key += redis::SlotTag(redis::KeySlot(phone));
  key += '}';
  key += phone;
  return key;
}

// A count or a number of seconds for a script: below 0 counts as 0, and
// above 10^9 (more than 31 years) as 10^9, so that milliseconds stay exact
// in Lua's numbers and are written by the script as plain digits.
std::string Count(int64_t n) {
  return std::to_string(std::clamp<int64_t>(n, 0, 1'000'000'000));
}

// The script's integer reply, when it is one from 0 to max.
errors::Result<int64_t> ScriptInteger(const errors::Result<std::string>& reply,
                                      int64_t max) {
  if (!reply.ok()) return reply.error();
  int64_t n = -1;
  const char* end = reply->data() + reply->size();
  auto [ptr, ec] = std::from_chars(reply->data(), end, n);
  if (ec != std::errc() || ptr != end || n < 0 || n > max) {
    return errors::Error::New("redis: unexpected script reply " + *reply);
  }
  return n;
}

}  // namespace

std::string AttemptsKey(std::string_view phoneNumber) {
  return RecordKey("attempts", phoneNumber);
}

std::string SendsKey(std::string_view phoneNumber) {
  return RecordKey("sends", phoneNumber);
}

std::string ReceiptKey(std::string_view messageID) {
  return RecordKey("receipt", messageID);
}

OTPRepository::OTPRepository(std::shared_ptr<redis::Client> client,
                             logger::Loggers loggers)
    : Client(std::move(client)),
      logger(std::move(loggers)),
      check_script_(kCheckScript),
      send_script_(kSendScript) {}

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

errors::Result<CheckOutcome> OTPRepository::CheckOTP(
    const std::string& phoneNumber, const std::string& otp,
    const interfaces::CheckPolicy& policy) {
  std::string attempts = AttemptsKey(phoneNumber);
  std::string max = Count(policy.max_attempts);
  std::string lifetime =
      std::to_string(std::chrono::milliseconds(kOTPLifetime).count());
  redis::Replicated r = check_script_.RunReplicated(
      *Client, {phoneNumber, attempts},
      {otp, max, policy.single_use ? "1" : "0", lifetime});
  errors::Result<int64_t> outcome =
      ScriptInteger(r.reply, static_cast<int64_t>(CheckOutcome::kExhausted));
  if (!outcome.ok()) return outcome.error();
  auto checked = static_cast<CheckOutcome>(*outcome);
  // A deleted code that the replicas may not have seen deleted could be
  // used again after a failover: the check fails as the store does.
  bool deleted = checked == CheckOutcome::kExhausted ||
                 (checked == CheckOutcome::kMatch && policy.single_use);
  if (deleted && !r.acked.ok()) return r.acked;
  return checked;
}

errors::Result<int64_t> OTPRepository::SaveOTPThrottled(
    const std::string& phoneNumber, const std::string& otp,
    const interfaces::SendPolicy& policy) {
  std::string attempts = AttemptsKey(phoneNumber);
  std::string sends = SendsKey(phoneNumber);
  std::string lifetime = std::to_string(kOTPLifetime.count());
  std::string resend = Count(policy.resend_after);
  std::string max = Count(policy.max_sends);
  std::string window = Count(policy.send_window);
  redis::Replicated r =
      send_script_.RunReplicated(*Client, {phoneNumber, attempts, sends},
                                 {otp, lifetime, resend, max, window});
  errors::Result<int64_t> wait = ScriptInteger(r.reply, INT64_MAX);
  // A refused send stored nothing, so only a stored code waits for the
  // replicas, as SaveOTP's does.
  if (wait.ok() && *wait == 0 && !r.acked.ok()) wait = r.acked;
  if (!wait.ok()) {
    logger.ErrorLogger->Error("Error setting up values into redis: %v",
                              wait.error());
  }
  return wait;
}

std::shared_ptr<OTPRepository> NewOTPRepository(
    std::shared_ptr<redis::Client> client, logger::Loggers logger) {
  return std::make_shared<OTPRepository>(std::move(client), std::move(logger));
}

}  // namespace repository
