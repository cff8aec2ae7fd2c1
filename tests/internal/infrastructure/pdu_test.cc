#include "internal/infrastructure/pdu.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/pdu_reader.h"
#include "internal/infrastructure/smpp.h"

namespace smpp {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: with a signed char, an octet from 0x80 up would make c >>
  // 4 a negative index into d.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Spaces are dropped before pairing, so literals can be grouped freely. A lone last digit is
// ignored, and a pair that starts with a non-hex character becomes a zero octet, because
// from_chars then leaves v untouched.
std::string Unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(digits.data() + i, digits.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string U32(uint32_t v) {
  // Eight digits and the terminating NUL; the digits are lowercase so that they compare equal to
  // what Hex produces.
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

TEST(Encode, SubmitSMIsFiftyTwoOctets) {
  PDU p = NewSubmitSM("12345", "15551234567", "abc");
  std::string wire = p.Encode();
  // 16 header octets, 17 fixed body octets, then 5 + 11 + 3 for the two addresses and the text:
  // 52, which is the 0x34 in command_length below.
  ASSERT_EQ(wire.size(), 52u);
  EXPECT_EQ(Hex(wire),
            "00000034"
            "00000004"
            "00000000" +
                U32(p.sequence_number()) +
                "000000"
                "3132333435"
                "00"
                "0000"
                "3135353531323334353637"
                "00"
                "000000"
                "00"
                "00"
                "000000"
                "00"
                "03"
                "616263");
  // The same body in spaced form, taken from octet 16 on so that the varying sequence number plays
  // no part. Going through Unhex and Hex removes the spaces before the comparison.
  EXPECT_EQ(
      Hex(wire.substr(16)),
      Hex(Unhex("00 00 00 31 32 33 34 35 00 00 00 31 35 35 35 31 32 33 "
                "34 35 36 37 00 00 00 00 00 00 00 00 00 00 03 61 62 63")));
}

TEST(Encode, SubmitSMLengthAndVerbatimAddresses) {
  // command_length is 33 + s + d + t; addresses are sent unchanged, with
  // TON and NPI 0, and an empty source is one NUL.
  struct Case {
    std::string src, dst, text;
  };
  for (const Case& c :
       {Case{"", "+15551234567", "123456"}, Case{"12345", "+4420", "000042"},
        Case{"a b", "", ""}}) {
    std::string wire = NewSubmitSM(c.src, c.dst, c.text).Encode();
    ASSERT_EQ(wire.size(), 33 + c.src.size() + c.dst.size() + c.text.size());
    std::string body = wire.substr(16);
    // The empty service_type's NUL, then source TON and NPI. The explicit count is needed because
    // a literal starting with NUL would otherwise make an empty string.
    EXPECT_EQ(body.substr(0, 3), std::string("\0\0\0", 3));
    EXPECT_EQ(body.substr(3, c.src.size() + 1), c.src + '\0');
    // Offset of the destination TON, just past the source's NUL: with source "12345" it is 3 + 5 +
    // 1 = 9.
    size_t d = 3 + c.src.size() + 1;
    EXPECT_EQ(body.substr(d, 2), std::string("\0\0", 2));
    EXPECT_EQ(body.substr(d + 2, c.dst.size() + 1), c.dst + '\0');
    // sm_length sits directly before the text, so it is found by counting back from the end; with
    // an empty text it is the last octet itself.
    EXPECT_EQ(static_cast<uint8_t>(body[body.size() - c.text.size() - 1]),
              c.text.size());
    EXPECT_EQ(body.substr(body.size() - c.text.size()), c.text);
  }
}

TEST(Encode, HeaderOnlyPDUs) {
  EXPECT_EQ(Hex(PDU(kEnquireLink, 0, 7).Encode()),
            "00000010"
            "00000015"
            "00000000"
            "00000007");
  EXPECT_EQ(Hex(PDU::NewResponse(kEnquireLinkResp, 9).Encode()),
            "00000010"
            "80000015"
            "00000000"
            "00000009");
  PDU unbind = PDU::New(kUnbind);
  EXPECT_EQ(unbind.Encode().size(), 16u);
  // deliver_sm_resp carries an empty message_id: 17 octets.
  EXPECT_EQ(Hex(PDU::NewResponse(kDeliverSMResp, 5).Encode()),
            "00000011"
            "80000005"
            "00000000"
            "00000005"
            "00");
}

TEST(Encode, BindTransceiverIsTwentyThreePlusNPlusM) {
  PDU bind = NewBindTransceiver("user", "secret");
  std::string wire = bind.Encode();
  // The 23 are 16 header octets plus 7: the NULs of four strings and three single octets. With
  // "user" and "secret" the total is 33, the 0x21 at the start of the dump.
  ASSERT_EQ(wire.size(), 23u + 4 + 6);
  EXPECT_EQ(Hex(wire),
            "00000021"
            "00000009"
            "00000000" +
                U32(bind.sequence_number()) + Hex("user") + "00" +
                Hex("secret") +
                "00"
                "00"
                "34"
                "00"
                "00"
                "00");
  EXPECT_EQ(NewBindTransceiver("", "").Encode().size(), 23u);
}

TEST(Encode, CStringEndingInNulGetsNoSecondNul) {
  // The count of 5 keeps the NUL inside the string. The bodies are compared without headers, since
  // each bind draws its own sequence number.
  PDU a = NewBindTransceiver(std::string("user\0", 5), "pw");
  PDU b = NewBindTransceiver("user", "pw");
  EXPECT_EQ(a.Encode().substr(16), b.Encode().substr(16));
}

TEST(Encode, ShortMessageSetsSmLength) {
  PDU p = PDU::New(kSubmitSM);
  // A parameter not yet set reads as nullopt, not as 0, although it is encoded as a zero octet.
  EXPECT_EQ(p.Octet(Field::kSmLength), std::nullopt);
  p.Set(Field::kShortMessage, std::string(200, 'x'));
  // 200 is above 127, so this also fails if the length is ever handled as a signed octet.
  EXPECT_EQ(p.Octet(Field::kSmLength), 200);
  // Unset parameters are zeros; an unset short_message is nothing.
  EXPECT_EQ(PDU::New(kSubmitSM).Encode().size(), 33u);
  // A field outside the layout is refused.
  EXPECT_FALSE(p.Set(Field::kSystemID, std::string("x")));
  // source_addr does belong to submit_sm, but it holds a string, so an octet value is refused for
  // its type.
  EXPECT_FALSE(p.Set(Field::kSourceAddr, uint8_t{1}));
}

TEST(Encode, ResponseToSequenceZeroTakesNextNumber) {
  uint32_t before = NextSequenceNumber();
  PDU r = PDU::NewResponse(kGenericNack, 0);
  // Zero is not echoed back as a sequence number here, unlike the 5 and 9 given to NewResponse in
  // the header-only test.
  EXPECT_GT(r.sequence_number(), before);
}

TEST(Render, LeavesOutTheText) {
  PDU p = NewSubmitSM("12345", "15551234567", "987654");
  // With true, short_message disappears but sm_length:6 stays, so the size of the text is still
  // visible.
  std::string line = p.Render(true);
  EXPECT_EQ(line,
            "{service_type: source_addr_ton:0 source_addr_npi:0 "
            "source_addr:12345 dest_addr_ton:0 dest_addr_npi:0 "
            "destination_addr:15551234567 esm_class:0 protocol_id:0 "
            "priority_flag:0 schedule_delivery_time: validity_period: "
            "registered_delivery:0 replace_if_present_flag:0 data_coding:0 "
            "sm_default_msg_id:0 sm_length:6}");
  EXPECT_EQ(line.find("987654"), std::string::npos);
  EXPECT_NE(p.Render(false).find("short_message:987654"), std::string::npos);
}

TEST(Names, CommandNamesAndStatusTexts) {
  EXPECT_EQ(CommandName(kGenericNack), "GenericNACK");
  EXPECT_EQ(CommandName(kBindTransceiverResp), "BindTransceiverResp");
  EXPECT_EQ(CommandName(kDataSM), "DataSM");
  EXPECT_EQ(CommandName(kSubmitMultiResp), "SubmitMultiResp");
  // An unknown command gives an empty name, whereas an unknown status gives a text with its number
  // in decimal: 0x400 becomes 1024.
  EXPECT_EQ(CommandName(0x1234), "");
  EXPECT_EQ(CommandStatusText(0), "OK");
  EXPECT_EQ(CommandStatusText(0x0E), "invalid password");
  EXPECT_EQ(CommandStatusText(0x58), "throttling error");
  EXPECT_EQ(CommandStatusText(0x42), "invalid 'submit with replace' request");
  EXPECT_EQ(CommandStatusText(0xFF), "unknown error");
  EXPECT_EQ(CommandStatusText(0x09), "unknown status: 9");
  EXPECT_EQ(CommandStatusText(0x400), "unknown status: 1024");
}

TEST(Sequence, ConcurrentCallersGetDistinctNumbers) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  {
    // The jthread destructors join at the end of this block, so got is read only after each thread
    // has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. Each thread appends only to
      // its own vector, and the outer vector already has its final size, so no lock is needed.
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NextSequenceNumber());
      });
    }
  }
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // The set merges duplicates, so a number handed out twice would leave fewer than 16000 entries.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

// A source over fixed bytes that hands out at most `chunk` octets per read.
PDUReader::Source StringSource(std::string data, size_t chunk = 4096) {
  // Data and read position live in shared state, so they outlast this call and copies of the
  // returned lambda continue from the same position.
  auto state =
      std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state, chunk](char* buf, size_t n,
                        PDUReader::Deadline) -> errors::Result<size_t> {
    auto& [d, pos] = *state;
    if (pos == d.size()) return errors::EndOfStream();
    // With n = 16, chunk = 3 and 10 octets left, 3 are served. A chunk of 0 would make no
    // progress, so callers pass at least 1.
    size_t take = std::min({n, chunk, d.size() - pos});
    std::memcpy(buf, d.data() + pos, take);
    pos += take;
    return take;
  };
}

// The length is written as given and never checked against what follows, which lets cases announce
// too few or too many octets.
std::string Header(uint32_t length, uint32_t id, uint32_t status = 0,
                   uint32_t seq = 1) {
  return Unhex(U32(length) + U32(id) + U32(status) + U32(seq));
}

// Computes a truthful command_length: a body of 3 octets gives 19.
std::string WithBody(uint32_t id, std::string body) {
  return Header(static_cast<uint32_t>(16 + body.size()), id) + body;
}

struct ReadCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and use only letters
  // and digits.
  const char* name;
  std::string bytes;
  std::string error;  // empty: read without error
};

class ReadRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, ExactTexts) {
  const ReadCase& c = GetParam();
  // One-octet chunks split the header and body at every boundary; the outcome must not depend on
  // how the stream is cut.
  for (size_t chunk : {size_t{4096}, size_t{1}}) {
    PDUReader reader(StringSource(c.bytes, chunk));
    errors::Result<PDU> r = reader.Read();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      // ASSERT rather than EXPECT, because error() is read on the next line and needs a failed
      // result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// service_type .. sm_default_msg_id of a submit_sm/deliver_sm, then the
// caller adds sm_length and short_message.
std::string MessageHead(uint8_t esm) {
  // Builds 18 octets, with esm at offset 9; the table relies on that offset when it cuts the head
  // or takes its tail with substr. The explicit counts keep the NULs in the literals.
  std::string s;
  s += std::string("\0", 1);    // service_type
  s += std::string("\0\0", 2);  // source ton, npi
  s += std::string("1\0", 2);   // source_addr
  s += std::string("\0\0", 2);  // dest ton, npi
  s += std::string("2\0", 2);   // destination_addr
  // Bit 0x40 says that the text begins with a user data header. For deliver_sm its length octet
  // plus one must fit in sm_length: 5 + 1 = 6 against 4 fails, 3 + 1 = 4 passes. The submit_sm
  // case with the same octets is accepted.
  s.push_back(static_cast<char>(esm));
  s += std::string("\0\0", 2);      // protocol_id, priority_flag
  s += std::string("\0\0", 2);      // schedule_delivery_time, validity
  s += std::string("\0\0\0\0", 4);  // registered .. sm_default_msg_id
  return s;
}

// A stream that stops exactly between header and body gives EOF; one that stops inside either
// gives unexpected EOF. "HTTP" read as a big-endian length is 0x48545450, or 1213486160. Bodies
// may end early between fields, but sm_length may not promise more than is left. Literals holding
// NULs carry explicit counts, which must change with them. "\x06" and "abc" stay separate literals
// because a \x escape would swallow the hex digits a, b and c.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRules,
    testing::Values(
        ReadCase{"Empty", "", "EOF"},
        ReadCase{"HalfHeader", Header(16, kEnquireLink).substr(0, 10),
                 "unexpected EOF"},
        ReadCase{"BodyMissing", Header(20, kSubmitSMResp), "EOF"},
        ReadCase{"BodyCut", Header(20, kSubmitSMResp) + "ab", "unexpected EOF"},
        ReadCase{"TooSmall", Header(8, kEnquireLink), "PDU too small: 8 < 16"},
        ReadCase{"TooLarge", Header(5000, kEnquireLink),
                 "PDU too large: 5000 > 4096"},
        ReadCase{"Http", "HTTP/1.1 400 Bad Request\r\n\r\n",
                 "PDU too large: 1213486160 > 4096"},
        ReadCase{"Largest",
                 Header(4096, kGenericNack) + std::string(4080, '\0'), ""},
        ReadCase{"DataSM", WithBody(kDataSM, std::string(1, '\0')),
                 "PDU not implemented: 0x103"},
        ReadCase{"Outbind", Header(16, kOutbind), "PDU not implemented: 0xb"},
        ReadCase{"Unknown", Header(16, 0x1234), "unknown PDU type: 0x1234"},
        ReadCase{"UnknownZero", Header(16, 0), "unknown PDU type: 0x0"},
        ReadCase{"EnquireLinkRespThreeOctets",
                 WithBody(kEnquireLinkResp, "abc"), ""},
        ReadCase{"SubmitSMRespNoMessageID", Header(16, kSubmitSMResp), ""},
        ReadCase{"BindRespIDWithoutNul", WithBody(kBindTransceiverResp, "smsc"),
                 ""},
        ReadCase{"BindRespWithTLV",
                 WithBody(kBindTransceiverResp,
                          std::string("smsc\0\x02\x10\0\x01\x34", 10)),
                 ""},
        ReadCase{"TLVTooLong",
                 WithBody(kEnquireLinkResp, std::string("\x04\x27\0\x05zz", 6)),
                 "not enough data for tag 0427: want 5, have 2"},
        ReadCase{"ThreeTrailingOctetsIgnored",
                 WithBody(kSubmitSMResp, std::string("id\0xyz", 6)), ""},
        ReadCase{"SubmitSMBodyCut",
                 WithBody(kSubmitSM, MessageHead(0).substr(0, 9)), ""},
        ReadCase{"SubmitSMShortRead",
                 WithBody(kSubmitSM, MessageHead(0) + "\x06"
                                                      "abc"),
                 "short read for smlength: want 6, have 3"},
        ReadCase{"SubmitSMNoShortMessage",
                 WithBody(kSubmitSM, MessageHead(0) + "\x02"),
                 "short read for smlength: want 2, have 0"},
        ReadCase{"DeliverSMUdhTooLong",
                 WithBody(kDeliverSM, MessageHead(0x40) + "\x04"
                                                          "\x05"
                                                          "abc"),
                 "smLength is lesser than udhLength+1: have 4 and 6"},
        ReadCase{"DeliverSMUdhFits",
                 WithBody(kDeliverSM, MessageHead(0x40) + "\x04"
                                                          "\x03"
                                                          "abc"),
                 ""},
        ReadCase{"SubmitSMUdhNotChecked",
                 WithBody(kSubmitSM, MessageHead(0x40) + "\x04"
                                                         "\x05"
                                                         "abc"),
                 ""},
        ReadCase{"SubmitMulti",
                 WithBody(kSubmitMulti, std::string("\0\0\0"
                                                    "1\0"
                                                    "\x02"
                                                    "\x01\0\0"
                                                    "2\0"
                                                    "\x02"
                                                    "list\0",
                                                    17) +
                                            MessageHead(0).substr(9) +
                                            "\x01"
                                            "x"),
                 ""},
        ReadCase{"SubmitMultiRespCut",
                 WithBody(kSubmitMultiResp, std::string("id\0\x01\0\0"
                                                        "5\0\0\0",
                                                        11)),
                 ""}),
    [](const testing::TestParamInfo<ReadCase>& p) {
      return std::string(p.param.name);
    });

TEST(Reader, DecodesHeaderAndFields) {
  PDU sent = NewSubmitSM("12345", "+15551234567", "123456");
  sent.AddTLV(0x0427, "\x01");
  PDUReader reader(StringSource(sent.Encode()));
  errors::Result<PDU> r = reader.Read();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->command_id(), kSubmitSM);
  EXPECT_EQ(r->sequence_number(), sent.sequence_number());
  EXPECT_EQ(r->String(Field::kSourceAddr), "12345");
  EXPECT_EQ(r->String(Field::kDestinationAddr), "+15551234567");
  EXPECT_EQ(r->String(Field::kShortMessage), "123456");
  ASSERT_EQ(r->tlvs().size(), 1u);
  EXPECT_EQ(r->tlvs()[0].tag, 0x0427);
  // Equal octets require that decoding keeps the received sequence number and the TLV instead of
  // drawing a new number or dropping the tag.
  EXPECT_EQ(r->Encode(), sent.Encode());
}

TEST(Reader, BodyFailureLeavesStreamAtNextPDU) {
  // The first PDU is 16 + 18 + 1 + 3 = 38 octets and claims 9 octets of text with 3 present. Its
  // failure must still consume all 38, or the next header would be read from the wrong place.
  std::string stream = WithBody(kSubmitSM, MessageHead(0) +
                                               "\x09"
                                               "abc") +
                       Header(16, 0x1234) + PDU(kEnquireLink, 0, 7).Encode() +
                       WithBody(kSubmitSMResp, std::string("m1\0", 3));
  // The large chunk lets one fill bring in several PDUs, so leftover octets must carry over
  // between reads; chunks of 3 never line up with the 16-octet header.
  for (size_t chunk : {size_t{4096}, size_t{3}}) {
    PDUReader reader(StringSource(stream, chunk));
    EXPECT_EQ(reader.Read().error().text(),
              "short read for smlength: want 9, have 3");
    EXPECT_EQ(reader.Read().error().text(), "unknown PDU type: 0x1234");
    errors::Result<PDU> el = reader.Read();
    ASSERT_TRUE(el.ok());
    EXPECT_EQ(el->sequence_number(), 7u);
    errors::Result<PDU> resp = reader.Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->String(Field::kMessageID), "m1");
    // Running out exactly between two PDUs is a plain EOF, even after earlier body failures.
    EXPECT_EQ(reader.Read().error().text(), "EOF");
  }
}

// Ready says exactly whether the next Read is answered from the buffer:
// true, and Read calls no source; false, and it does. Whatever the chunks
// the stream arrives in, and for a header whose length Read refuses.
TEST(Reader, ReadyWhenTheNextPDUIsBufferedWhole) {
  const std::string stream = PDU(kEnquireLink, 0, 7).Encode() +
                             WithBody(kSubmitSMResp, std::string("m1\0", 3)) +
                             PDU(kDeliverSMResp, 0, 8).Encode() +
                             Header(8, kEnquireLink);
  for (size_t chunk : {size_t{4096}, size_t{1}, size_t{7}, size_t{20}}) {
    SCOPED_TRACE(chunk);
    size_t calls = 0;
    PDUReader::Source inner = StringSource(stream, chunk);
    PDUReader reader([&](char* buf, size_t n, PDUReader::Deadline d) {
      ++calls;
      return inner(buf, n, d);
    });
    EXPECT_FALSE(reader.Ready());
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
      const bool ready = reader.Ready();
      const size_t before = calls;
      errors::Result<PDU> r = reader.Read();
      got.push_back(r.ok() ? CommandName(r->command_id()) : r.error().text());
      EXPECT_EQ(calls == before, ready) << "read " << i;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"EnquireLink", "SubmitSMResp",
                                             "DeliverSMResp",
                                             "PDU too small: 8 < 16"}));
  }
}

TEST(Reader, SourceErrorsPassThrough) {
  PDUReader reader(
      [](char*, size_t, PDUReader::Deadline) -> errors::Result<size_t> {
        // Fails before any octet is served; the text must come through unchanged rather than turn
        // into one of the EOF texts.
        return errors::Error::New("read tcp a->b: i/o timeout");
      });
  EXPECT_EQ(reader.Read().error().text(), "read tcp a->b: i/o timeout");
}

}  // namespace
}  // namespace smpp
