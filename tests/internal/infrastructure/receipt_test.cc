// Reading delivery receipts: the text in the field orders, cases and
// spacings SMSCs use, the TLVs winning over the text, states that are not
// final, receipts that cannot be read; and the forms of message ids.
#include "internal/infrastructure/receipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smpp {
namespace {

PDU Deliver(uint8_t esm_class, const std::string& text,
            std::vector<TLV> tlvs = {}) {
  PDU p = PDU::New(kDeliverSM);
  p.Set(Field::kEsmClass, esm_class);
  p.Set(Field::kShortMessage, text);
  for (TLV& t : tlvs) p.AddTLV(t.tag, std::move(t.value));
  // Read back from the wire, as the session does.
  std::string wire = p.Encode();
  Header h = *DecodeHeader(wire);
  return *DecodeBody(h, std::string_view(wire).substr(kHeaderLength));
}

TEST(Receipt, OnlyTheReceiptBitMakesAReceipt) {
  EXPECT_TRUE(IsReceipt(Deliver(0x04, "id:1 stat:DELIVRD")));
  EXPECT_TRUE(IsReceipt(Deliver(0x0C, "id:1 stat:DELIVRD")));
  EXPECT_FALSE(IsReceipt(Deliver(0x00, "id:1 stat:DELIVRD")));
  EXPECT_FALSE(IsReceipt(Deliver(0x08, "id:1 stat:DELIVRD")));
  EXPECT_FALSE(IsReceipt(PDU::New(kSubmitSM)));
}

struct TextCase {
  std::string text;
  std::string id;
  ReceiptState state;
};

TEST(Receipt, ReadsTheTextWhateverItsOrderAndCase) {
  const TextCase cases[] = {
      {"id:0123456789 sub:001 dlvrd:001 submit date:2701011200 done "
       "date:2701011201 stat:DELIVRD err:000 text:hello",
       "0123456789", ReceiptState::kDelivered},
      {"ID:ab12 SUB:001 DLVRD:000 SUBMIT DATE:2701011200 DONE "
       "DATE:2701011201 STAT:UNDELIV ERR:001 TEXT:",
       "ab12", ReceiptState::kUndeliverable},
      {"stat:expired err:000 id:77 sub:001", "77", ReceiptState::kExpired},
      {"Id:42  Stat:Rejectd\r\n", "42", ReceiptState::kRejected},
      // "id:" inside another field's name or value is not the id.
      {"xid:9 id:5 stat:ACCEPTD text:id:6", "5", ReceiptState::kAccepted},
      {"id:5 stat:DELETED", "5", ReceiptState::kDeleted},
      {"id:5 stat:UNKNOWN", "5", ReceiptState::kUnknown},
  };
  for (const TextCase& c : cases) {
    errors::Result<Receipt> r = ReadReceipt(Deliver(0x04, c.text));
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->message_id, c.id) << c.text;
    EXPECT_EQ(r->state, c.state) << c.text;
  }
}

TEST(Receipt, TheTLVsWinOverTheText) {
  errors::Result<Receipt> r =
      ReadReceipt(Deliver(0x04, "id:1 stat:DELIVRD",
                          {{kTagReceiptedMessageID, std::string("A1B2\0", 5)},
                           {kTagMessageState, std::string(1, '\x08')}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->message_id, "A1B2");
  EXPECT_EQ(r->state, ReceiptState::kRejected);
  // The TLVs alone, with no text at all.
  r = ReadReceipt(Deliver(
      0x04, "", {{kTagReceiptedMessageID, "9"}, {kTagMessageState, "\x03"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->message_id, "9");
  EXPECT_EQ(r->state, ReceiptState::kExpired);
}

TEST(Receipt, WhatCannotBeReadFails) {
  const std::pair<PDU, std::string> cases[] = {
      {Deliver(0x04, "this is not a receipt"), "receipt without a message id"},
      {Deliver(0x04, "id: stat:DELIVRD"), "receipt without a message id"},
      {Deliver(0x04, "id:12 sub:001"), "receipt without a state"},
      {Deliver(0x04, "id:12 stat:ENROUTE"), "receipt state not final: ENROUTE"},
      {Deliver(0x04, "id:12 stat:WHATEVER"),
       "receipt state not final: WHATEVER"},
      {Deliver(0x04, "id:12", {{kTagMessageState, "\x01"}}),
       "receipt state not final: 1"},
  };
  for (const auto& [pdu, want] : cases) {
    errors::Result<Receipt> r = ReadReceipt(pdu);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(Receipt, MessageIDsComeToOneForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"1A2B", "1a2b"},       {"0000001a2b", "1a2b"}, {"000", "0"},
      {" 42\0", "42"},        {"00 05", "5"},         {"", ""},
      {"msg-00A", "msg-00a"},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(CanonicalMessageID(id), want) << id;
  }
  // A decimal receipt id may stand for a hexadecimal answer.
  EXPECT_EQ(ReceiptIDCandidates("0006699"),
            (std::vector<std::string>{"6699", "1a2b"}));
  EXPECT_EQ(ReceiptIDCandidates("1A2B"), (std::vector<std::string>{"1a2b"}));
  EXPECT_EQ(ReceiptIDCandidates("7"), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(ReceiptIDCandidates("").empty());
}

}  // namespace
}  // namespace smpp
