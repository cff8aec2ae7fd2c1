#include "internal/repository/receipts.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace repository {
namespace {

// KEYS[1] the record. ARGV[1] the number, ARGV[2] the send time in
// milliseconds, ARGV[3] the lifetime in seconds.
constexpr char kRecordScript[] = R"lua(
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'number', ARGV[1], 'sent', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 0
)lua";

// KEYS[1] the record, ARGV[1] the receipt's state. Replies "0" (no
// record), or "1 <sent> <number>" (settled now) or "2 <sent> <number>"
// (settled before); the number comes last, as it may hold spaces.
constexpr char kSettleScript[] = R"lua(
local r = redis.call('HMGET', KEYS[1], 'number', 'sent', 'state')
if not r[1] then return '0' end
if r[3] then return '2 ' .. r[2] .. ' ' .. r[1] end
redis.call('HSET', KEYS[1], 'state', ARGV[1])
return '1 ' .. r[2] .. ' ' .. r[1]
)lua";

}  // namespace

ReceiptRepository::ReceiptRepository(std::shared_ptr<redis::Client> client,
                                     std::chrono::seconds window)
    : client_(std::move(client)),
      window_(std::to_string(std::max<int64_t>(window.count(), 1))),
      record_script_(kRecordScript),
      settle_script_(kSettleScript) {}

errors::Error ReceiptRepository::Record(std::string_view message_id,
                                        std::string_view number,
                                        int64_t sent_ms) {
  const std::string key = ReceiptKey(message_id);
  const std::string sent = std::to_string(sent_ms);
  return record_script_.Run(*client_, {key}, {number, sent, window_}).error();
}

errors::Result<Settled> ReceiptRepository::Settle(std::string_view message_id,
                                                  std::string_view state) {
  const std::string key = ReceiptKey(message_id);
  errors::Result<std::string> reply =
      settle_script_.Run(*client_, {key}, {state});
  if (!reply.ok()) return reply.error();
  auto unexpected = [&] {
    return errors::Error::New("redis: unexpected script reply " + *reply);
  };
  Settled s;
  if (*reply == "0") return s;
  // "<1|2> <sent> <number>"
  size_t space = reply->find(' ', 2);
  if (reply->size() < 4 || (*reply)[1] != ' ' || space == std::string::npos) {
    return unexpected();
  }
  if ((*reply)[0] == '1') {
    s.outcome = Settled::Outcome::kSettled;
  } else if ((*reply)[0] == '2') {
    s.outcome = Settled::Outcome::kRepeated;
  } else {
    return unexpected();
  }
  const char* from = reply->data() + 2;
  const char* to = reply->data() + space;
  auto [ptr, ec] = std::from_chars(from, to, s.sent_ms);
  if (ec != std::errc() || ptr != to) return unexpected();
  s.number = reply->substr(space + 1);
  return s;
}

}  // namespace repository
