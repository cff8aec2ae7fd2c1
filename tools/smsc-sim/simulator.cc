#include "tools/smsc-sim/simulator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "internal/infrastructure/message.h"
#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/pdu_reader.h"
#include "internal/infrastructure/receipt.h"
#include "pkg/tls/tls.h"

namespace smscsim {

using smpp::Field;
using smpp::PDU;
using Clock = std::chrono::steady_clock;

// Writes straight to the descriptor, with no stdio buffer, so a process reading the pipe sees the
// line at once. The lock spans the whole loop: a line that takes several partial writes still
// can't be mixed with another session's.
void Out(const std::string& line) {
  static std::mutex mu;
  std::string l = line + "\n";
  std::lock_guard lock(mu);
  const char* p = l.data();
  size_t n = l.size();
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    // A failed write drops the rest of the line; output trouble doesn't stop the simulator.
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

namespace {

constexpr uint32_t kInvalidBindStatus = 0x04;  // ESME_RINVBNDSTS
constexpr uint32_t kQueueFull = 0x14;          // ESME_RMSGQFUL
constexpr uint32_t kThrottled = 0x58;          // ESME_RTHROTTLED

// Builds a PDU header of four big-endian words followed by body zero bytes. The length is only
// what the header claims and isn't checked against the bytes produced, which is how the malformed
// items are made.
std::string Raw(uint32_t length, uint32_t id, uint32_t status, uint32_t seq,
                size_t body) {
  std::string out;
  for (uint32_t v : {length, id, status, seq}) {
    // The high byte goes first: 0x00001234 becomes 00 00 12 34.
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  out.append(body, '\0');
  return out;
}

// The wire form of one item of --send-after-bind; empty for an unknown one.
std::string Unsolicited(const std::string& what) {
  if (what == "enquire_link") return PDU::New(smpp::kEnquireLink).Encode();
  if (what == "unbind") return PDU::New(smpp::kUnbind).Encode();
  if (what == "deliver_sm") {
    PDU p = PDU::New(smpp::kDeliverSM);
    p.Set(Field::kSourceAddr, std::string("15550001111"));
    p.Set(Field::kDestinationAddr, std::string("12345"));
    p.Set(Field::kShortMessage, std::string("hello"));
    return p.Encode();
  }
  uint32_t seq = smpp::NextSequenceNumber();
  // 17 is the 16-byte header plus the single zero byte of body.
  if (what == "data_sm") return Raw(17, smpp::kDataSM, 0, seq, 1);
  if (what == "unknown_pdu") return Raw(16, 0x00001234, 0, seq, 0);
  // Claims 8 bytes, less than a header, yet all 16 are sent; HandleBind relies on that when it
  // reads the sequence number from bytes 12 to 15.
  if (what == "short_pdu") return Raw(8, smpp::kEnquireLink, 0, seq, 0);
  // Claims 5000 bytes but sends 16, so a peer that believes the length waits for 4984 more and
  // takes whatever follows as body.
  if (what == "long_pdu") return Raw(5000, smpp::kEnquireLink, 0, seq, 0);
  return "";
}

// The comma-separated items of value, in order ("" is one empty item).
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    items.push_back(value.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Accepts a number only if the whole string is consumed: "0x0E" gives 14, while "12x", "-1" and a
// bare "0x" fail. A leading zero doesn't mean octal, so "010" is ten. A value too large for 64
// bits fails through ec.
bool ParseUint(std::string_view s, uint64_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// A text as one line: a line break shows as \n (\r for a carriage
// return) and a backslash as \\.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The concatenation element of a user data header (8- or 16-bit
// reference), if it has one.
struct PartOf {
  uint32_t reference = 0;
  uint8_t total = 0, index = 0;
};
std::optional<PartOf> FindPart(std::string_view header) {
  for (size_t i = 0; i + 2 <= header.size();) {
    auto iei = static_cast<uint8_t>(header[i]);
    size_t len = static_cast<uint8_t>(header[i + 1]);
    std::string_view data = header.substr(i + 2);
    if (data.size() < len) return std::nullopt;
    auto at = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
    if (iei == 0x00 && len == 3) return PartOf{at(0), at(1), at(2)};
    if (iei == 0x08 && len == 4) {
      return PartOf{static_cast<uint32_t>(at(0) << 8 | at(1)), at(2), at(3)};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// The stat: word and message_state value of a receipt state's name; an
// empty word for "garbled".
struct ReceiptWord {
  std::string_view name;
  std::string_view stat;
  uint8_t message_state;
};
constexpr ReceiptWord kReceiptWords[] = {
    {"delivered", "DELIVRD", 2}, {"expired", "EXPIRED", 3},
    {"deleted", "DELETED", 4},   {"undeliverable", "UNDELIV", 5},
    {"accepted", "ACCEPTD", 6},  {"unknown", "UNKNOWN", 7},
    {"rejected", "REJECTD", 8},  {"garbled", "", 0},
};

const ReceiptWord* FindReceiptWord(std::string_view name) {
  for (const ReceiptWord& w : kReceiptWords) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// The id a receipt gives the message answered with `id`.
std::string ReceiptID(const Options& o, const std::string& id) {
  switch (o.receipt_ids) {
    case ReceiptIDs::kSame:
      break;
    case ReceiptIDs::kDecimal: {
      uint64_t v = 0;
      std::from_chars(id.data(), id.data() + id.size(), v,
                      o.hex_message_ids ? 16 : 10);
      return std::to_string(v);
    }
    case ReceiptIDs::kPadded:
      return id.size() >= 10 ? id : std::string(10 - id.size(), '0') + id;
  }
  return id;
}

// The deliver_sm that reports `state` for the message submitted as
// `submit` and answered with `id`.
PDU ReceiptPDU(const Options& o, const PDU& submit, const std::string& id,
               const ReceiptWord& state) {
  PDU p = PDU::New(smpp::kDeliverSM);
  p.Set(Field::kSourceAddr,
        submit.String(Field::kDestinationAddr).value_or(""));
  p.Set(Field::kDestinationAddr,
        submit.String(Field::kSourceAddr).value_or(""));
  p.Set(Field::kEsmClass, uint8_t{0x04});
  if (state.stat.empty()) {
    p.Set(Field::kShortMessage, std::string("this is not a receipt"));
    return p;
  }
  const std::string rid = ReceiptID(o, id);
  const bool delivered = state.message_state == 2;
  // The code itself stays out of the receipt: its text: field is empty.
  p.Set(Field::kShortMessage,
        "id:" + rid + " sub:001 dlvrd:" + (delivered ? "001" : "000") +
            " submit date:2701011200 done date:2701011201 stat:" +
            std::string(state.stat) + " err:" + (delivered ? "000" : "001") +
            " text:");
  if (o.receipt_tlvs) {
    p.AddTLV(smpp::kTagReceiptedMessageID, rid + '\0');
    p.AddTLV(smpp::kTagMessageState,
             std::string(1, static_cast<char>(state.message_state)));
  }
  return p;
}

}  // namespace

// The parts of concatenated messages, from every session (the parts of one
// message may come over several binds), until each message is whole.
class Reassembly {
 public:
  // Keeps part `index` of the message keyed by `key`; the parts in order,
  // joined, once the last one of `total` has come.
  std::optional<std::string> Add(const std::string& key, const PartOf& part,
                                 std::string body) {
    std::lock_guard l(mu_);
    // Messages never completed must not grow without bound.
    if (pending_.size() >= kMaxPending) pending_.clear();
    std::map<uint8_t, std::string>& parts = pending_[key];
    parts[part.index] = std::move(body);
    for (uint8_t i = 1; i <= part.total; ++i) {
      if (parts.count(i) == 0) return std::nullopt;
    }
    std::string whole;
    for (uint8_t i = 1; i <= part.total; ++i) whole += parts[i];
    pending_.erase(key);
    return whole;
  }

 private:
  static constexpr size_t kMaxPending = 4096;
  std::mutex mu_;
  std::map<std::string, std::map<uint8_t, std::string>>
      pending_;  // guarded by mu_
};

// One SMPP session with a client: a reader thread and a timer thread for
// delayed writes.
class Session {
 public:
  Session(std::unique_ptr<net::Stream> conn, const Options& options, int id,
          Reassembly& reassembly, Simulator* sim)
      : conn_(std::move(conn)),
        options_(options),
        id_(id),
        reassembly_(reassembly),
        sim_(sim) {}

  void Start() {
    timer_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
    reader_ = std::jthread([this](std::stop_token st) { ReadLoop(st); });
  }

  void Close() { conn_->Shutdown(); }

  // Ends the session from another thread; called from one of its own threads it would wait for
  // itself. The reader is joined before the timer is stopped, because the reader is what queues
  // new timers.
  void Join() {
    Close();
    if (reader_.joinable()) reader_.join();
    if (timer_.joinable()) {
      // Wakes the timer thread through its stop token. An action already running finishes; those
      // still queued are dropped.
      timer_.request_stop();
      timer_.join();
    }
  }

  bool done() const { return done_.load(); }
  bool bound() const { return bound_.load() && !done_.load(); }
  int id() const { return id_; }

  void Write(const std::string& wire) {
    std::lock_guard l(write_mu_);
    conn_->Write(wire, {});  // a failure shows up as a failed read
  }

 private:
  // Runs action after delay on the timer thread (at once, on this thread,
  // without a delay).
  void After(std::chrono::milliseconds delay, std::function<void()> action) {
    // Running inline means that, with no delay, the effect is complete before the reader takes the
    // next PDU.
    if (delay.count() <= 0) {
      action();
      return;
    }
    {
      std::lock_guard l(timer_mu_);
      // Entries with equal due times keep their insertion order, so a bind answer queued before
      // the --send-after-bind items also goes out before them.
      timers_.emplace(Clock::now() + delay, std::move(action));
    }
    timer_cv_.notify_all();
  }

  void WriteAfter(std::chrono::milliseconds delay, std::string wire) {
    After(delay, [this, wire = std::move(wire)] { Write(wire); });
  }

  // Sleeps while the queue is empty or its head isn't due, and runs one action per pass. The lock
  // is held except while waiting or running an action.
  void TimerLoop(std::stop_token st) {
    std::unique_lock l(timer_mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        timer_cv_.wait(l, st, [this] { return !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin()->first;
      if (Clock::now() < first) {
        timer_cv_.wait_until(l, st, first, [] { return false; });
        continue;
      }
      // The action is moved out and erased before unlocking, so nothing refers to the map while
      // the reader may be adding to it. Running it unlocked also keeps a slow write from blocking
      // After.
      std::function<void()> action = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      l.unlock();
      action();
      l.lock();
    }
  }

  // Lines that must appear even with --quiet bypass this and call Out directly.
  void Log(const std::string& line) {
    if (!options_.quiet) Out(line);
  }
  // A line about one PDU: left out when brief.
  void LogPDU(const std::string& line) {
    if (!options_.brief) Log(line);
  }

  // Logs the bind and answers it as --bind says. Only the accept mode with matching credentials
  // goes on to mark the session bound and send the --send-after-bind list; the other paths return
  // early and leave bound_ as it was.
  void HandleBind(const PDU& p) {
    // A response's command_id is the request's with the top bit set: bind_transceiver 0x00000009
    // is answered with 0x80000009.
    uint32_t resp_id = p.command_id() | 0x80000000;
    std::string id = p.String(Field::kSystemID).value_or("");
    std::string pw = p.String(Field::kPassword).value_or("");
    // len is the size of the PDU when encoded again, not a count of the bytes received.
    std::string who = "bind system_id=" + id +
                      " seq=" + std::to_string(p.sequence_number()) +
                      " len=" + std::to_string(p.Encode().size());
    switch (options_.bind) {
      case BindMode::kSilent:
        Log(who + " result=silent");
        return;
      case BindMode::kNack: {
        PDU r = PDU::NewResponse(smpp::kGenericNack, p.sequence_number());
        // --bind-status serves two modes with different defaults, 0 here and 0x0D for refuse, so
        // the option stays unset until each mode fills in its own.
        r.set_command_status(options_.bind_status.value_or(0));
        Log(who + " result=nack");
        WriteAfter(options_.bind_delay, r.Encode());
        return;
      }
      case BindMode::kRefuse: {
        PDU r = PDU::NewResponse(resp_id, p.sequence_number());
        r.set_command_status(options_.bind_status.value_or(0x0D));
        r.Set(Field::kSystemID, std::string("smsc-sim"));
        Log(who + " result=refused");
        WriteAfter(options_.bind_delay, r.Encode());
        return;
      }
      case BindMode::kAccept:
        break;
    }
    uint32_t status = 0;
    // An empty option accepts anything. The system_id is checked first, so a client with both
    // values wrong gets 0x0F.
    if (!options_.system_id.empty() && id != options_.system_id) {
      status = 0x0F;  // invalid system id
    } else if (!options_.password.empty() && pw != options_.password) {
      status = 0x0E;  // invalid password
    }
    PDU r = PDU::NewResponse(resp_id, p.sequence_number());
    r.set_command_status(status);
    r.Set(Field::kSystemID, std::string("smsc-sim"));
    Log(who + (status == 0 ? " result=accepted" : " result=refused"));
    // The connection stays open after a refusal, and the client may bind again.
    if (status != 0) {
      WriteAfter(options_.bind_delay, r.Encode());
      return;
    }
    // Bound from the moment the answer goes out: a request read after that
    // is served. (Marked just before the write, so that a client's answer to
    // the bind_resp can never find the session still unbound.)
    After(options_.bind_delay, [this, wire = r.Encode()] {
      bound_ = true;
      Write(wire);
    });
    // Each item gets its own timer: with a bind delay of 300 and a send delay of 100, the list is
    // due about 400 ms after the bind was read.
    for (const std::string& what : options_.send_after_bind) {
      std::string wire = Unsolicited(what);
      // Unsolicited returns only bytes, so the sequence number is read back from the last header
      // word. The uint8_t casts keep a byte of 0x80 or more from being sign-extended into the
      // higher ones.
      uint32_t seq =
          static_cast<uint32_t>(static_cast<uint8_t>(wire[12])) << 24 |
          static_cast<uint32_t>(static_cast<uint8_t>(wire[13])) << 16 |
          static_cast<uint32_t>(static_cast<uint8_t>(wire[14])) << 8 |
          static_cast<uint32_t>(static_cast<uint8_t>(wire[15]));
      // Printed when the item is scheduled, which may be well before it is written.
      LogPDU("send " + what + " seq=" + std::to_string(seq));
      WriteAfter(options_.bind_delay + options_.send_delay, std::move(wire));
    }
  }

  // A request other than a bind on a session that is not bound: answered
  // with ESME_RINVBNDSTS in its own response, and not acted on. (The reader
  // has refused command_ids it does not know, so every request has one.)
  void RefuseUnbound(const PDU& p) {
    Out("unbound " + smpp::CommandName(p.command_id()) +
        " seq=" + std::to_string(p.sequence_number()));
    PDU r = PDU::NewResponse(p.command_id() | 0x80000000, p.sequence_number());
    r.set_command_status(kInvalidBindStatus);
    // Written at once, so a refusal can overtake a bind answer still waiting on the timer.
    Write(r.Encode());
  }

  // Whether the --max-rate bucket (N tokens, refilled at N a second) has a
  // token for a submit now; takes it if so.
  bool TakeRateToken() {
    // Zero means no limit.
    if (options_.max_rate <= 0) return true;
    const double cap = options_.max_rate;
    Clock::time_point now = Clock::now();
    // The first submit finds a full bucket, so a burst of max_rate passes immediately.
    if (!rate_started_) {
      rate_started_ = true;
      tokens_ = cap;
    } else {
      // Refills in proportion to the time passed, capped so that an idle session can't save up
      // more than one bucket. With a rate of 2 and an empty bucket, 0.25 s gives 0.5, which is
      // refused; another 0.25 s gives 1.0, which passes.
      tokens_ = std::min(
          cap,
          tokens_ +
              cap * std::chrono::duration<double>(now - refilled_).count());
    }
    // Moved on even when the submit is refused; the fraction earned so far stays in tokens_, so
    // nothing is counted twice or lost.
    refilled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Returns false when the session should end.
  bool HandleSubmit(const PDU& p) {
    ++submits_;
    const std::string to = p.String(Field::kDestinationAddr).value_or("");
    // Refusals of a busy SMSC: beyond the contracted rate, or beyond the
    // window of unanswered submits. Nothing is texted.
    uint32_t refusal = 0;
    if (!TakeRateToken()) {
      refusal = kThrottled;
      ++throttled_;
      Log("throttled to=" + to + " seq=" + std::to_string(p.sequence_number()));
    } else if (options_.window > 0 && unanswered_.load() >= options_.window) {
      refusal = kQueueFull;
      ++queue_full_;
      Log("queue full to=" + to +
          " seq=" + std::to_string(p.sequence_number()));
    }
    if (refusal != 0) {
      PDU r = PDU::NewResponse(smpp::kSubmitSMResp, p.sequence_number());
      r.set_command_status(refusal);
      Write(r.Encode());
      return options_.drop_after == 0 || submits_ < options_.drop_after;
    }
    ShowMessage(p, to);
    std::string wire;
    switch (options_.submit) {
      case SubmitMode::kSilent:
        break;
      case SubmitMode::kNack: {
        PDU r = PDU::NewResponse(smpp::kGenericNack, p.sequence_number());
        r.set_command_status(options_.submit_status.value_or(0));
        wire = r.Encode();
        break;
      }
      case SubmitMode::kStatus:
      case SubmitMode::kOK: {
        PDU r = PDU::NewResponse(smpp::kSubmitSMResp, p.sequence_number());
        if (options_.submit == SubmitMode::kStatus) {
          r.set_command_status(options_.submit_status.value_or(0x08));
        } else {
          static std::atomic<uint64_t> next_id{0};
          const uint64_t n = ++next_id;
          char hex[24];
          std::snprintf(hex, sizeof hex, "%llX",
                        static_cast<unsigned long long>(n + 0xA000));
          const std::string id =
              options_.hex_message_ids ? hex : std::to_string(n);
          r.Set(Field::kMessageID, id);
          if (options_.receipts &&
              (p.Octet(Field::kRegisteredDelivery).value_or(0) & 0x01) != 0) {
            const std::string name = sim_->NextReceiptState();
            const ReceiptWord& word = *FindReceiptWord(name);
            PDU receipt = ReceiptPDU(options_, p, id, word);
            sim_->QueueReceipt(
                id_, receipt.Encode(),
                "receipt to=" + p.String(Field::kDestinationAddr).value_or("") +
                    " id=" + id + " state=" + name);
          }
        }
        wire = r.Encode();
        break;
      }
    }
    // Unanswered from now until its answer is written (for good, when
    // silent).
    int now_unanswered = ++unanswered_;
    if (now_unanswered > max_unanswered_) max_unanswered_ = now_unanswered;
    if (!wire.empty()) {
      After(options_.submit_delay, [this, wire = std::move(wire)] {
        --unanswered_;
        Write(wire);
      });
    }
    return options_.drop_after == 0 || submits_ < options_.drop_after;
  }

  // The message as the phone shows it: "SMS to=... from=... text=..." for
  // a whole one (decoded by its data_coding, from message_payload when it
  // has one); for a part of a concatenated message "SMS part to=... from=...
  // ref=R part=I/T", and the whole message's line once its last part has
  // come.
  void ShowMessage(const PDU& p, const std::string& to) {
    const std::string from = p.String(Field::kSourceAddr).value_or("");
    const uint8_t coding = p.Octet(Field::kDataCoding).value_or(0);
    std::string sm = p.String(Field::kShortMessage).value_or("");
    for (const smpp::TLV& t : p.tlvs()) {
      if (t.tag == smpp::kTagMessagePayload) sm = t.value;
    }
    const std::string who = "to=" + to + " from=" + from;
    if ((p.Octet(Field::kEsmClass).value_or(0) & smpp::kEsmClassUDHI) != 0 &&
        !sm.empty()) {
      size_t udh = static_cast<uint8_t>(sm[0]);
      std::string_view header = std::string_view(sm).substr(1, udh);
      std::string body = sm.substr(std::min(sm.size(), udh + 1));
      std::optional<PartOf> part = FindPart(header);
      if (part && part->total > 1) {
        LogPDU("SMS part " + who + " ref=" + std::to_string(part->reference) +
               " part=" + std::to_string(part->index) + "/" +
               std::to_string(part->total));
        std::optional<std::string> whole =
            reassembly_.Add(who + " ref=" + std::to_string(part->reference) +
                                " total=" + std::to_string(part->total),
                            *part, std::move(body));
        if (whole) {
          Log("SMS " + who +
              " text=" + OneLine(smpp::DecodeText(coding, *whole)));
        }
        return;
      }
      sm = std::move(body);
    }
    Log("SMS " + who + " text=" + OneLine(smpp::DecodeText(coding, sm)));
  }

  // "session N ended: <why> submits=... texted=... throttled=...
  // queue_full=... max_unanswered=...", printed even when quiet.
  void Summary(const std::string& why) {
    // Each submit is throttled, refused for a full queue, or texted, so the rest is the texted
    // count: 3 - 1 - 1 = 1.
    const int texted = submits_ - throttled_ - queue_full_;
    Out("session " + std::to_string(id_) + " ended: " + why + " submits=" +
        std::to_string(submits_) + " texted=" + std::to_string(texted) +
        " throttled=" + std::to_string(throttled_) +
        " queue_full=" + std::to_string(queue_full_) +
        " max_unanswered=" + std::to_string(max_unanswered_));
  }

  void ReadLoop(std::stop_token) {
    smpp::PDUReader reader(
        [this](char* buf, size_t n, smpp::PDUReader::Deadline d) {
          return conn_->Read(buf, n, d);
        });
    for (;;) {
      errors::Result<PDU> r = reader.Read();
      if (!r.ok()) {
        Summary(r.error().text());
        break;
      }
      const PDU& p = *r;
      uint32_t id = p.command_id();
      if (id == smpp::kBindTransceiver || id == smpp::kBindTransmitter ||
          id == smpp::kBindReceiver) {
        HandleBind(p);
      } else if ((id & 0x80000000) == 0 && !bound_) {
        RefuseUnbound(p);
      } else if (id == smpp::kSubmitSM) {
        if (!HandleSubmit(p)) {
          Log("session dropped after " + std::to_string(submits_) + " submits");
          Close();
        }
      } else {
        LogPDU("recv " + smpp::CommandName(id) +
               " seq=" + std::to_string(p.sequence_number()) +
               " status=" + std::to_string(p.command_status()) +
               " len=" + std::to_string(p.Encode().size()));
        if (id == smpp::kEnquireLink) {
          if (options_.enquire_link_answers < 0 ||
              enquire_answers_ < options_.enquire_link_answers) {
            ++enquire_answers_;
            Write(PDU::NewResponse(smpp::kEnquireLinkResp, p.sequence_number())
                      .Encode());
          }
        } else if (id == smpp::kUnbind) {
          Write(PDU::NewResponse(smpp::kUnbindResp, p.sequence_number())
                    .Encode());
        } else if ((id & 0x80000000) == 0) {
          PDU nack = PDU::NewResponse(smpp::kGenericNack, p.sequence_number());
          nack.set_command_status(0x03);  // invalid command id
          Write(nack.Encode());
        }
      }
    }
    done_ = true;
  }

  std::unique_ptr<net::Stream> conn_;
  const Options& options_;
  std::mutex write_mu_;
  const int id_;
  Reassembly& reassembly_;
  Simulator* const sim_;
  int submits_ = 0;         // reader thread only
  int throttled_ = 0;       // reader thread only
  int queue_full_ = 0;      // reader thread only
  int max_unanswered_ = 0;  // reader thread only
  // Raised by the reader and lowered by whichever thread writes the answer, hence atomic.
  std::atomic<int> unanswered_{0};
  bool rate_started_ = false;   // reader thread only
  double tokens_ = 0;           // reader thread only
  Clock::time_point refilled_;  // reader thread only
  int enquire_answers_ = 0;     // reader thread only
  // Set on the timer thread when the bind answer is delayed and read by the reader, hence atomic;
  // nothing clears it.
  std::atomic<bool> bound_{false};
  std::atomic<bool> done_{false};

  std::mutex timer_mu_;
  // The _any variant is needed for waits that take a stop_token.
  std::condition_variable_any timer_cv_;
  std::multimap<Clock::time_point, std::function<void()>>
      timers_;  // guarded by timer_mu_

  // The threads are declared last so that they are destroyed, and thereby joined, before the
  // mutexes, queue and connection they use.
  std::jthread timer_;
  std::jthread reader_;
};

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      reassembly_(std::make_unique<Reassembly>()) {}

Simulator::~Simulator() { Shutdown(); }

errors::Error Simulator::Start() {
  auto l = net::Listener::Listen("127.0.0.1:" + std::to_string(options_.port));
  if (!l.ok()) return l.error();
  listener_ = std::move(*l);
  if (!options_.tls_cert.empty() || !options_.tls_key.empty()) {
    auto ctx = tls::ServerContext::New(tls::ServerFiles{
        options_.tls_cert, options_.tls_key, options_.tls_client_ca});
    if (!ctx.ok()) return ctx.error();
    tls_ = *ctx;
  }
  if (options_.receipts) {
    receipter_ = std::jthread([this](std::stop_token st) { ReceiptLoop(st); });
  }
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  return {};
}

std::string Simulator::NextReceiptState() {
  std::lock_guard l(receipts_mu_);
  const std::vector<std::string>& all = options_.receipt_states;
  return all[next_state_++ % all.size()];
}

void Simulator::QueueReceipt(int from, std::string wire, std::string line) {
  bool was_empty = false;
  {
    std::lock_guard l(receipts_mu_);
    was_empty = receipts_.empty();
    const Clock::time_point due = Clock::now() + *options_.receipts;
    for (int i = 0; i < options_.receipt_copies; ++i) {
      receipts_.push_back(DueReceipt{due, from, wire, line});
    }
  }
  // The loop waits for the first receipt's time; one queued behind it is
  // never due earlier, so only an empty queue's waiter needs waking.
  if (was_empty) receipts_cv_.notify_all();
}

void Simulator::ReceiptLoop(std::stop_token st) {
  std::unique_lock l(receipts_mu_);
  while (!st.stop_requested()) {
    if (receipts_.empty()) {
      receipts_cv_.wait(l, st, [this] { return !receipts_.empty(); });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < receipts_.front().due) {
      receipts_cv_.wait_until(l, st, receipts_.front().due,
                              [] { return false; });
      continue;
    }
    std::vector<DueReceipt> due;
    while (!receipts_.empty() && receipts_.front().due <= now) {
      due.push_back(std::move(receipts_.front()));
      receipts_.pop_front();
    }
    l.unlock();
    // The route's session, else any bound one; a receipt that finds no
    // bound session is dropped, as the message is long settled.
    std::vector<std::shared_ptr<Session>> bound;
    {
      std::lock_guard sl(mu_);
      for (const auto& s : sessions_) {
        if (s->bound()) bound.push_back(s);
      }
    }
    // Each session's receipts in their order, in one write.
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> writes;
    for (DueReceipt& r : due) {
      std::shared_ptr<Session> to;
      for (const auto& s : bound) {
        const bool same = s->id() == r.from;
        const bool wanted =
            options_.receipt_route == ReceiptRoute::kSame ? same : !same;
        if (wanted) {
          to = s;
          break;
        }
        if (!to) to = s;
      }
      if (!to) continue;
      if (!options_.quiet) {
        Out(r.line + " session=" + std::to_string(to->id()));
      }
      auto w = std::find_if(writes.begin(), writes.end(),
                            [&](const auto& x) { return x.first == to; });
      if (w == writes.end()) {
        writes.emplace_back(to, std::move(r.wire));
      } else {
        w->second += r.wire;
      }
    }
    for (const auto& [to, wire] : writes) to->Write(wire);
    l.lock();
  }
}

void Simulator::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    errors::Result<net::Conn> c = listener_.Accept();
    if (!c.ok()) {
      if (st.stop_requested()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto tcp = std::make_unique<net::Conn>(std::move(*c));
    std::unique_ptr<net::Stream> conn;
    if (!tls_) {
      conn = std::move(tcp);
    } else {
      // On the acceptor: a client that stalls its handshake holds up the
      // next accept for the few seconds it is given, no more.
      auto upgraded = tls_->Upgrade(std::move(tcp), "",
                                    net::After(std::chrono::seconds(5)));
      if (!upgraded.ok()) {
        if (!options_.quiet)
          Out("tls handshake failed: " + upgraded.error().text());
        continue;
      }
      conn = std::move(*upgraded);
    }
    auto s = std::make_shared<Session>(std::move(conn), options_,
                                       ++sessions_made_, *reassembly_, this);
    std::vector<std::shared_ptr<Session>> finished;
    {
      std::lock_guard l(mu_);
      // Reap the sessions that have ended.
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->done()) {
          finished.push_back(std::move(*it));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      sessions_.push_back(s);
    }
    for (auto& f : finished) f->Join();
    s->Start();
  }
}

void Simulator::Shutdown() {
  if (receipter_.joinable()) {
    receipter_.request_stop();
    receipter_.join();
  }
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    listener_.Shutdown();
    acceptor_.join();
  }
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(mu_);
    all.swap(sessions_);
  }
  for (auto& s : all) s->Join();
}

// Kept by hand beside ParseFlags. The status defaults it quotes, 0x0D and 0x08, are set in
// HandleBind and HandleSubmit, so a change there must be repeated here.
std::string Usage() {
  return R"(usage: smsc-sim [flags]

An SMPP 3.4 SMSC for development and tests. Listens on 127.0.0.1, serves
any number of sessions, and prints each submitted message as
  SMS to=<destination> from=<source> text=<text>
with the text decoded as a phone shows it (GSM 03.38 for data_coding 0,
Latin-1 for 3, UCS-2 for 8; from message_payload when the submit has one),
line breaks as \n and a backslash as \\. The parts of a concatenated
message (esm_class 0x40, a user data header) are printed as
  SMS part to=<destination> from=<source> ref=R part=I/T
(not with --brief) and the message's line once every part has come.
The first line of output is "listening on 127.0.0.1:PORT".
SIGINT or SIGTERM ends it.

  --port=N                 port to listen on (default 2775; 0 picks a free one)
  --system-id=ID           accept only this system_id (else 0x0F, invalid system id)
  --password=PW            accept only this password (else 0x0E, invalid password)
  --bind=MODE              accept (default), refuse, nack (generic_nack) or silent
  --bind-status=N          command_status for --bind=refuse (default 0x0D) or
                           --bind=nack (default 0)
  --bind-delay=MS          answer binds after MS milliseconds; until a bind is
                           answered, the session is not bound and other
                           requests get ESME_RINVBNDSTS (printed as
                           "unbound <command> seq=N" even with --quiet)
  --submit=MODE            ok (default: submit_sm_resp with a message_id),
                           status, silent (never answered) or nack
  --submit-status=N        command_status for --submit=status (default 0x08)
                           or --submit=nack (default 0)
  --submit-delay=MS        answer submit_sm after MS milliseconds
  --send-after-bind=LIST   send these after a successful bind, in order:
                           enquire_link, deliver_sm, unbind, and the malformed
                           data_sm, unknown_pdu, short_pdu (length 8),
                           long_pdu (length 5000)
  --send-delay=MS          wait MS milliseconds before sending that list
  --enquire-link-answers=N answer only the first N enquire_link of a session
                           (0: never answer)
  --drop-after=K           close a session after its K-th submit_sm
  --max-rate=N             answer submit_sm beyond N a second per session
                           (a bucket of N, refilled at N a second) with
                           ESME_RTHROTTLED (0x58); nothing is texted
  --window=N               answer submit_sm beyond N unanswered ones of a
                           session with ESME_RMSGQFUL (0x14); nothing is texted
  --receipts=MS            send a delivery receipt MS milliseconds after
                           answering each submit_sm that asks for one
                           (registered_delivery 1), printed as
                           "receipt to=... id=... state=... session=N"
  --receipt-states=LIST    the states receipts report, in turn (default
                           delivered): delivered, expired, deleted,
                           undeliverable, accepted, unknown, rejected, and
                           garbled (a receipt without id or state)
  --receipt-tlvs           receipts also carry the receipted_message_id and
                           message_state TLVs (default: the text alone)
  --message-ids=FORM       submit_sm_resp message_id: decimal (default: 1,
                           2, ...) or hex (upper case: A001, A002, ...)
  --receipt-ids=FORM       the id in receipts: same (default), decimal (the
                           id's value in decimal) or padded (zeros to 10)
  --receipt-route=ROUTE    same (default: the submitting session, else any
                           bound one) or other (any other bound session)
  --receipt-copies=N       send each receipt N times (default 1)
  --tls-cert=FILE          serve SMPP over TLS with this certificate (PEM),
                           with --tls-key
  --tls-key=FILE           the certificate's private key (PEM)
  --tls-client-ca=FILE     with --tls-cert: require a client certificate
                           signed by this CA (PEM)
  --brief                  print binds, session ends and messages, not every
                           PDU received or sent
  --quiet                  print only the listening line, "unbound ..." lines
                           and the summary of each session that ends
  --help                   this text
Numbers may be decimal or 0x-prefixed hexadecimal.
)";
}

errors::Result<Options> ParseFlags(const std::vector<std::string>& args,
                                   bool* help) {
  Options o;
  *help = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      *help = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "--brief") {
      o.brief = true;
      continue;
    }
    if (arg == "--receipt-tlvs") {
      o.receipt_tlvs = true;
      continue;
    }
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      return errors::Error::New("unknown flag: " + arg);
    }
    std::string name = arg.substr(2, eq - 2);
    std::string value = arg.substr(eq + 1);
    auto bad = [&] {
      return errors::Error::New("bad value for --" + name + ": " + value);
    };
    uint64_t n = 0;
    auto number = [&](uint64_t max) {
      return ParseUint(value, &n) && n <= max;
    };
    if (name == "port") {
      if (!number(65535)) return bad();
      o.port = static_cast<int>(n);
    } else if (name == "tls-cert") {
      o.tls_cert = value;
    } else if (name == "tls-key") {
      o.tls_key = value;
    } else if (name == "tls-client-ca") {
      o.tls_client_ca = value;
    } else if (name == "system-id") {
      o.system_id = value;
    } else if (name == "password") {
      o.password = value;
    } else if (name == "bind") {
      if (value == "accept")
        o.bind = BindMode::kAccept;
      else if (value == "refuse")
        o.bind = BindMode::kRefuse;
      else if (value == "nack")
        o.bind = BindMode::kNack;
      else if (value == "silent")
        o.bind = BindMode::kSilent;
      else
        return bad();
    } else if (name == "bind-delay") {
      if (!number(3600000)) return bad();
      o.bind_delay = std::chrono::milliseconds(n);
    } else if (name == "bind-status") {
      if (!number(UINT32_MAX)) return bad();
      o.bind_status = static_cast<uint32_t>(n);
    } else if (name == "submit") {
      if (value == "ok")
        o.submit = SubmitMode::kOK;
      else if (value == "status")
        o.submit = SubmitMode::kStatus;
      else if (value == "silent")
        o.submit = SubmitMode::kSilent;
      else if (value == "nack")
        o.submit = SubmitMode::kNack;
      else
        return bad();
    } else if (name == "submit-status") {
      if (!number(UINT32_MAX)) return bad();
      o.submit_status = static_cast<uint32_t>(n);
    } else if (name == "submit-delay") {
      if (!number(3600000)) return bad();
      o.submit_delay = std::chrono::milliseconds(n);
    } else if (name == "send-after-bind") {
      o.send_after_bind = SplitList(value);
      for (const std::string& item : o.send_after_bind) {
        if (Unsolicited(item).empty()) return bad();
      }
    } else if (name == "send-delay") {
      if (!number(3600000)) return bad();
      o.send_delay = std::chrono::milliseconds(n);
    } else if (name == "enquire-link-answers") {
      if (!number(INT32_MAX)) return bad();
      o.enquire_link_answers = static_cast<int>(n);
    } else if (name == "max-rate") {
      if (!number(INT32_MAX)) return bad();
      o.max_rate = static_cast<int>(n);
    } else if (name == "window") {
      if (!number(INT32_MAX)) return bad();
      o.window = static_cast<int>(n);
    } else if (name == "receipts") {
      if (!number(3600000)) return bad();
      o.receipts = std::chrono::milliseconds(n);
    } else if (name == "receipt-states") {
      o.receipt_states = SplitList(value);
      for (const std::string& item : o.receipt_states) {
        if (!FindReceiptWord(item)) return bad();
      }
    } else if (name == "message-ids") {
      if (value != "decimal" && value != "hex") return bad();
      o.hex_message_ids = value == "hex";
    } else if (name == "receipt-ids") {
      if (value == "same")
        o.receipt_ids = ReceiptIDs::kSame;
      else if (value == "decimal")
        o.receipt_ids = ReceiptIDs::kDecimal;
      else if (value == "padded")
        o.receipt_ids = ReceiptIDs::kPadded;
      else
        return bad();
    } else if (name == "receipt-route") {
      if (value == "same")
        o.receipt_route = ReceiptRoute::kSame;
      else if (value == "other")
        o.receipt_route = ReceiptRoute::kOther;
      else
        return bad();
    } else if (name == "receipt-copies") {
      if (!number(100) || n == 0) return bad();
      o.receipt_copies = static_cast<int>(n);
    } else if (name == "drop-after") {
      if (!number(INT32_MAX)) return bad();
      o.drop_after = static_cast<int>(n);
    } else {
      return errors::Error::New("unknown flag: --" + name);
    }
  }
  return o;
}

}  // namespace smscsim
