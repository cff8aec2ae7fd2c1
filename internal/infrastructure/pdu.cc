#include "internal/infrastructure/pdu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace smpp {
namespace {

enum class Kind { kOctet, kCString, kShortMessage, kDestList, kUnsuccessList };

Kind KindOf(Field f) {
  switch (f) {
    case Field::kSystemID:
    case Field::kPassword:
    case Field::kSystemType:
    case Field::kAddressRange:
    case Field::kServiceType:
    case Field::kSourceAddr:
    case Field::kDestinationAddr:
    case Field::kScheduleDeliveryTime:
    case Field::kValidityPeriod:
    case Field::kMessageID:
    case Field::kFinalDate:
      return Kind::kCString;
    case Field::kShortMessage:
      return Kind::kShortMessage;
    case Field::kDestAddresses:
      return Kind::kDestList;
    case Field::kUnsuccessSmes:
      return Kind::kUnsuccessList;
    default:
      return Kind::kOctet;
  }
}

using Layout = std::vector<Field>;

const Layout& BindLayout() {
  static const Layout l = {Field::kSystemID,    Field::kPassword,
                           Field::kSystemType,  Field::kInterfaceVersion,
                           Field::kAddrTon,     Field::kAddrNpi,
                           Field::kAddressRange};
  return l;
}

// The message part shared by submit_sm, deliver_sm and submit_multi.
const Layout kMessageTail = {Field::kEsmClass,
                             Field::kProtocolID,
                             Field::kPriorityFlag,
                             Field::kScheduleDeliveryTime,
                             Field::kValidityPeriod,
                             Field::kRegisteredDelivery,
                             Field::kReplaceIfPresentFlag,
                             Field::kDataCoding,
                             Field::kSmDefaultMsgID,
                             Field::kSmLength,
                             Field::kShortMessage};

Layout Concat(Layout a, const Layout& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Layout& SubmitLayout() {
  static const Layout l =
      Concat({Field::kServiceType, Field::kSourceAddrTon, Field::kSourceAddrNpi,
              Field::kSourceAddr, Field::kDestAddrTon, Field::kDestAddrNpi,
              Field::kDestinationAddr},
             kMessageTail);
  return l;
}

const Layout& SubmitMultiLayout() {
  static const Layout l =
      Concat({Field::kServiceType, Field::kSourceAddrTon, Field::kSourceAddrNpi,
              Field::kSourceAddr, Field::kDestAddresses},
             kMessageTail);
  return l;
}

// How the system treats a received command.
enum class Treatment { kRead, kNotImplemented, kUnknown };

struct Command {
  uint32_t id;
  const char* name;
  Treatment treatment;
  const Layout* layout;
};

const Layout kEmpty = {};
const Layout kMessageIDOnly = {Field::kMessageID};
const Layout kSystemIDOnly = {Field::kSystemID};
const Layout kQuerySMLayout = {Field::kMessageID, Field::kSourceAddrTon,
                               Field::kSourceAddrNpi, Field::kSourceAddr};
const Layout kQuerySMRespLayout = {Field::kMessageID, Field::kFinalDate,
                                   Field::kMessageState, Field::kErrorCode};
const Layout kSubmitMultiRespLayout = {Field::kMessageID,
                                       Field::kUnsuccessSmes};

const Command* FindCommand(uint32_t id) {
  static const Command kCommands[] = {
      {kGenericNack, "GenericNACK", Treatment::kRead, &kEmpty},
      {kBindReceiver, "BindReceiver", Treatment::kRead, &BindLayout()},
      {kBindReceiverResp, "BindReceiverResp", Treatment::kRead, &kSystemIDOnly},
      {kBindTransmitter, "BindTransmitter", Treatment::kRead, &BindLayout()},
      {kBindTransmitterResp, "BindTransmitterResp", Treatment::kRead,
       &kSystemIDOnly},
      {kQuerySM, "QuerySM", Treatment::kRead, &kQuerySMLayout},
      {kQuerySMResp, "QuerySMResp", Treatment::kRead, &kQuerySMRespLayout},
      {kSubmitSM, "SubmitSM", Treatment::kRead, &SubmitLayout()},
      {kSubmitSMResp, "SubmitSMResp", Treatment::kRead, &kMessageIDOnly},
      {kDeliverSM, "DeliverSM", Treatment::kRead, &SubmitLayout()},
      {kDeliverSMResp, "DeliverSMResp", Treatment::kRead, &kMessageIDOnly},
      {kUnbind, "Unbind", Treatment::kRead, &kEmpty},
      {kUnbindResp, "UnbindResp", Treatment::kRead, &kEmpty},
      {kReplaceSM, "ReplaceSM", Treatment::kNotImplemented, &kEmpty},
      {kReplaceSMResp, "ReplaceSMResp", Treatment::kNotImplemented, &kEmpty},
      {kCancelSM, "CancelSM", Treatment::kNotImplemented, &kEmpty},
      {kCancelSMResp, "CancelSMResp", Treatment::kNotImplemented, &kEmpty},
      {kBindTransceiver, "BindTransceiver", Treatment::kRead, &BindLayout()},
      {kBindTransceiverResp, "BindTransceiverResp", Treatment::kRead,
       &kSystemIDOnly},
      {kOutbind, "Outbind", Treatment::kNotImplemented, &kEmpty},
      {kEnquireLink, "EnquireLink", Treatment::kRead, &kEmpty},
      {kEnquireLinkResp, "EnquireLinkResp", Treatment::kRead, &kEmpty},
      {kSubmitMulti, "SubmitMulti", Treatment::kRead, &SubmitMultiLayout()},
      {kSubmitMultiResp, "SubmitMultiResp", Treatment::kRead,
       &kSubmitMultiRespLayout},
      {kAlertNotification, "AlertNotification", Treatment::kNotImplemented,
       &kEmpty},
      {kDataSM, "DataSM", Treatment::kNotImplemented, &kEmpty},
      {kDataSMResp, "DataSMResp", Treatment::kNotImplemented, &kEmpty},
  };
  for (const Command& c : kCommands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Layout& LayoutOf(uint32_t command_id) {
  const Command* c = FindCommand(command_id);
  return c ? *c->layout : kEmpty;
}

// "0x103": lower-case hexadecimal with a 0x prefix and no leading zeros.
std::string HexID(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t GetU32(const char* p) {
  auto b = [p](int i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void PutCString(std::string& out, const std::string& s) {
  out += s;
  if (s.empty() || s.back() != '\0') out.push_back('\0');
}

// A read position in a body. Reading past the end is never attempted: the
// callers check left() first.
struct Cursor {
  std::string_view b;
  size_t pos = 0;
  size_t left() const { return b.size() - pos; }
  uint8_t Octet() { return static_cast<uint8_t>(b[pos++]); }
  // Reads up to and past the next NUL; false (and nothing consumed
  // meaningfully) when the body ends first.
  bool CString(std::string* out) {
    size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos) {
      pos = b.size();
      return false;
    }
    out->assign(b.substr(pos, nul - pos));
    pos = nul + 1;
    return true;
  }
  bool Skip(size_t n) {
    if (left() < n) {
      pos = b.size();
      return false;
    }
    pos += n;
    return true;
  }
};

// Walks a counted list (submit_multi's destinations, submit_multi_resp's
// unsuccessful SMEs), keeping its raw octets. Returns false when the body
// ends inside the list, which ends the parse like any early end.
bool ReadList(Cursor& c, Kind kind, std::string* raw) {
  size_t start = c.pos;
  uint8_t count = c.Octet();
  bool complete = true;
  std::string ignored;
  for (int i = 0; i < count && complete; ++i) {
    if (kind == Kind::kDestList) {
      if (c.left() < 1) {
        complete = false;
        break;
      }
      uint8_t flag = c.Octet();
      if (flag == 1) {  // SME address: ton, npi, address
        complete = c.Skip(2) && c.CString(&ignored);
      } else if (flag == 2) {  // distribution list name
        complete = c.CString(&ignored);
      } else {  // no way to know its length: the parse ends here
        complete = false;
      }
    } else {  // ton, npi, address, error_status_code
      complete = c.Skip(2) && c.CString(&ignored) && c.Skip(4);
    }
  }
  raw->assign(c.b.substr(start, c.pos - start));
  return complete;
}

}  // namespace

uint32_t NextSequenceNumber() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string CommandName(uint32_t command_id) {
  const Command* c = FindCommand(command_id);
  return c ? c->name : "";
}

std::string CommandStatusText(uint32_t command_status) {
  switch (command_status) {
    case 0x00000000:
      return "OK";
    case 0x00000001:
      return "invalid message length";
    case 0x00000002:
      return "invalid command length";
    case 0x00000003:
      return "invalid command id";
    case 0x00000004:
      return "incorrect bind status for given command";
    case 0x00000005:
      return "already in bound state";
    case 0x00000006:
      return "invalid priority flag";
    case 0x00000007:
      return "invalid registered delivery flag";
    case 0x00000008:
      return "system error";
    case 0x0000000A:
      return "invalid source address";
    case 0x0000000B:
      return "invalid destination address";
    case 0x0000000C:
      return "invalid message id";
    case 0x0000000D:
      return "bind failed";
    case 0x0000000E:
      return "invalid password";
    case 0x0000000F:
      return "invalid system id";
    case 0x00000011:
      return "cancelsm failed";
    case 0x00000013:
      return "replacesm failed";
    case 0x00000014:
      return "message queue full";
    case 0x00000015:
      return "invalid service type";
    case 0x00000033:
      return "invalid number of destinations";
    case 0x00000034:
      return "invalid distribution list name";
    case 0x00000040:
      return "invalid destination flag";
    case 0x00000042:
      return "invalid 'submit with replace' request";
    case 0x00000043:
      return "invalid esm class field data";
    case 0x00000044:
      return "cannot submit to distribution list";
    case 0x00000045:
      return "submitsm or submitmulti failed";
    case 0x00000048:
      return "invalid source address ton";
    case 0x00000049:
      return "invalid source address npi";
    case 0x00000050:
      return "invalid destination address ton";
    case 0x00000051:
      return "invalid destination address npi";
    case 0x00000053:
      return "invalid system type field";
    case 0x00000054:
      return "invalid replace_if_present flag";
    case 0x00000055:
      return "invalid number of messages";
    case 0x00000058:
      return "throttling error";
    case 0x00000061:
      return "invalid scheduled delivery time";
    case 0x00000062:
      return "invalid message validity period (expiry time)";
    case 0x00000063:
      return "predefined message invalid or not found";
    case 0x00000064:
      return "esme receiver temporary app error code";
    case 0x00000065:
      return "esme receiver permanent app error code";
    case 0x00000066:
      return "esme receiver reject message error code";
    case 0x00000067:
      return "querysm request failed";
    case 0x000000C0:
      return "error in the optional part of the pdu body";
    case 0x000000C1:
      return "optional parameter not allowed";
    case 0x000000C2:
      return "invalid parameter length";
    case 0x000000C3:
      return "expected optional parameter missing";
    case 0x000000C4:
      return "invalid optional parameter value";
    case 0x000000FE:
      return "delivery failure (used for datasmresp)";
    case 0x000000FF:
      return "unknown error";
    default:
      return "unknown status: " + std::to_string(command_status);
  }
}

std::string_view FieldName(Field field) {
  switch (field) {
    case Field::kSystemID:
      return "system_id";
    case Field::kPassword:
      return "password";
    case Field::kSystemType:
      return "system_type";
    case Field::kInterfaceVersion:
      return "interface_version";
    case Field::kAddrTon:
      return "addr_ton";
    case Field::kAddrNpi:
      return "addr_npi";
    case Field::kAddressRange:
      return "address_range";
    case Field::kServiceType:
      return "service_type";
    case Field::kSourceAddrTon:
      return "source_addr_ton";
    case Field::kSourceAddrNpi:
      return "source_addr_npi";
    case Field::kSourceAddr:
      return "source_addr";
    case Field::kDestAddrTon:
      return "dest_addr_ton";
    case Field::kDestAddrNpi:
      return "dest_addr_npi";
    case Field::kDestinationAddr:
      return "destination_addr";
    case Field::kEsmClass:
      return "esm_class";
    case Field::kProtocolID:
      return "protocol_id";
    case Field::kPriorityFlag:
      return "priority_flag";
    case Field::kScheduleDeliveryTime:
      return "schedule_delivery_time";
    case Field::kValidityPeriod:
      return "validity_period";
    case Field::kRegisteredDelivery:
      return "registered_delivery";
    case Field::kReplaceIfPresentFlag:
      return "replace_if_present_flag";
    case Field::kDataCoding:
      return "data_coding";
    case Field::kSmDefaultMsgID:
      return "sm_default_msg_id";
    case Field::kSmLength:
      return "sm_length";
    case Field::kShortMessage:
      return "short_message";
    case Field::kMessageID:
      return "message_id";
    case Field::kFinalDate:
      return "final_date";
    case Field::kMessageState:
      return "message_state";
    case Field::kErrorCode:
      return "error_code";
    case Field::kDestAddresses:
      return "dest_address";
    case Field::kUnsuccessSmes:
      return "unsuccess_sme";
  }
  return "";
}

PDU::PDU(uint32_t command_id, uint32_t command_status, uint32_t sequence_number)
    : command_id_(command_id),
      command_status_(command_status),
      sequence_number_(sequence_number),
      values_(LayoutOf(command_id).size()) {}

PDU PDU::New(uint32_t command_id) {
  return PDU(command_id, 0, NextSequenceNumber());
}

PDU PDU::NewResponse(uint32_t command_id, uint32_t request_seq) {
  return PDU(command_id, 0,
             request_seq != 0 ? request_seq : NextSequenceNumber());
}

int PDU::Index(Field field) const {
  const Layout& l = LayoutOf(command_id_);
  auto it = std::find(l.begin(), l.end(), field);
  return it == l.end() ? -1 : static_cast<int>(it - l.begin());
}

bool PDU::Set(Field field, std::string value) {
  int i = Index(field);
  if (i < 0 || KindOf(field) == Kind::kOctet) return false;
  if (field == Field::kShortMessage) {
    // sm_length is one octet; a longer text keeps only the low octet of its
    // length, as the wire leaves no room for more.
    Set(Field::kSmLength, static_cast<uint8_t>(value.size() & 0xFF));
  }
  values_[static_cast<size_t>(i)] = std::move(value);
  return true;
}

bool PDU::Set(Field field, uint8_t value) {
  int i = Index(field);
  if (i < 0 || KindOf(field) != Kind::kOctet) return false;
  values_[static_cast<size_t>(i)] = value;
  return true;
}

std::optional<std::string> PDU::String(Field field) const {
  int i = Index(field);
  if (i < 0 || !values_[static_cast<size_t>(i)]) return std::nullopt;
  const auto* s = std::get_if<std::string>(&*values_[static_cast<size_t>(i)]);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<uint8_t> PDU::Octet(Field field) const {
  int i = Index(field);
  if (i < 0 || !values_[static_cast<size_t>(i)]) return std::nullopt;
  const auto* v = std::get_if<uint8_t>(&*values_[static_cast<size_t>(i)]);
  if (!v) return std::nullopt;
  return *v;
}

std::string PDU::Encode() const {
  std::string out;
  out.reserve(64);
  PutU32(out, 0);  // command_length, filled in below
  PutU32(out, command_id_);
  PutU32(out, command_status_);
  PutU32(out, sequence_number_);
  const Layout& l = LayoutOf(command_id_);
  for (size_t i = 0; i < l.size(); ++i) {
    const std::optional<Value>& v = values_[i];
    switch (KindOf(l[i])) {
      case Kind::kOctet:
        out.push_back(static_cast<char>(v ? std::get<uint8_t>(*v) : 0));
        break;
      case Kind::kCString:
        PutCString(out, v ? std::get<std::string>(*v) : std::string());
        break;
      case Kind::kShortMessage:
        if (v) out += std::get<std::string>(*v);
        break;
      case Kind::kDestList:
      case Kind::kUnsuccessList:
        if (v && !std::get<std::string>(*v).empty()) {
          out += std::get<std::string>(*v);
        } else {
          out.push_back('\0');  // a count of zero
        }
        break;
    }
  }
  for (const TLV& t : tlvs_) {
    out.push_back(static_cast<char>(t.tag >> 8));
    out.push_back(static_cast<char>(t.tag));
    out.push_back(static_cast<char>(t.value.size() >> 8));
    out.push_back(static_cast<char>(t.value.size()));
    out += t.value;
  }
  uint32_t n = static_cast<uint32_t>(out.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

std::string PDU::Render(bool without_text) const {
  std::string out = "{";
  const Layout& l = LayoutOf(command_id_);
  bool first = true;
  for (size_t i = 0; i < l.size(); ++i) {
    if (without_text && l[i] == Field::kShortMessage) continue;
    if (!first) out.push_back(' ');
    first = false;
    out += FieldName(l[i]);
    out.push_back(':');
    const std::optional<Value>& v = values_[i];
    switch (KindOf(l[i])) {
      case Kind::kOctet:
        out += std::to_string(v ? std::get<uint8_t>(*v) : 0);
        break;
      case Kind::kCString:
      case Kind::kShortMessage:
        if (v) out += std::get<std::string>(*v);
        break;
      case Kind::kDestList:
      case Kind::kUnsuccessList: {
        // The count of entries.
        const std::string* raw = v ? &std::get<std::string>(*v) : nullptr;
        out += std::to_string(
            raw && !raw->empty() ? static_cast<uint8_t>((*raw)[0]) : 0);
        break;
      }
    }
  }
  out.push_back('}');
  return out;
}

PDU NewBindTransceiver(const std::string& system_id,
                       const std::string& password) {
  PDU bind = PDU::New(kBindTransceiver);
  bind.Set(Field::kSystemID, system_id);
  bind.Set(Field::kPassword, password);
  bind.Set(Field::kSystemType, std::string());
  bind.Set(Field::kInterfaceVersion, uint8_t{0x34});
  bind.Set(Field::kAddrTon, uint8_t{0});
  bind.Set(Field::kAddrNpi, uint8_t{0});
  bind.Set(Field::kAddressRange, std::string());
  return bind;
}

errors::Result<Header> DecodeHeader(std::string_view octets) {
  Header h;
  h.command_length = GetU32(octets.data());
  h.command_id = GetU32(octets.data() + 4);
  h.command_status = GetU32(octets.data() + 8);
  h.sequence_number = GetU32(octets.data() + 12);
  if (h.command_length < kMinPDULength) {
    return errors::Error::New(
        "PDU too small: " + std::to_string(h.command_length) + " < " +
        std::to_string(kMinPDULength));
  }
  if (h.command_length > kMaxPDULength) {
    return errors::Error::New(
        "PDU too large: " + std::to_string(h.command_length) + " > " +
        std::to_string(kMaxPDULength));
  }
  return h;
}

errors::Result<PDU> DecodeBody(const Header& h, std::string_view body) {
  const Command* cmd = FindCommand(h.command_id);
  if (!cmd) {
    return errors::Error::New("unknown PDU type: " + HexID(h.command_id));
  }
  if (cmd->treatment == Treatment::kNotImplemented) {
    return errors::Error::New("PDU not implemented: " + HexID(h.command_id));
  }
  PDU pdu(h.command_id, h.command_status, h.sequence_number);
  Cursor c{body};
  const Layout& l = *cmd->layout;
  for (Field f : l) {
    Kind kind = KindOf(f);
    // A body that ends early leaves the remaining parameters unset and has
    // no TLVs. short_message is the exception: sm_length has declared it.
    if (c.left() == 0 && kind != Kind::kShortMessage) return pdu;
    switch (kind) {
      case Kind::kOctet:
        pdu.Set(f, c.Octet());
        break;
      case Kind::kCString: {
        std::string s;
        if (!c.CString(&s)) return pdu;  // no NUL: the parse ends here
        pdu.Set(f, std::move(s));
        break;
      }
      case Kind::kShortMessage: {
        size_t want = pdu.Octet(Field::kSmLength).value_or(0);
        if (c.left() < want) {
          return errors::Error::New("short read for smlength: want " +
                                    std::to_string(want) + ", have " +
                                    std::to_string(c.left()));
        }
        std::string sm(body.substr(c.pos, want));
        c.pos += want;
        if (h.command_id == kDeliverSM &&
            (pdu.Octet(Field::kEsmClass).value_or(0) & 0x40) != 0 &&
            !sm.empty()) {
          size_t udh = static_cast<uint8_t>(sm[0]);
          if (want < udh + 1) {
            return errors::Error::New(
                "smLength is lesser than udhLength+1: have " +
                std::to_string(want) + " and " + std::to_string(udh + 1));
          }
        }
        pdu.Set(f, std::move(sm));
        break;
      }
      case Kind::kDestList:
      case Kind::kUnsuccessList: {
        std::string raw;
        bool complete = ReadList(c, kind, &raw);
        pdu.Set(f, std::move(raw));
        if (!complete) return pdu;
        break;
      }
    }
  }
  // TLVs: fewer than 4 octets left where one would start are ignored.
  while (c.left() >= 4) {
    uint16_t tag = static_cast<uint16_t>(c.Octet() << 8);
    tag = static_cast<uint16_t>(tag | c.Octet());
    size_t len = static_cast<size_t>(c.Octet()) << 8;
    len |= c.Octet();
    if (len > c.left()) {
      char tagbuf[8];
      std::snprintf(tagbuf, sizeof tagbuf, "%04x", tag);
      return errors::Error::New(std::string("not enough data for tag ") +
                                tagbuf + ": want " + std::to_string(len) +
                                ", have " + std::to_string(c.left()));
    }
    pdu.AddTLV(tag, std::string(body.substr(c.pos, len)));
    c.pos += len;
  }
  return pdu;
}

namespace {

// The end of the stream after `got` bytes of a header or body: "EOF" before
// the first, "unexpected EOF" within.
errors::Error Ended(size_t got) {
  return got == 0 ? errors::EndOfStream()
                  : errors::Error::New("unexpected EOF");
}

}  // namespace

errors::Error PDUReader::ReadFull(char* out, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    if (start_ == end_) {
      errors::Result<size_t> r = source_(buf_.data(), buf_.size(), deadline);
      if (!r.ok()) {
        if (r.error().Is(errors::Kind::kEOF)) return Ended(got);
        return r.error();
      }
      if (*r == 0) return Ended(got);  // a source that returns nothing ended
      start_ = 0;
      end_ = *r;
    }
    size_t take = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_.data() + start_, take);
    start_ += take;
    got += take;
  }
  return {};
}

errors::Result<PDU> PDUReader::Read(Deadline deadline) {
  char head[kHeaderLength];
  if (errors::Error err = ReadFull(head, sizeof head, deadline); !err.ok()) {
    return err;
  }
  errors::Result<Header> h = DecodeHeader(std::string_view(head, sizeof head));
  if (!h.ok()) return h.error();
  std::string body(h->command_length - kHeaderLength, '\0');
  if (!body.empty()) {
    if (errors::Error err = ReadFull(body.data(), body.size(), deadline);
        !err.ok()) {
      return err;
    }
  }
  return DecodeBody(*h, body);
}

}  // namespace smpp
