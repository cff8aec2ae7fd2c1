// Fuzzes the reading of delivery receipts: a deliver_sm with the receipt
// bit, its text and, as the first byte picks, the receipted_message_id and
// message_state TLVs taken from the input. A receipt either fails with one
// of the reader's own texts or names a message and a final state; the
// canonical form of its id is stable, and is the first id it may stand for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/receipt.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = static_cast<uint8_t>(in[0]);
  const size_t id_length = static_cast<uint8_t>(in[1]) % 32;
  in.remove_prefix(2);
  smpp::PDU p = smpp::PDU::New(smpp::kDeliverSM);
  p.Set(smpp::Field::kEsmClass,
        static_cast<uint8_t>(flags | smpp::kEsmClassReceipt));
  if ((flags & 0x01) != 0 && in.size() >= id_length) {
    p.AddTLV(smpp::kTagReceiptedMessageID,
             std::string(in.substr(0, id_length)));
    in.remove_prefix(id_length);
  }
  if ((flags & 0x02) != 0 && !in.empty()) {
    p.AddTLV(smpp::kTagMessageState, std::string(in.substr(0, 1)));
    in.remove_prefix(1);
  }
  p.Set(smpp::Field::kShortMessage, std::string(in.substr(0, 255)));
  if (!smpp::IsReceipt(p)) std::abort();

  errors::Result<smpp::Receipt> r = smpp::ReadReceipt(p);
  if (!r.ok()) {
    const std::string& t = r.error().text();
    if (t != "receipt without a message id" && t != "receipt without a state" &&
        !StartsWith(t, "receipt state not final: ")) {
      std::abort();
    }
    return 0;
  }
  const std::string canonical = smpp::CanonicalMessageID(r->message_id);
  if (canonical.empty() || smpp::CanonicalMessageID(canonical) != canonical) {
    std::abort();
  }
  const std::vector<std::string> ids = smpp::ReceiptIDCandidates(r->message_id);
  if (ids.empty() || ids.size() > 2 || ids.front() != canonical) std::abort();
  if (smpp::ReceiptStateName(r->state).empty()) std::abort();
  return 0;
}
