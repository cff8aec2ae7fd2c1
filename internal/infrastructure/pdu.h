// The SMPP 3.4 PDU codec: building, encoding and reading PDUs.
//
// A PDU is a 16-octet header (command_length, command_id, command_status,
// sequence_number, each an unsigned 32-bit integer in network byte order),
// the command's mandatory parameters in the standard's order, and optional
// TLV parameters. The codec settles the choices the standard leaves open:
//   - Sequence numbers come from one process-wide counter (first value 1),
//     taken when a PDU is built, not when it is sent.
//   - A C-octet string is written as its bytes and one NUL; a value that
//     already ends in NUL gets no second one; an empty value is one NUL.
//   - An unset parameter is written as its zero value: 0 for an octet, one
//     NUL for a string, nothing for short_message.
//   - Setting short_message also sets sm_length (one octet).
//   - command_length is computed when the PDU is encoded; command_status is
//     0 unless set explicitly (only the SMSC side of tests does that).
//
// Reading is lenient: PDUs of 16 to 4096 octets are accepted, a body that
// ends early leaves the remaining parameters unset, and only a declared
// length running past the end of the body fails (see DecodeBody).
//
// PDU is a plain value. The reader of PDU streams is in pdu_reader.h.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace smpp {

// command_id values.
inline constexpr uint32_t kGenericNack = 0x80000000;
inline constexpr uint32_t kBindReceiver = 0x00000001;
inline constexpr uint32_t kBindReceiverResp = 0x80000001;
inline constexpr uint32_t kBindTransmitter = 0x00000002;
inline constexpr uint32_t kBindTransmitterResp = 0x80000002;
inline constexpr uint32_t kQuerySM = 0x00000003;
inline constexpr uint32_t kQuerySMResp = 0x80000003;
inline constexpr uint32_t kSubmitSM = 0x00000004;
inline constexpr uint32_t kSubmitSMResp = 0x80000004;
inline constexpr uint32_t kDeliverSM = 0x00000005;
inline constexpr uint32_t kDeliverSMResp = 0x80000005;
inline constexpr uint32_t kUnbind = 0x00000006;
inline constexpr uint32_t kUnbindResp = 0x80000006;
inline constexpr uint32_t kReplaceSM = 0x00000007;
inline constexpr uint32_t kReplaceSMResp = 0x80000007;
inline constexpr uint32_t kCancelSM = 0x00000008;
inline constexpr uint32_t kCancelSMResp = 0x80000008;
inline constexpr uint32_t kBindTransceiver = 0x00000009;
inline constexpr uint32_t kBindTransceiverResp = 0x80000009;
inline constexpr uint32_t kOutbind = 0x0000000B;
inline constexpr uint32_t kEnquireLink = 0x00000015;
inline constexpr uint32_t kEnquireLinkResp = 0x80000015;
inline constexpr uint32_t kSubmitMulti = 0x00000021;
inline constexpr uint32_t kSubmitMultiResp = 0x80000021;
inline constexpr uint32_t kAlertNotification = 0x00000102;
inline constexpr uint32_t kDataSM = 0x00000103;
inline constexpr uint32_t kDataSMResp = 0x80000103;

// Whether command_id is a response (generic_nack included): the high bit.
inline constexpr bool IsResponse(uint32_t command_id) {
  return (command_id & 0x80000000u) != 0;
}

inline constexpr size_t kHeaderLength = 16;
inline constexpr size_t kMinPDULength = 16;
inline constexpr size_t kMaxPDULength = 4096;

// The next value of the process-wide sequence counter (1, 2, ...), shared
// by every session and advanced atomically.
uint32_t NextSequenceNumber();

// The name text of a command_id ("GenericNACK", "SubmitSMResp", ...), or
// the empty text for one the system does not know.
std::string CommandName(uint32_t command_id);

// The text of a command_status ("OK", "throttling error", ...), or
// "unknown status: N" with N in decimal.
std::string CommandStatusText(uint32_t command_status);

// The mandatory parameters that the codec knows, across all commands.
enum class Field {
  kSystemID,
  kPassword,
  kSystemType,
  kInterfaceVersion,
  kAddrTon,
  kAddrNpi,
  kAddressRange,
  kServiceType,
  kSourceAddrTon,
  kSourceAddrNpi,
  kSourceAddr,
  kDestAddrTon,
  kDestAddrNpi,
  kDestinationAddr,
  kEsmClass,
  kProtocolID,
  kPriorityFlag,
  kScheduleDeliveryTime,
  kValidityPeriod,
  kRegisteredDelivery,
  kReplaceIfPresentFlag,
  kDataCoding,
  kSmDefaultMsgID,
  kSmLength,
  kShortMessage,
  kMessageID,
  kFinalDate,
  kMessageState,
  kErrorCode,
  // submit_multi's number_of_dests with its dest_address list, and
  // submit_multi_resp's no_unsuccess with its unsuccess_sme list, each kept
  // as raw octets (count first). Unset, they are a zero count.
  kDestAddresses,
  kUnsuccessSmes,
};

// The parameter's name as the standard writes it ("source_addr").
std::string_view FieldName(Field field);

struct TLV {
  uint16_t tag = 0;
  std::string value;
};

class PDU {
 public:
  // A PDU that the system builds: it takes the next sequence number.
  static PDU New(uint32_t command_id);
  // A response to the request with sequence number request_seq; it takes
  // that number, or the next counter value when request_seq is 0.
  static PDU NewResponse(uint32_t command_id, uint32_t request_seq);
  // A PDU with explicit header values (decoding, tests). Takes no number.
  PDU(uint32_t command_id, uint32_t command_status, uint32_t sequence_number);

  uint32_t command_id() const { return command_id_; }
  uint32_t command_status() const { return command_status_; }
  uint32_t sequence_number() const { return sequence_number_; }
  void set_command_status(uint32_t status) { command_status_ = status; }

  // Whether the command's layout has this parameter.
  bool Has(Field field) const { return Index(field) >= 0; }

  // Sets a parameter; a field outside the command's layout is ignored and
  // false returned. short_message also sets sm_length (kept in one octet).
  bool Set(Field field, std::string value);
  bool Set(Field field, uint8_t value);

  // The value of a parameter, if set (by a builder or by decoding).
  std::optional<std::string> String(Field field) const;
  std::optional<uint8_t> Octet(Field field) const;

  const std::vector<TLV>& tlvs() const { return tlvs_; }
  void AddTLV(uint16_t tag, std::string value) {
    tlvs_.push_back({tag, std::move(value)});
  }

  // The complete wire form, header included.
  std::string Encode() const;

  // "{service_type: source_addr_ton:0 ...}": every parameter of the layout
  // as name:value on one line, unset ones as their zero value; the
  // short_message itself is left out when without_text.
  std::string Render(bool without_text) const;

 private:
  using Value = std::variant<uint8_t, std::string>;
  int Index(Field field) const;

  uint32_t command_id_ = 0;
  uint32_t command_status_ = 0;
  uint32_t sequence_number_ = 0;
  // One entry per parameter of the command's layout.
  std::vector<std::optional<Value>> values_;
  std::vector<TLV> tlvs_;
};

// The bind_transceiver that the session sends: system_id and password as
// given, system_type and address_range empty, interface_version 0x34,
// addr_ton and addr_npi 0. command_length is 23 + n + m for a system_id of
// n and a password of m octets (neither ending in NUL).
PDU NewBindTransceiver(const std::string& system_id,
                       const std::string& password);

struct Header {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
};

// Decodes the 16 header octets and checks command_length: "PDU too small:
// N < 16" and "PDU too large: N > 4096".
errors::Result<Header> DecodeHeader(std::string_view octets);

// Builds the PDU of header h from its body (command_length - 16 octets).
// Fails with "PDU not implemented: 0x103" for a command that the system
// refuses, "unknown PDU type: 0x1234" for one it does not know, and with the
// lenient parse's failures: "not enough data for tag 0427: want 5, have 2",
// "short read for smlength: want 6, have 3", and, for a deliver_sm with a
// user data header, "smLength is lesser than udhLength+1: have 4 and 6"
// (sm_length, then the header's length plus 1).
errors::Result<PDU> DecodeBody(const Header& h, std::string_view body);

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_H_
