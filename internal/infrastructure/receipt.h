// Delivery receipts: reading the deliver_sm an SMSC sends when a message it
// accepted reaches a final state, and the one form its message ids are
// compared in.
//
// A deliver_sm is a receipt when its esm_class has bit 0x04 set; anything
// else is a mobile-originated message, which the system only answers. A
// receipt names its message and state in the receipted_message_id (0x001E)
// and message_state (0x0427) TLVs when the SMSC sends them, and always in
// the short_message text, whose common form is
//   id:IIII sub:001 dlvrd:001 submit date:YYMMDDhhmm done date:YYMMDDhhmm
//   stat:DELIVRD err:000 text:...
// with field order, letter case and spacing varying from one SMSC to the
// next. The TLVs win over the text where both are present.
//
// SMSCs differ in how they write an id: the same message may be "1A2B" in
// the submit_sm_resp and "6699" (its decimal value) or "00001a2b" in the
// receipt. CanonicalMessageID brings an id to one form (lower case, no
// leading zeros); ReceiptIDCandidates lists the canonical ids a receipt's
// id may stand for, the likeliest first.
//
// Plain functions over values; no state, any thread.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_RECEIPT_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_RECEIPT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/pdu.h"
#include "pkg/errors/errors.h"

namespace smpp {

// esm_class bit of a delivery receipt (SMSC delivery receipt).
inline constexpr uint8_t kEsmClassReceipt = 0x04;
// registered_delivery asking for a receipt on success or failure.
inline constexpr uint8_t kRegisteredDeliveryFinal = 0x01;
// TLV tags a receipt may carry.
inline constexpr uint16_t kTagReceiptedMessageID = 0x001E;
inline constexpr uint16_t kTagMessageState = 0x0427;

// The final states of a message, as receipts report them.
enum class ReceiptState {
  kDelivered,      // DELIVRD, message_state 2
  kExpired,        // EXPIRED, 3
  kDeleted,        // DELETED, 4
  kUndeliverable,  // UNDELIV, 5
  kAccepted,       // ACCEPTD, 6
  kUnknown,        // UNKNOWN, 7
  kRejected,       // REJECTD, 8
};

// Every state, in the enum's order.
inline constexpr ReceiptState kReceiptStates[] = {
    ReceiptState::kDelivered, ReceiptState::kExpired,
    ReceiptState::kDeleted,   ReceiptState::kUndeliverable,
    ReceiptState::kAccepted,  ReceiptState::kUnknown,
    ReceiptState::kRejected,
};

// "delivered", "expired", ...: the state's name in logs and metrics.
std::string_view ReceiptStateName(ReceiptState state);

struct Receipt {
  std::string message_id;  // as the receipt gives it
  ReceiptState state = ReceiptState::kUnknown;
};

// Whether p is a deliver_sm that carries a delivery receipt.
bool IsReceipt(const PDU& p);

// Reads the receipt in p (IsReceipt(p)). Fails with "receipt without a
// message id", "receipt without a state", "receipt state not final: S"
// (ENROUTE, message_state 1, and any other state it does not know), leaving
// nothing behind.
errors::Result<Receipt> ReadReceipt(const PDU& p);

// id in lower case without leading zeros ("0" for an id of zeros only);
// surrounding spaces and NULs are dropped. The empty id stays empty.
std::string CanonicalMessageID(std::string_view id);

// The canonical ids that a receipt's id may stand for: its own canonical
// form first, then, for an id of decimal digits alone, the hexadecimal
// form of its value (an SMSC that answers in hexadecimal and receipts in
// decimal). Empty for the empty id.
std::vector<std::string> ReceiptIDCandidates(std::string_view id);

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_RECEIPT_H_
