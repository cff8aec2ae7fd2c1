// PDUReader: reads whole PDUs from a byte stream (a connection to the SMSC,
// or bytes in memory in tests and fuzzing) through a 4096-octet buffer, with
// one deadline per PDU.
//
// A PDUReader belongs to one reading thread.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_READER_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_READER_H_

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include "internal/infrastructure/pdu.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/deadline.h"

namespace smpp {

// Reads PDUs from a byte stream through a 4096-octet buffer.
//
// The source reads between 1 and n octets into buf before the deadline; it
// reports the orderly end of the stream as errors::EndOfStream(), of kind
// kEOF (as net::Conn::Read does).
class PDUReader {
 public:
  using Deadline = sys::Deadline;
  using Source =
      std::function<errors::Result<size_t>(char* buf, size_t n, Deadline)>;

  explicit PDUReader(Source source) : source_(std::move(source)) {}
  PDUReader(const PDUReader&) = delete;
  PDUReader& operator=(const PDUReader&) = delete;

  // Reads one whole PDU. The stream ending before its first octet gives
  // "EOF", within the header or the body "unexpected EOF"; other source
  // failures pass through unchanged. After a failure of the body parse the
  // stream stands at the end of that PDU; after any other failure its
  // position is undefined and the stream should be abandoned.
  errors::Result<PDU> Read(Deadline deadline = {});

  // Whether the next Read answers from the octets already buffered,
  // without calling the source: the buffer holds the next PDU whole, or a
  // header whose command_length Read refuses. For a caller that gathers
  // what it writes until its next read would wait.
  bool Ready() const;

 private:
  // Fills out with exactly n octets (io.ReadFull semantics for EOF).
  errors::Error ReadFull(char* out, size_t n, Deadline deadline);

  Source source_;
  std::array<char, kMaxPDULength> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_PDU_READER_H_
