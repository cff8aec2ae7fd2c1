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

// KEYS[1] the total's record, KEYS[2] the key's. ARGV[1] "take" or "give",
// ARGV[2] the total's count (0: none) and ARGV[3] its window in seconds,
// ARGV[4] and ARGV[5] the key's; for "give", ARGV[6] and ARGV[7] the ids of
// the windows the code was counted in ("" for none). "take" replies
// "0 <total id> <key id>" when the code is counted (an id is "-" for an
// allowance that is not applied), else "<1 total|2 key> <seconds to wait>
// <1 when the first refusal of the window, else 0>"; "give" replies "0".
constexpr char kQuotaScript[] = R"lua(
local limits = {}
for i = 1, 2 do
  local max = tonumber(ARGV[2 * i])
  local window = tonumber(ARGV[2 * i + 1]) * 1000
  if max > 0 and window > 0 then
    limits[i] = {key = KEYS[i], max = max, window = window}
  end
end
if ARGV[1] == 'give' then
  for i = 1, 2 do
    local l = limits[i]
    if l and ARGV[5 + i] ~= '' and
        redis.call('HGET', l.key, 'id') == ARGV[5 + i] then
      if redis.call('HINCRBY', l.key, 'n', -1) < 0 then
        redis.call('HSET', l.key, 'n', 0)
      end
    end
  end
  return '0'
end
for i = 1, 2 do
  local l = limits[i]
  if l then
    local rec = redis.call('HMGET', l.key, 'n', 'id')
    if (tonumber(rec[1]) or 0) >= l.max then
      local wait = redis.call('PTTL', l.key)
      if wait <= 0 then wait = l.window end
      local first = 0
      if redis.call('HINCRBY', l.key, 'refused', 1) == 1 then first = 1 end
      return i .. ' ' .. math.ceil(wait / 1000) .. ' ' .. first
    end
    l.id = rec[2]
  end
end
-- Counted in both; a record that did not exist opens its window now.
local now
local ids = {'-', '-'}
for i = 1, 2 do
  local l = limits[i]
  if l then
    redis.call('HINCRBY', l.key, 'n', 1)
    if not l.id then
      if not now then
        local t = redis.call('TIME')
        now = string.format('%.0f', tonumber(t[1]) * 1000 +
                                    math.floor(tonumber(t[2]) / 1000))
      end
      l.id = now
      redis.call('HSET', l.key, 'id', now)
      redis.call('PEXPIRE', l.key, l.window)
    end
    ids[i] = l.id
  end
end
return '0 ' .. ids[1] .. ' ' .. ids[2]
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

// The quota script's "take" reply, parsed.
errors::Result<interfaces::QuotaGrant> ParseGrant(
    const errors::Result<std::string>& reply) {
  using Limit = interfaces::QuotaGrant::Limit;
  if (!reply.ok()) return reply.error();
  auto bad = [&] {
    return errors::Error::New("redis: unexpected script reply " + *reply);
  };
  std::string_view rest = *reply;
  auto word = [&rest] {
    size_t space = rest.find(' ');
    std::string_view w = rest.substr(0, space);
    rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
    return std::string(w);
  };
  std::string which = word(), second = word(), third = word();
  if (third.empty() || !rest.empty()) return bad();
  interfaces::QuotaGrant g;
  if (which == "0") {
    g.total_window_id = second == "-" ? "" : second;
    g.key_window_id = third == "-" ? "" : third;
    return g;
  }
  errors::Result<int64_t> wait = ScriptInteger(second, INT64_MAX);
  if (which != "1" && which != "2") return bad();
  if (!wait.ok() || (third != "0" && third != "1")) return bad();
  g.refused_by = which == "1" ? Limit::kTotal : Limit::kKey;
  g.retry_after = std::max<int64_t>(*wait, 1);
  g.first = third == "1";
  return g;
}

}  // namespace

std::string TotalQuotaKey() {
  return "\xff"
         "total{quota}";
}

std::string KeyQuotaKey(std::string_view keyName) {
  std::string key =
      "\xff"
      "key{quota}";
  key += keyName;
  return key;
}

std::string AttemptsKey(std::string_view phoneNumber) {
  return RecordKey("attempts", phoneNumber);
}

std::string SendsKey(std::string_view phoneNumber) {
  return RecordKey("sends", phoneNumber);
}

std::string ReceiptKey(std::string_view messageID) {
  return RecordKey("receipt", messageID);
}

std::string ReceiptPartsKey(std::string_view group) {
  return RecordKey("receiptparts", group);
}

OTPRepository::OTPRepository(std::shared_ptr<redis::Client> client,
                             logger::Loggers loggers)
    : Client(std::move(client)),
      logger(std::move(loggers)),
      check_script_(kCheckScript),
      send_script_(kSendScript),
      quota_script_(kQuotaScript) {}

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

errors::Result<interfaces::QuotaGrant> OTPRepository::TakeQuota(
    const interfaces::QuotaPolicy& policy) {
  redis::Replicated r = quota_script_.RunReplicated(
      *Client, {TotalQuotaKey(), KeyQuotaKey(policy.key)},
      {"take", Count(policy.total_max), Count(policy.total_window),
       Count(policy.key_max), Count(policy.key_window)});
  errors::Result<interfaces::QuotaGrant> grant = ParseGrant(r.reply);
  // A grant the replicas may not have seen counted could be counted again
  // after a failover: the send fails as the store does.
  if (grant.ok() && grant->refused_by == interfaces::QuotaGrant::Limit::kNone &&
      !r.acked.ok()) {
    return r.acked;
  }
  return grant;
}

errors::Error OTPRepository::ReturnQuota(const interfaces::QuotaPolicy& policy,
                                         const interfaces::QuotaGrant& grant) {
  redis::Replicated r = quota_script_.RunReplicated(
      *Client, {TotalQuotaKey(), KeyQuotaKey(policy.key)},
      {"give", Count(policy.total_max), Count(policy.total_window),
       Count(policy.key_max), Count(policy.key_window), grant.total_window_id,
       grant.key_window_id});
  if (!r.reply.ok()) return r.reply.error();
  return r.acked;
}

std::shared_ptr<OTPRepository> NewOTPRepository(
    std::shared_ptr<redis::Client> client, logger::Loggers logger) {
  return std::make_shared<OTPRepository>(std::move(client), std::move(logger));
}

}  // namespace repository
