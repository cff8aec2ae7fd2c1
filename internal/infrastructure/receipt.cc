#include "internal/infrastructure/receipt.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace smpp {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// The value of `key:` in the receipt text: the first occurrence of the key
// at the start of the text or after a space, its value running from past
// the colon to the next space (empty when one follows at once). nullopt
// when absent.
std::optional<std::string> TextField(std::string_view text,
                                     std::string_view lower,
                                     std::string_view key) {
  const std::string needle = std::string(key) + ":";
  for (size_t at = lower.find(needle); at != std::string_view::npos;
       at = lower.find(needle, at + 1)) {
    if (at != 0 && !IsSpace(lower[at - 1])) continue;
    const size_t from = at + needle.size();
    size_t to = from;
    while (to < text.size() && !IsSpace(text[to])) ++to;
    return std::string(text.substr(from, to - from));
  }
  return std::nullopt;
}

// The final state a stat: word names (any case); nullopt for ENROUTE and
// words it does not know.
std::optional<ReceiptState> StateFromText(std::string_view word) {
  const std::string w = LowerCase(word);
  struct Name {
    std::string_view word;
    ReceiptState state;
  };
  static constexpr Name kNames[] = {
      {"delivrd", ReceiptState::kDelivered},
      {"delivered", ReceiptState::kDelivered},
      {"expired", ReceiptState::kExpired},
      {"deleted", ReceiptState::kDeleted},
      {"undeliv", ReceiptState::kUndeliverable},
      {"undeliverable", ReceiptState::kUndeliverable},
      {"acceptd", ReceiptState::kAccepted},
      {"accepted", ReceiptState::kAccepted},
      {"unknown", ReceiptState::kUnknown},
      {"rejectd", ReceiptState::kRejected},
      {"rejected", ReceiptState::kRejected},
  };
  for (const Name& n : kNames) {
    if (w == n.word) return n.state;
  }
  return std::nullopt;
}

// message_state values 2..8 are the final states, in the enum's order.
std::optional<ReceiptState> StateFromTLV(uint8_t v) {
  if (v < 2 || v > 8) return std::nullopt;
  return kReceiptStates[v - 2];
}

const TLV* FindTLV(const PDU& p, uint16_t tag) {
  for (const TLV& t : p.tlvs()) {
    if (t.tag == tag) return &t;
  }
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view ReceiptStateName(ReceiptState state) {
  switch (state) {
    case ReceiptState::kDelivered:
      return "delivered";
    case ReceiptState::kExpired:
      return "expired";
    case ReceiptState::kDeleted:
      return "deleted";
    case ReceiptState::kUndeliverable:
      return "undeliverable";
    case ReceiptState::kAccepted:
      return "accepted";
    case ReceiptState::kUnknown:
      return "unknown";
    case ReceiptState::kRejected:
      return "rejected";
  }
  return "unknown";
}

bool IsReceipt(const PDU& p) {
  return p.command_id() == kDeliverSM &&
         (p.Octet(Field::kEsmClass).value_or(0) & kEsmClassReceipt) != 0;
}

errors::Result<Receipt> ReadReceipt(const PDU& p) {
  const std::string text = p.String(Field::kShortMessage).value_or("");
  const std::string lower = LowerCase(text);
  Receipt r;
  if (const TLV* t = FindTLV(p, kTagReceiptedMessageID)) {
    r.message_id = std::string(Trim(t->value));
  } else {
    r.message_id = TextField(text, lower, "id").value_or("");
  }
  if (CanonicalMessageID(r.message_id).empty()) {
    return errors::Error::New("receipt without a message id");
  }
  std::optional<ReceiptState> state;
  if (const TLV* t = FindTLV(p, kTagMessageState); t && t->value.size() == 1) {
    state = StateFromTLV(static_cast<uint8_t>(t->value[0]));
    if (!state) {
      return errors::Error::New(
          "receipt state not final: " +
          std::to_string(static_cast<uint8_t>(t->value[0])));
    }
  } else {
    std::optional<std::string> stat = TextField(text, lower, "stat");
    if (!stat || stat->empty()) {
      return errors::Error::New("receipt without a state");
    }
    state = StateFromText(*stat);
    if (!state) return errors::Error::New("receipt state not final: " + *stat);
  }
  r.state = *state;
  return r;
}

std::string CanonicalMessageID(std::string_view id) {
  id = Trim(id);
  // Leading zeros, and any spaces they leave in front, until neither is
  // left; a last zero stays.
  while (id.size() > 1 && id[0] == '0') id = Trim(id.substr(1));
  return LowerCase(id);
}

std::vector<std::string> ReceiptIDCandidates(std::string_view id) {
  std::vector<std::string> out;
  std::string canonical = CanonicalMessageID(id);
  if (canonical.empty()) return out;
  out.push_back(canonical);
  uint64_t value = 0;
  const char* end = canonical.data() + canonical.size();
  auto [ptr, ec] = std::from_chars(canonical.data(), end, value, 10);
  if (ec == std::errc() && ptr == end) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(value));
    if (canonical != hex) out.push_back(hex);
  }
  return out;
}

}  // namespace smpp
