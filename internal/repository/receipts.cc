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

// KEYS[1] the group, ARGV[1] the part's canonical id, ARGV[2] its state,
// ARGV[3] the message's number of parts, ARGV[4] the window in seconds.
// Replies "0" (the part was in), "1" (in now, the group still open) or
// "2 <state> <state> ..." (in now, and the last).
constexpr char kPartsScript[] = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then return '0' end
local n = redis.call('HLEN', KEYS[1])
if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[4]) end
if n ~= tonumber(ARGV[3]) then return '1' end
return '2 ' .. table.concat(redis.call('HVALS', KEYS[1]), ' ')
)lua";

// The digits at the front of text as a number, moving text past them.
bool TakeNumber(std::string_view* text, int64_t* n) {
  auto [ptr, ec] =
      std::from_chars(text->data(), text->data() + text->size(), *n);
  if (ec != std::errc() || ptr == text->data()) return false;
  text->remove_prefix(static_cast<size_t>(ptr - text->data()));
  return true;
}

// A record's value, "<sent> <number>" or
// "<sent>:<parts>:<length>:<group> <number>", into s.
bool ParseRecord(std::string_view v, Settled* s) {
  if (!TakeNumber(&v, &s->sent_ms) || v.empty()) return false;
  if (v[0] == ':') {
    int64_t length = 0;
    v.remove_prefix(1);
    if (!TakeNumber(&v, &s->parts) || s->parts < 2 || !v.starts_with(':')) {
      return false;
    }
    v.remove_prefix(1);
    if (!TakeNumber(&v, &length) || length < 1 || !v.starts_with(':') ||
        v.size() < static_cast<size_t>(length) + 1) {
      return false;
    }
    s->group = std::string(v.substr(1, static_cast<size_t>(length)));
    v.remove_prefix(static_cast<size_t>(length) + 1);
  }
  if (!v.starts_with(' ')) return false;
  s->number = std::string(v.substr(1));
  return true;
}

// A script's reply; from a server that does not know the script yet (a
// restart), the reply of run, which loads it.
template <typename Run>
errors::Result<std::string> ScriptReply(redis::Reply reply, Run run) {
  errors::Result<std::string> value = redis::Value(std::move(reply));
  if (!value.ok() && value.error().text().starts_with("NOSCRIPT ")) {
    return run();
  }
  return value;
}

// The settle script's reply as a Settled.
errors::Result<Settled> Parse(const errors::Result<std::string>& reply) {
  if (!reply.ok()) return reply.error();
  Settled s;
  if (*reply == "0") return s;
  // "<1|2> <record>"
  const std::string_view r = *reply;
  if (r.starts_with("1 ")) {
    s.outcome = Settled::Outcome::kSettled;
  } else if (r.starts_with("2 ")) {
    s.outcome = Settled::Outcome::kRepeated;
  }
  if (s.outcome == Settled::Outcome::kNotFound ||
      !ParseRecord(r.substr(2), &s)) {
    return errors::Error::New("redis: unexpected script reply " + *reply);
  }
  return s;
}

// The parts script's reply as a GroupSettled.
errors::Result<GroupSettled> ParseGroup(
    const errors::Result<std::string>& reply) {
  if (!reply.ok()) return reply.error();
  GroupSettled g;
  if (*reply == "0") {
    g.outcome = GroupSettled::Outcome::kRepeated;
  } else if (*reply == "1") {
    g.outcome = GroupSettled::Outcome::kOpen;
  } else if (reply->starts_with("2 ")) {
    g.outcome = GroupSettled::Outcome::kComplete;
    std::string_view rest = std::string_view(*reply).substr(2);
    while (!rest.empty()) {
      const size_t space = std::min(rest.find(' '), rest.size());
      g.states.emplace_back(rest.substr(0, space));
      rest.remove_prefix(std::min(space + 1, rest.size()));
    }
  } else {
    return errors::Error::New("redis: unexpected script reply " + *reply);
  }
  return g;
}

}  // namespace

ReceiptRepository::ReceiptRepository(std::shared_ptr<redis::Client> client,
                                     std::chrono::seconds window)
    : client_(std::move(client)),
      window_(std::to_string(std::max<int64_t>(window.count(), 1))),
      one_node_(client_->options().cluster.empty()),
      settle_script_(kSettleScript),
      parts_script_(kPartsScript) {}

std::vector<redis::Reply> ReceiptRepository::ExchangeEach(
    const std::vector<redis::Command>& cmds) const {
  if (one_node_) return client_->Exchange(cmds);
  std::vector<redis::Reply> replies;
  replies.reserve(cmds.size());
  for (const redis::Command& c : cmds) {
    replies.push_back(std::move(client_->Exchange({&c, 1}).front()));
  }
  return replies;
}

std::vector<errors::Result<Settled>> ReceiptRepository::Settle(
    const std::vector<Receipt>& receipts) {
  return RecordAndSettle({}, receipts).settled;
}

ReceiptRepository::Written ReceiptRepository::RecordAndSettle(
    const std::vector<Sent>& records, const std::vector<Receipt>& receipts) {
  // Reserved in full: the commands point into these strings.
  std::vector<std::string> keys, values;
  keys.reserve(2 * records.size() + receipts.size());
  values.reserve(records.size());
  std::vector<redis::Command> cmds;
  cmds.reserve(2 * records.size() + receipts.size());
  // Which commands write a record (and not a group's "del").
  std::vector<bool> is_record;
  is_record.reserve(2 * records.size());
  for (const Sent& r : records) {
    std::string value = std::to_string(r.sent_ms);
    if (r.parts > 1) {
      value += ":" + std::to_string(r.parts) + ":" +
               std::to_string(r.group.size()) + ":" + r.group;
      if (r.message_id == r.group) {
        keys.push_back(ReceiptPartsKey(r.group));
        cmds.push_back({"del", keys.back()});
        is_record.push_back(false);
      }
    }
    keys.push_back(ReceiptKey(r.message_id));
    values.push_back(value + " " + r.number);
    cmds.push_back({"set", keys.back(), values.back(), "ex", window_});
    is_record.push_back(true);
  }
  // The receipts' commands and keys follow the records'.
  const size_t first = cmds.size(), first_key = keys.size();
  for (const Receipt& r : receipts) {
    keys.push_back(ReceiptKey(r.message_id));
    cmds.push_back(
        {"evalsha", settle_script_.sha1(), "1", keys.back(), r.state});
  }
  std::vector<redis::Reply> replies = ExchangeEach(cmds);
  Written out;
  for (size_t i = 0; i < first; ++i) {
    if (is_record[i] && replies[i].type != redis::ReplyType::kValue) {
      ++out.failed;
    }
  }
  out.settled.reserve(receipts.size());
  for (size_t i = 0; i < receipts.size(); ++i) {
    const std::string& key = keys[first_key + i];
    out.settled.push_back(Parse(ScriptReply(std::move(replies[first + i]), [&] {
      return settle_script_.Run(*client_, {key}, {receipts[i].state});
    })));
  }
  return out;
}

std::vector<errors::Result<GroupSettled>> ReceiptRepository::SettleParts(
    const std::vector<Part>& parts) {
  std::vector<std::string> keys, counts;
  keys.reserve(parts.size());
  counts.reserve(parts.size());
  std::vector<redis::Command> cmds;
  cmds.reserve(parts.size());
  for (const Part& p : parts) {
    keys.push_back(ReceiptPartsKey(p.group));
    counts.push_back(std::to_string(p.parts));
    cmds.push_back({"evalsha", parts_script_.sha1(), "1", keys.back(),
                    p.message_id, p.state, counts.back(), window_});
  }
  std::vector<redis::Reply> replies = ExchangeEach(cmds);
  std::vector<errors::Result<GroupSettled>> out;
  out.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    out.push_back(ParseGroup(ScriptReply(std::move(replies[i]), [&] {
      return parts_script_.Run(
          *client_, {keys[i]},
          {parts[i].message_id, parts[i].state, counts[i], window_});
    })));
  }
  return out;
}

}  // namespace repository
