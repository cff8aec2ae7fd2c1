/*
 * Turns SMPP PDUs into octets and back, driven by tables instead of per-command code. A command id
 * selects a row whose layout lists the mandatory parameters in wire order; a PDU keeps one
 * optional value per layout position, so building, encoding, rendering and decoding all walk the
 * same list. The kind of a parameter decides how it is carried and which type its value has. For
 * input, DecodeHeader runs first and bounds the length, then DecodeBody fills a PDU through a
 * cursor. The sequence counter is the only mutable state shared between PDUs.
 */
#include "internal/infrastructure/pdu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace smpp {
namespace {

// How a parameter travels, and so what a PDU stores for it: kOctet is held as a uint8_t, the other
// kinds as a std::string. Encode, Render and DecodeBody each switch on this, so a new kind needs a
// case in all three.
enum class Kind { kOctet, kCString, kShortMessage, kDestList, kUnsuccessList };

// Every parameter the codec knows: its name as the standard writes it and
// how it is carried. Indexed by Field, in the enum's order.
struct FieldInfo {
  // Repeats the row's own index. Only InEnumOrder reads it, to prove that the position is right.
  Field field;
  std::string_view name;
  Kind kind;
};

constexpr FieldInfo kFields[] = {
    {Field::kSystemID, "system_id", Kind::kCString},
    {Field::kPassword, "password", Kind::kCString},
    {Field::kSystemType, "system_type", Kind::kCString},
    {Field::kInterfaceVersion, "interface_version", Kind::kOctet},
    {Field::kAddrTon, "addr_ton", Kind::kOctet},
    {Field::kAddrNpi, "addr_npi", Kind::kOctet},
    {Field::kAddressRange, "address_range", Kind::kCString},
    {Field::kServiceType, "service_type", Kind::kCString},
    {Field::kSourceAddrTon, "source_addr_ton", Kind::kOctet},
    {Field::kSourceAddrNpi, "source_addr_npi", Kind::kOctet},
    {Field::kSourceAddr, "source_addr", Kind::kCString},
    {Field::kDestAddrTon, "dest_addr_ton", Kind::kOctet},
    {Field::kDestAddrNpi, "dest_addr_npi", Kind::kOctet},
    {Field::kDestinationAddr, "destination_addr", Kind::kCString},
    {Field::kEsmClass, "esm_class", Kind::kOctet},
    {Field::kProtocolID, "protocol_id", Kind::kOctet},
    {Field::kPriorityFlag, "priority_flag", Kind::kOctet},
    {Field::kScheduleDeliveryTime, "schedule_delivery_time", Kind::kCString},
    {Field::kValidityPeriod, "validity_period", Kind::kCString},
    {Field::kRegisteredDelivery, "registered_delivery", Kind::kOctet},
    {Field::kReplaceIfPresentFlag, "replace_if_present_flag", Kind::kOctet},
    {Field::kDataCoding, "data_coding", Kind::kOctet},
    {Field::kSmDefaultMsgID, "sm_default_msg_id", Kind::kOctet},
    {Field::kSmLength, "sm_length", Kind::kOctet},
    {Field::kShortMessage, "short_message", Kind::kShortMessage},
    {Field::kMessageID, "message_id", Kind::kCString},
    {Field::kFinalDate, "final_date", Kind::kCString},
    {Field::kMessageState, "message_state", Kind::kOctet},
    {Field::kErrorCode, "error_code", Kind::kOctet},
    {Field::kDestAddresses, "dest_address", Kind::kDestList},
    {Field::kUnsuccessSmes, "unsuccess_sme", Kind::kUnsuccessList},
};

// Checked at compile time so that InfoOf can index the table directly. A row out of place would
// give a parameter another one's name and kind.
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (static_cast<size_t>(kFields[i].field) != i) return false;
  }
  // The loop alone would accept a table that lacks its last rows. The size is measured against the
  // last enumerator, so a Field appended after kUnsuccessSmes has to be named here instead.
  return std::size(kFields) == static_cast<size_t>(Field::kUnsuccessSmes) + 1;
}
static_assert(InEnumOrder(), "kFields must list every Field in enum order");

const FieldInfo& InfoOf(Field f) { return kFields[static_cast<size_t>(f)]; }

Kind KindOf(Field f) { return InfoOf(f).kind; }

using Layout = std::vector<Field>;

// Shared by the three bind requests. As in every layout, the order is both the wire order and the
// index into PDU's values_, so moving an entry changes the encoding.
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

// Takes the first part by value and extends that copy, which leaves kMessageTail intact for the
// next layout built from it.
Layout Concat(Layout a, const Layout& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Seven addressing parameters and the eleven of the tail: sm_length lands at index 16 and
// short_message at 17. DecodeBody depends on that order, since it needs the length before it
// reaches the text.
const Layout& SubmitLayout() {
  static const Layout l =
      Concat({Field::kServiceType, Field::kSourceAddrTon, Field::kSourceAddrNpi,
              Field::kSourceAddr, Field::kDestAddrTon, Field::kDestAddrNpi,
              Field::kDestinationAddr},
             kMessageTail);
  return l;
}

// Differs from SubmitLayout in that one counted list replaces the three destination parameters.
const Layout& SubmitMultiLayout() {
  static const Layout l =
      Concat({Field::kServiceType, Field::kSourceAddrTon, Field::kSourceAddrNpi,
              Field::kSourceAddr, Field::kDestAddresses},
             kMessageTail);
  return l;
}

// How the system treats a received command.
enum class Treatment { kRead, kNotImplemented, kUnknown };

// One row of the command table. The layout is borrowed from objects with static storage and is set
// in each row, so LayoutOf dereferences it without a check.
struct Command {
  uint32_t id;
  const char* name;
  // Consulted by DecodeBody alone. A command marked kNotImplemented still has a name and can still
  // be built, with an empty layout.
  Treatment treatment;
  const Layout* layout;
};

// Serves commands without mandatory parameters, those that are not implemented, and, through
// LayoutOf, ids that have no row.
const Layout kEmpty = {};
const Layout kMessageIDOnly = {Field::kMessageID};
const Layout kSystemIDOnly = {Field::kSystemID};
const Layout kQuerySMLayout = {Field::kMessageID, Field::kSourceAddrTon,
                               Field::kSourceAddrNpi, Field::kSourceAddr};
const Layout kQuerySMRespLayout = {Field::kMessageID, Field::kFinalDate,
                                   Field::kMessageState, Field::kErrorCode};
const Layout kSubmitMultiRespLayout = {Field::kMessageID,
                                       Field::kUnsuccessSmes};

// Finds the row by comparing all 32 bits, so a request and its response (0x4 and 0x80000004) are
// separate entries. The result is null for an unknown id and otherwise points into a static table,
// so callers may keep it.
const Command* FindCommand(uint32_t id) {
  // Built on the first lookup, which also builds the layouts that its rows obtain through function
  // calls.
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

// An unknown id gets the empty layout instead of an error. A PDU with such an id accepts no
// parameters and encodes as its header plus any TLVs.
const Layout& LayoutOf(uint32_t command_id) {
  const Command* c = FindCommand(command_id);
  return c ? *c->layout : kEmpty;
}

// "0x103": lower-case hexadecimal with a 0x prefix and no leading zeros.
std::string HexID(uint32_t v) {
  // The longest result is "0x", eight digits and the terminator, 11 characters.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Writes the highest octet first; each cast keeps the low eight bits of the shifted value. 0x103
// becomes 00 00 01 03.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Reads four octets at p without a bounds check, so the caller must have them available.
uint32_t GetU32(const char* p) {
  auto b = [p](int i) {
    // The step through uint8_t matters where char is signed: an octet of 0x80 would otherwise
    // widen to 0xFFFFFF80 and overwrite the higher octets in the OR.
    return static_cast<uint32_t>(static_cast<uint8_t>(p[i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void PutCString(std::string& out, const std::string& s) {
  out += s;
  // The empty test comes first because back() must not be called on an empty string.
  if (s.empty() || s.back() != '\0') out.push_back('\0');
}

// A read position in a body. Reading past the end is never attempted: the
// callers check left() first.
struct Cursor {
  // A view, not a copy: the octets must outlive the cursor.
  std::string_view b;
  // Never exceeds b.size(). Every method keeps to this, since left() is an unsigned subtraction
  // that would wrap to a huge number otherwise.
  size_t pos = 0;
  size_t left() const { return b.size() - pos; }
  // Needs at least one octet left.
  uint8_t Octet() { return static_cast<uint8_t>(b[pos++]); }
  // Reads up to and past the next NUL; false (and nothing consumed
  // meaningfully) when the body ends first.
  bool CString(std::string* out) {
    size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos) {
      // Jumps to the end so that left() is 0 and nothing further can be read from a broken string.
      pos = b.size();
      return false;
    }
    // The NUL is consumed but not stored; PutCString adds it again on encoding.
    out->assign(b.substr(pos, nul - pos));
    pos = nul + 1;
    return true;
  }
  bool Skip(size_t n) {
    // Compares before advancing, so pos cannot pass the end.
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
  // Read without a check; DecodeBody calls this only with at least one octet left. A count of 0
  // skips the loop and yields that single octet as a complete list.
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
        // The && stops at the first step that runs out of octets, and that step has already moved
        // the cursor to the end of the body.
        complete = c.Skip(2) && c.CString(&ignored);
      } else if (flag == 2) {  // distribution list name
        complete = c.CString(&ignored);
      } else {  // no way to know its length: the parse ends here
        complete = false;
      }
    } else {  // ton, npi, address, error_status_code
      // An entry for address "123" takes 2 + 4 + 4 = 10 octets, the NUL included.
      complete = c.Skip(2) && c.CString(&ignored) && c.Skip(4);
    }
  }
  // Filled in on failure too: raw then holds what was walked, up to the end of the body or just
  // past an unrecognised flag.
  raw->assign(c.b.substr(start, c.pos - start));
  return complete;
}

// The texts of the command_status values the system knows.
struct StatusInfo {
  uint32_t status;
  const char* text;
};

// The codes have gaps, so the table is searched by value and not indexed.
constexpr StatusInfo kStatuses[] = {
    {0x00000000, "OK"},
    {0x00000001, "invalid message length"},
    {0x00000002, "invalid command length"},
    {0x00000003, "invalid command id"},
    {0x00000004, "incorrect bind status for given command"},
    {0x00000005, "already in bound state"},
    {0x00000006, "invalid priority flag"},
    {0x00000007, "invalid registered delivery flag"},
    {0x00000008, "system error"},
    {0x0000000A, "invalid source address"},
    {0x0000000B, "invalid destination address"},
    {0x0000000C, "invalid message id"},
    {0x0000000D, "bind failed"},
    {0x0000000E, "invalid password"},
    {0x0000000F, "invalid system id"},
    {0x00000011, "cancelsm failed"},
    {0x00000013, "replacesm failed"},
    {0x00000014, "message queue full"},
    {0x00000015, "invalid service type"},
    {0x00000033, "invalid number of destinations"},
    {0x00000034, "invalid distribution list name"},
    {0x00000040, "invalid destination flag"},
    {0x00000042, "invalid 'submit with replace' request"},
    {0x00000043, "invalid esm class field data"},
    {0x00000044, "cannot submit to distribution list"},
    {0x00000045, "submitsm or submitmulti failed"},
    {0x00000048, "invalid source address ton"},
    {0x00000049, "invalid source address npi"},
    {0x00000050, "invalid destination address ton"},
    {0x00000051, "invalid destination address npi"},
    {0x00000053, "invalid system type field"},
    {0x00000054, "invalid replace_if_present flag"},
    {0x00000055, "invalid number of messages"},
    {0x00000058, "throttling error"},
    {0x00000061, "invalid scheduled delivery time"},
    {0x00000062, "invalid message validity period (expiry time)"},
    {0x00000063, "predefined message invalid or not found"},
    {0x00000064, "esme receiver temporary app error code"},
    {0x00000065, "esme receiver permanent app error code"},
    {0x00000066, "esme receiver reject message error code"},
    {0x00000067, "querysm request failed"},
    {0x000000C0, "error in the optional part of the pdu body"},
    {0x000000C1, "optional parameter not allowed"},
    {0x000000C2, "invalid parameter length"},
    {0x000000C3, "expected optional parameter missing"},
    {0x000000C4, "invalid optional parameter value"},
    {0x000000FE, "delivery failure (used for datasmresp)"},
    {0x000000FF, "unknown error"},
};

}  // namespace

uint32_t NextSequenceNumber() {
  static std::atomic<uint32_t> counter{0};
  // fetch_add returns the value before the addition, hence the + 1 that makes the first number 1.
  // Relaxed order is enough because no other data is published through the counter.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string CommandName(uint32_t command_id) {
  const Command* c = FindCommand(command_id);
  return c ? c->name : "";
}

std::string CommandStatusText(uint32_t command_status) {
  for (const StatusInfo& s : kStatuses) {
    if (s.status == command_status) return s.text;
  }
  // Reached for codes in the table's gaps too: 0x09 gives "unknown status: 9".
  return "unknown status: " + std::to_string(command_status);
}

std::string_view FieldName(Field field) { return InfoOf(field).name; }

// Sizes values_ from the command's layout, with every entry unset. The id has no setter, so the
// two stay in step and the loops over the layout can index values_ directly.
PDU::PDU(uint32_t command_id, uint32_t command_status, uint32_t sequence_number)
    : command_id_(command_id),
      command_status_(command_status),
      sequence_number_(sequence_number),
      values_(LayoutOf(command_id).size()) {}

PDU PDU::New(uint32_t command_id) {
  return PDU(command_id, 0, NextSequenceNumber());
}

PDU PDU::NewResponse(uint32_t command_id, uint32_t request_seq) {
  // Only the chosen branch is evaluated, so answering a numbered request does not advance the
  // counter.
  return PDU(command_id, 0,
             request_seq != 0 ? request_seq : NextSequenceNumber());
}

// Translates a parameter into its slot in values_, or -1 when the command does not carry it. No
// layout lists a parameter twice, so the first match is the only one.
int PDU::Index(Field field) const {
  const Layout& l = LayoutOf(command_id_);
  auto it = std::find(l.begin(), l.end(), field);
  return it == l.end() ? -1 : static_cast<int>(it - l.begin());
}

bool PDU::Set(Field field, std::string value) {
  int i = Index(field);
  // Refusing octet parameters here, and the others in the overload below, keeps each slot's type
  // in line with its kind. Encode and Render rely on that: std::get throws on the wrong
  // alternative.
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

// Empty for a parameter outside the layout, one not set, and one that holds an octet. A parameter
// set to the empty string is different: it returns an empty string.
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
  // get_if yields null for a string parameter, so asking for the wrong type gives no value instead
  // of an exception.
  const auto* v = std::get_if<uint8_t>(&*values_[static_cast<size_t>(i)]);
  if (!v) return std::nullopt;
  return *v;
}

// Writes the header, then the parameters in layout order, then the TLVs in the order they were
// added. The PDU is not changed, so it can be encoded repeatedly with the same sequence number.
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
        // No terminator is written: the receiver finds the end of the text from sm_length, which
        // precedes it.
        if (v) out += std::get<std::string>(*v);
        break;
      case Kind::kDestList:
      case Kind::kUnsuccessList:
        // A list set to an empty string counts as unset, because even an empty list needs its
        // count octet on the wire.
        if (v && !std::get<std::string>(*v).empty()) {
          out += std::get<std::string>(*v);
        } else {
          out.push_back('\0');  // a count of zero
        }
        break;
    }
  }
  // Each TLV is a two-octet tag, a two-octet length and the value, high octets first. Tag 0x0427
  // with a one-octet value starts 04 27 00 01.
  for (const TLV& t : tlvs_) {
    out.push_back(static_cast<char>(t.tag >> 8));
    out.push_back(static_cast<char>(t.tag));
    out.push_back(static_cast<char>(t.value.size() >> 8));
    out.push_back(static_cast<char>(t.value.size()));
    out += t.value;
  }
  // Known only now, and it includes the 16 header octets: a PDU with no parameters and no TLVs
  // gets 00 00 00 10.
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
    // Skips before the separator is written, so no double space appears. sm_length is still shown.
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
        // Prints the count the list declares, which can exceed the entries present if decoding
        // ended inside it. The cast keeps counts above 127 from turning negative.
        out += std::to_string(
            raw && !raw->empty() ? static_cast<uint8_t>((*raw)[0]) : 0);
        break;
      }
    }
  }
  out.push_back('}');
  return out;
}

// Every call takes a new sequence number. The results of Set are not checked because all seven
// parameters belong to the bind layout and are passed with their matching types.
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

// The caller must supply at least 16 octets, as the four reads use fixed offsets with no size
// check. The command id is not judged here, so PDUReader takes the body off the stream before
// DecodeBody can refuse the command.
errors::Result<Header> DecodeHeader(std::string_view octets) {
  Header h;
  h.command_length = GetU32(octets.data());
  h.command_id = GetU32(octets.data() + 4);
  h.command_status = GetU32(octets.data() + 8);
  h.sequence_number = GetU32(octets.data() + 12);
  // PDUReader subtracts the header length from this unsigned value to size the body; anything
  // below 16 would wrap.
  if (h.command_length < kMinPDULength) {
    return errors::Error::New(
        "PDU too small: " + std::to_string(h.command_length) + " < " +
        std::to_string(kMinPDULength));
  }
  // Also caps the body that PDUReader allocates, at 4096 - 16 = 4080 octets.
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
  // Keeps the header values as received and takes no number from the counter.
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
        // Already decoded, since sm_length comes just before short_message in each layout that has
        // them.
        size_t want = pdu.Octet(Field::kSmLength).value_or(0);
        if (c.left() < want) {
          return errors::Error::New("short read for smlength: want " +
                                    std::to_string(want) + ", have " +
                                    std::to_string(c.left()));
        }
        std::string sm(body.substr(c.pos, want));
        c.pos += want;
        // Applies to deliver_sm alone, and only when bit 0x40 of esm_class is set. The empty test
        // protects the read of sm[0].
        if (h.command_id == kDeliverSM &&
            (pdu.Octet(Field::kEsmClass).value_or(0) & 0x40) != 0 &&
            !sm.empty()) {
          size_t udh = static_cast<uint8_t>(sm[0]);
          // The first octet gives the length of the rest of the user data header, so the header
          // occupies udh + 1. With a first octet of 3, an sm_length of 4 passes and leaves no text
          // after it.
          if (want < udh + 1) {
            return errors::Error::New(
                "smLength is lesser than udhLength+1: have " +
                std::to_string(want) + " and " + std::to_string(udh + 1));
          }
        }
        // Set derives sm_length again from the text, which gives the same number because exactly
        // want octets were taken.
        pdu.Set(f, std::move(sm));
        break;
      }
      case Kind::kDestList:
      case Kind::kUnsuccessList: {
        std::string raw;
        bool complete = ReadList(c, kind, &raw);
        // Stored before the completeness check, so a list that was cut short still keeps the
        // octets that were walked.
        pdu.Set(f, std::move(raw));
        if (!complete) return pdu;
        break;
      }
    }
  }
  // TLVs: fewer than 4 octets left where one would start are ignored.
  while (c.left() >= 4) {
    uint16_t tag = static_cast<uint16_t>(c.Octet() << 8);
    // A separate statement for each octet fixes the reading order; two Octet() calls as operands
    // of one | could run in either order.
    tag = static_cast<uint16_t>(tag | c.Octet());
    size_t len = static_cast<size_t>(c.Octet()) << 8;
    len |= c.Octet();
    // A value that fills the body exactly is accepted.
    if (len > c.left()) {
      char tagbuf[8];
      std::snprintf(tagbuf, sizeof tagbuf, "%04x", tag);
      return errors::Error::New(std::string("not enough data for tag ") +
                                tagbuf + ": want " + std::to_string(len) +
                                ", have " + std::to_string(c.left()));
    }
    // Repeated tags are not merged: each one is appended in the order received.
    pdu.AddTLV(tag, std::string(body.substr(c.pos, len)));
    c.pos += len;
  }
  return pdu;
}

}  // namespace smpp
