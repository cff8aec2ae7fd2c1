// Fuzzes the SMPP PDU reader: arbitrary bytes, served in pieces whose size
// the first byte picks, are read PDU after PDU and checked against framing
// done independently from the same bytes. So the reader must never read past
// a PDU's command_length nor carry bytes wrongly from one PDU to the next,
// each outcome must be the header rule or the body parse of exactly those
// octets, every failure text must be one of the reader's own, and a decoded
// PDU must encode to a body that decodes to the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/pdu_reader.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The texts that the body parse may fail with.
bool KnownBodyFailure(std::string_view text) {
  return StartsWith(text, "PDU not implemented: 0x") ||
         StartsWith(text, "unknown PDU type: 0x") ||
         StartsWith(text, "not enough data for tag ") ||
         StartsWith(text, "short read for smlength: want ") ||
         StartsWith(text, "smLength is lesser than udhLength+1: have ");
}

bool SameError(const errors::Error& a, const errors::Error& b) {
  return a.ok() == b.ok() && (a.ok() || a.text() == b.text());
}

// A decoded PDU, encoded again, decodes to the same header, parameters and
// TLVs. submit_multi is left out: a destination list cut short keeps only
// its raw octets, which a second parse reads differently.
void CheckRoundTrip(const smpp::PDU& p) {
  if (p.command_id() == smpp::kSubmitMulti) return;
  std::string wire = p.Encode();
  if (wire.size() < smpp::kHeaderLength) std::abort();
  smpp::Header h{static_cast<uint32_t>(wire.size()), p.command_id(),
                 p.command_status(), p.sequence_number()};
  errors::Result<smpp::PDU> again =
      smpp::DecodeBody(h, std::string_view(wire).substr(smpp::kHeaderLength));
  if (!again.ok()) std::abort();
  if (again->command_status() != p.command_status() ||
      again->sequence_number() != p.sequence_number() ||
      again->Render(false) != p.Render(false) ||
      again->tlvs().size() != p.tlvs().size()) {
    std::abort();
  }
  for (size_t i = 0; i < p.tlvs().size(); ++i) {
    if (again->tlvs()[i].tag != p.tlvs()[i].tag ||
        again->tlvs()[i].value != p.tlvs()[i].value) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Small pieces try every boundary; the high bit asks for whole buffers.
  size_t piece = (data[0] & 0x80) ? smpp::kMaxPDULength : 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t served = 0;
  smpp::PDUReader reader(
      [&](char* buf, size_t n,
          smpp::PDUReader::Deadline) -> errors::Result<size_t> {
        if (n == 0) std::abort();
        if (served == in.size()) return errors::EndOfStream();
        size_t take = std::min({n, piece, in.size() - served});
        std::memcpy(buf, in.data() + served, take);
        served += take;
        return take;
      });

  // Every PDU read takes at least 16 octets, so this ends.
  size_t pos = 0;
  for (;;) {
    errors::Result<smpp::PDU> got = reader.Read();
    size_t left = in.size() - pos;
    if (left < smpp::kHeaderLength) {
      if (got.ok() ||
          got.error().text() != (left == 0 ? "EOF" : "unexpected EOF")) {
        std::abort();
      }
      return 0;
    }
    errors::Result<smpp::Header> h =
        smpp::DecodeHeader(in.substr(pos, smpp::kHeaderLength));
    if (!h.ok()) {
      if (got.ok() || !SameError(got.error(), h.error())) std::abort();
      return 0;
    }
    if (left < h->command_length) {
      std::string_view want =
          left == smpp::kHeaderLength ? "EOF" : "unexpected EOF";
      if (got.ok() || got.error().text() != want) std::abort();
      return 0;
    }
    std::string_view body = in.substr(pos + smpp::kHeaderLength,
                                      h->command_length - smpp::kHeaderLength);
    errors::Result<smpp::PDU> expect = smpp::DecodeBody(*h, body);
    if (got.ok() != expect.ok()) std::abort();
    if (!got.ok()) {
      if (!SameError(got.error(), expect.error()) ||
          !KnownBodyFailure(got.error().text())) {
        std::abort();
      }
    } else {
      if (got->command_id() != h->command_id ||
          got->command_status() != h->command_status ||
          got->sequence_number() != h->sequence_number ||
          got->Render(false) != expect->Render(false)) {
        std::abort();
      }
      CheckRoundTrip(*got);
    }
    pos += h->command_length;
    // The reader asked for no more than the PDUs it has read, plus what one
    // fill of its buffer may bring beyond them.
    if (served > pos + std::max(piece, smpp::kMaxPDULength)) std::abort();
  }
}
