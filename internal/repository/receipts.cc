#include "internal/repository/receipts.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace repository {
namespace {

// KEYS[1] the record, ARGV[1] the receipt's state (kept for reading the
// store by hand). Replies "0" (no record), or "1 <sent> <number>" (settled
// now) or "2 <sent> <number>" (settled before); the number comes last, as
// it may hold spaces. The record keeps its lifetime.
constexpr char kSettleScript[] = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return '0' end
if string.sub(v, 1, 1) == '=' then
  return '2 ' .. string.sub(v, string.find(v, ' ', 1, true) + 1)
end
redis.call('SET', KEYS[1], '=' .. ARGV[1] .. ' ' .. v, 'KEEPTTL')
return '1 ' .. v
)lua";

// The settle script's reply as a Settled.
errors::Result<Settled> Parse(const errors::Result<std::string>& reply) {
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

}  // namespace

ReceiptRepository::ReceiptRepository(std::shared_ptr<redis::Client> client,
                                     std::chrono::seconds window)
    : client_(std::move(client)),
      window_(std::to_string(std::max<int64_t>(window.count(), 1))),
      one_node_(client_->options().cluster.empty()),
      settle_script_(kSettleScript) {}

size_t ReceiptRepository::Record(const std::vector<Sent>& records) {
  std::vector<std::string> keys, values;
  keys.reserve(records.size());
  values.reserve(records.size());
  std::vector<redis::Command> cmds;
  cmds.reserve(records.size());
  for (const Sent& r : records) {
    keys.push_back(ReceiptKey(r.message_id));
    values.push_back(std::to_string(r.sent_ms) + " " + r.number);
    cmds.push_back({"set", keys.back(), values.back(), "ex", window_});
  }
  size_t failed = 0;
  auto count = [&failed](const std::vector<redis::Reply>& replies) {
    for (const redis::Reply& reply : replies) {
      if (reply.type != redis::ReplyType::kValue) ++failed;
    }
  };
  if (one_node_) {
    count(client_->Exchange(cmds));
  } else {
    for (const redis::Command& c : cmds) count(client_->Exchange({&c, 1}));
  }
  return failed;
}

std::vector<errors::Result<Settled>> ReceiptRepository::Settle(
    const std::vector<Receipt>& receipts) {
  std::vector<std::string> keys;
  keys.reserve(receipts.size());
  std::vector<redis::Command> cmds;
  cmds.reserve(receipts.size());
  for (const Receipt& r : receipts) {
    keys.push_back(ReceiptKey(r.message_id));
    cmds.push_back(
        {"evalsha", settle_script_.sha1(), "1", keys.back(), r.state});
  }
  std::vector<redis::Reply> replies;
  if (one_node_) {
    replies = client_->Exchange(cmds);
  } else {
    for (const redis::Command& c : cmds) {
      replies.push_back(std::move(client_->Exchange({&c, 1}).front()));
    }
  }
  std::vector<errors::Result<Settled>> out;
  out.reserve(receipts.size());
  for (size_t i = 0; i < receipts.size(); ++i) {
    errors::Result<std::string> reply = redis::Value(std::move(replies[i]));
    // A server that does not know the script yet (a restart): Run loads it.
    if (!reply.ok() && reply.error().text().starts_with("NOSCRIPT ")) {
      reply = settle_script_.Run(*client_, {keys[i]}, {receipts[i].state});
    }
    out.push_back(Parse(reply));
  }
  return out;
}

}  // namespace repository
