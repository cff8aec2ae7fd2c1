#include "internal/infrastructure/session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pkg/sys/thread.h"

namespace smpp {
namespace {

using std::chrono::steady_clock;

const char kDefaultAddress[] = "localhost:2775";

// Sleeps for d, or less when st is stopped; returns whether it slept the
// whole time.
bool SleepFor(std::chrono::milliseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace

// ---- StatusQueue ----

bool StatusQueue::Put(StatusReport r) {
  {
    std::lock_guard l(mu_);
    if (report_) return false;
    report_ = std::move(r);
  }
  cv_.notify_one();
  return true;
}

StatusReport StatusQueue::Take() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return report_.has_value(); });
  StatusReport r = std::move(*report_);
  report_.reset();
  return r;
}

std::optional<StatusReport> StatusQueue::TakeFor(
    std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [this] { return report_.has_value(); })) {
    return std::nullopt;
  }
  StatusReport r = std::move(*report_);
  report_.reset();
  return r;
}

// ---- reply slots and the hand-over ----

void SMPPSession::ReplySlot::Offer(errors::Result<PDU> v) {
  {
    std::lock_guard l(mu);
    // Capacity 1: a second answer with the same sequence number (or the
    // end-of-session error after an answer) is dropped.
    if (value) return;
    value = std::move(v);
  }
  cv.notify_one();
}

bool SMPPSession::Handoff::Put(PDU pdu, std::stop_token st) {
  std::unique_lock l(mu_);
  if (closed_) return false;
  ++put_;
  item_ = std::move(pdu);
  cv_.notify_all();
  // No buffer: wait until the dispatcher has taken it.
  cv_.wait(l, st, [this] { return !item_.has_value() || closed_; });
  return !item_.has_value();
}

std::optional<PDU> SMPPSession::Handoff::Take(std::stop_token st) {
  std::unique_lock l(mu_);
  cv_.wait(l, st, [this] { return item_.has_value() || closed_; });
  if (!item_) return std::nullopt;
  std::optional<PDU> p = std::move(item_);
  item_.reset();
  cv_.notify_all();
  return p;
}

void SMPPSession::Handoff::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- SMPPSession ----

SMPPSession::SMPPSession(std::string address, std::string system_id,
                         std::string password, UnsolicitedHandler handler,
                         SessionOptions options)
    : address_(address.empty() ? kDefaultAddress : std::move(address)),
      system_id_(std::move(system_id)),
      password_(std::move(password)),
      handler_(std::move(handler)),
      options_(options),
      retry_(options_) {}

SMPPSession::~SMPPSession() { Stop(); }

StatusQueue& SMPPSession::Open() {
  std::lock_guard l(stop_mu_);
  if (!opened_ && !stopped_) {
    opened_ = true;
    loop_ = sys::SpawnWithSignalsBlocked(
        "smpp-session", [this](std::stop_token st) { Loop(st); });
  }
  return status_;
}

void SMPPSession::Stop() {
  std::lock_guard l(stop_mu_);
  stopped_ = true;
  if (loop_.joinable()) {
    loop_.request_stop();  // runs Loop's stop callback: wakes the reader
    loop_.join();
  }
}

void SMPPSession::Report(Status s, errors::Error err,
                         const std::string& address) {
  const SessionCounters& c = options_.counters;
  metrics::Counter* counter = nullptr;
  switch (s) {
    case Status::kConnected:
      counter = c.binds_ok;
      if (was_bound_ && c.reconnects != nullptr) c.reconnects->Inc();
      break;
    case Status::kDisconnected:
      was_bound_ = true;
      break;
    case Status::kConnectionFailed:
      counter = c.connect_failed;
      break;
    case Status::kBindFailed:
      counter = c.binds_failed;
      break;
  }
  if (counter != nullptr) counter->Inc();
  StatusReport r{s, std::move(err), steady_clock::now(), address};
  if (options_.on_report) options_.on_report(r);
  // Never waits: a report that finds the queue full is dropped.
  status_.Put(std::move(r));
}

std::shared_ptr<net::Stream> SMPPSession::Current(Need need) {
  std::lock_guard l(conn_mu_);
  // bound_ is set only while conn_ is the connection whose bind succeeded
  // (or none, once dropped): the session thread installs a new connection
  // only after clearing it.
  if (need == Need::kBound && !bound_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return conn_;
}

bool SMPPSession::SetCurrent(std::shared_ptr<net::Stream> conn,
                             std::stop_token st) {
  std::shared_ptr<net::Stream> old;
  {
    std::lock_guard l(conn_mu_);
    // stopping_ is set by the stop callback under this lock, so either the
    // callback sees the new connection or we see the flag.
    if (stopping_ || st.stop_requested()) return false;
    old = std::exchange(conn_, std::move(conn));
  }
  if (old) old->Shutdown();
  return true;
}

void SMPPSession::DropCurrent() {
  std::shared_ptr<net::Stream> old;
  {
    std::lock_guard l(conn_mu_);
    old = std::move(conn_);
    conn_.reset();
  }
  // Shut down rather than close: other threads may still be inside a read
  // or write on it. The descriptor is closed when the last reference goes.
  if (old) old->Shutdown();
}

errors::Error SMPPSession::Write(const PDU& p, Need need) {
  // Encoded completely before the lock is taken; written with one call.
  return WriteWire(p.Encode(), need);
}

errors::Error SMPPSession::WriteWire(const std::string& wire, Need need) {
  std::shared_ptr<net::Stream> c = Current(need);
  if (!c) return errors::Error::New(kNotConnected);
  std::lock_guard l(write_mu_);
  errors::Error err = c->Write(wire, net::After(options_.write_timeout));
  // The reader then fails, and the session loop reconnects.
  if (net::IsTimeout(err)) c->Shutdown();
  return err;
}

void SMPPSession::FailPending(const errors::Error& err) {
  std::vector<std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard l(pending_mu_);
    slots.reserve(pending_.size());
    for (auto& [seq, slot] : pending_) slots.push_back(slot);
  }
  for (auto& slot : slots) slot->Offer(err);
}

size_t SMPPSession::PendingRequests() const {
  std::lock_guard l(pending_mu_);
  return pending_.size();
}

errors::Result<PDU> SMPPSession::Exchange(const PDU& request) {
  const uint32_t seq = request.sequence_number();
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard l(pending_mu_);
    pending_[seq] = slot;
  }
  auto remove = [&] {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(seq);
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  // Only on a bound connection: a request written while the bind awaits its
  // answer would be refused by the SMSC (ESME_RINVBNDSTS), and that refusal,
  // arriving first, would be taken for the bind's answer.
  if (errors::Error err = Write(request, Need::kBound); !err.ok()) {
    remove();
    return err;
  }
  std::optional<errors::Result<PDU>> got;
  {
    std::unique_lock l(slot->mu);
    if (slot->cv.wait_for(l, options_.answer_timeout,
                          [&] { return slot->value.has_value(); })) {
      got = std::move(slot->value);
    }
  }
  // Removed in every case; an answer arriving later finds no entry and goes
  // to the unsolicited handler.
  remove();
  if (!got) return errors::Error::New(kTimeoutWaiting);
  return std::move(*got);
}

errors::Error SMPPSession::ReadLoop(PDUReader& reader, std::stop_token st) {
  // The reader's own answers, in the order of their requests, written
  // together once no whole PDU is left in the buffer (or before a PDU goes
  // to the dispatcher, which may answer it itself). A failed write shows up
  // as a failed read soon.
  std::string answers;
  auto flush = [&] {
    if (answers.empty()) return;
    WriteWire(answers, Need::kCurrent);
    answers.clear();
  };
  for (;;) {
    if (!reader.Ready()) flush();
    errors::Result<PDU> r = reader.Read();
    if (!r.ok()) {
      flush();
      return r.error();
    }
    const uint32_t id = r->command_id();
    const uint32_t seq = r->sequence_number();
    switch (id) {
      case kEnquireLink:
        answers += PDU::NewResponse(kEnquireLinkResp, seq).Encode();
        break;
      case kEnquireLinkResp: {
        std::unique_lock l(keep_alive_mu_);
        last_keep_alive_answer_ = steady_clock::now();
        break;
      }
      default: {
        // An answer to a waiting request, or a deliver_sm, is dealt with
        // here once the dispatcher has finished with what it was given, so
        // that the order of arrival holds.
        std::shared_ptr<ReplySlot> slot = Waiting(*r);
        if ((slot || id == kDeliverSM) && handoff_->Idle()) {
          Deliver(std::move(*r), slot);
          if (id == kDeliverSM) {
            answers += PDU::NewResponse(kDeliverSMResp, seq).Encode();
          }
          break;
        }
        flush();
        if (!handoff_->Put(std::move(*r), st)) {
          return errors::Error::New(kNotConnected);
        }
      }
    }
  }
}

std::shared_ptr<SMPPSession::ReplySlot> SMPPSession::Waiting(const PDU& p) {
  // Only a response answers a request. The SMSC numbers its own requests
  // (deliver_sm, unbind) from a sequence of its own, so one of them may
  // carry the number of a request of ours still waiting: that is not its
  // answer, and taking it for one would fail a send the SMSC accepted and
  // lose the deliver_sm.
  if (!IsResponse(p.command_id())) return nullptr;
  std::lock_guard l(pending_mu_);
  auto it = pending_.find(p.sequence_number());
  return it == pending_.end() ? nullptr : it->second;
}

void SMPPSession::Deliver(PDU p, const std::shared_ptr<ReplySlot>& slot) {
  if (slot) {
    slot->Offer(std::move(p));  // whatever response it is
  } else if (handler_) {
    handler_(p);
  }
}

void SMPPSession::Dispatch(std::stop_token st) {
  while (std::optional<PDU> p = handoff_->Take(st)) {
    const uint32_t id = p->command_id();
    const uint32_t seq = p->sequence_number();
    std::shared_ptr<ReplySlot> slot = Waiting(*p);
    Deliver(std::move(*p), slot);
    if (id == kDeliverSM) Write(PDU::NewResponse(kDeliverSMResp, seq));
    handoff_->Done();
  }
  // The input has ended: the bound session is over.
  FailPending(errors::Error::New(kNotConnected));
}

void SMPPSession::KeepAlive(std::stop_token st) {
  {
    std::unique_lock l(keep_alive_mu_);
    last_keep_alive_answer_ = steady_clock::now();
  }
  std::optional<steady_clock::time_point> asked;  // the last enquire_link
  while (SleepFor(options_.keep_alive_interval, st)) {
    steady_clock::time_point last;
    {
      std::shared_lock l(keep_alive_mu_);
      last = last_keep_alive_answer_;
    }
    if (asked && last < *asked && options_.counters.enquire_links_missed) {
      options_.counters.enquire_links_missed->Inc();
    }
    if (steady_clock::now() - last >= options_.keep_alive_timeout) {
      // The link is dead: unbind without waiting for unbind_resp and drop
      // the connection; the reader then fails and the loop reconnects.
      Write(PDU::New(kUnbind));
      DropCurrent();
      return;
    }
    // A failed write ends keep-alive; the reader notices the broken link.
    asked = steady_clock::now();
    if (!Write(PDU::New(kEnquireLink)).ok()) return;
  }
}

SMPPSession::Backoff::Backoff(const SessionOptions& options)
    : unit_(options.retry_unit),
      growth_(options.retry_growth),
      cap_(static_cast<double>(options.retry_cap.count()) /
           static_cast<double>(options.retry_unit.count())) {}

std::chrono::milliseconds SMPPSession::Backoff::Next() {
  delay_ = std::min(delay_ * growth_, cap_);
  return unit_ * static_cast<int64_t>(std::floor(delay_));
}

errors::Result<std::shared_ptr<net::Stream>> SMPPSession::Dial(
    const std::string& address, std::chrono::milliseconds timeout) {
  net::Dialer dialer{
      timeout, true,
      net::KeepAlive{options_.tcp_keep_alive, options_.tcp_keep_alive},
      options_.tls};
  errors::Result<std::unique_ptr<net::Stream>> dialed = dialer.Dial(address);
  if (!dialed.ok()) return dialed.error();
  return std::shared_ptr<net::Stream>(std::move(*dialed));
}

std::variant<SMPPSession::Link, SMPPSession::LinkError> SMPPSession::OpenLink(
    const std::string& address, LinkLimits limits, std::stop_token st) {
  errors::Result<std::shared_ptr<net::Stream>> dialed =
      Dial(address, limits.dial_timeout);
  if (!dialed.ok()) return LinkError{Status::kConnectionFailed, dialed.error()};
  std::shared_ptr<net::Stream> conn = std::move(*dialed);
  auto current = std::make_shared<std::atomic<bool>>(false);
  // Reads the connection itself while it is being bound; once it is the
  // session's connection, only as long as it still is.
  auto reader = std::make_unique<PDUReader>(
      [this, conn, current](
          char* buf, size_t n,
          PDUReader::Deadline deadline) -> errors::Result<size_t> {
        if (current->load(std::memory_order_acquire) && Current() != conn) {
          return errors::Error::New(kNotConnected);
        }
        return conn->Read(buf, n, deadline);
      });
  auto bind = [&]() -> errors::Error {
    // A stop shuts the connection down, which wakes the bind's write or
    // read; a stop that came first leaves the bind unwritten.
    std::stop_callback on_stop(st, [&conn] { conn->Shutdown(); });
    if (st.stop_requested()) return errors::Error::New(kNotConnected);
    if (errors::Error err =
            conn->Write(NewBindTransceiver(system_id_, password_).Encode(),
                        net::After(limits.write_timeout));
        !err.ok()) {
      return err;
    }
    // The answer is awaited at most bind_timeout: an SMSC that accepts TCP
    // and stays silent must not hang start-up, so silence fails the bind.
    // The first PDU to arrive is taken as the answer, whatever it is;
    // nothing else is written on the connection before it, since requests
    // wait for bound_.
    errors::Result<PDU> r =
        reader->Read(steady_clock::now() + options_.bind_timeout);
    if (!r.ok()) {
      if (net::IsTimeout(r.error())) {
        return errors::Error::Wrap(kTimeoutWaiting, r.error());
      }
      return r.error();
    }
    if (r->command_status() != 0) {
      return errors::Error::New(CommandStatusText(r->command_status()));
    }
    if (r->command_id() != kBindTransceiverResp) {
      return errors::Error::New("unexpected response for BindTransceiver: " +
                                CommandName(r->command_id()));
    }
    return {};
  };
  if (errors::Error err = bind(); !err.ok()) {
    conn->Shutdown();
    return LinkError{Status::kBindFailed, std::move(err)};
  }
  return Link{std::move(conn), std::move(reader), std::move(current)};
}

bool SMPPSession::Attempt(const std::string& address, bool fallback,
                          std::stop_token st) {
  std::variant<Link, LinkError> opened = OpenLink(
      address, {std::chrono::milliseconds(0), options_.write_timeout}, st);
  if (LinkError* failed = std::get_if<LinkError>(&opened)) {
    Report(failed->step, std::move(failed->err), address);
    EndConnection();
    return false;
  }
  Run(std::move(std::get<Link>(opened)), address, fallback, st);
  return true;
}

void SMPPSession::Run(Link link, const std::string& address, bool fallback,
                      std::stop_token st) {
  if (SetCurrent(link.conn, st)) {
    link.current->store(true, std::memory_order_release);
    BoundPeriod(*link.reader, address, fallback, st);
  }
  link.conn.reset();
  EndConnection();
}

void SMPPSession::BoundPeriod(PDUReader& reader, const std::string& address,
                              bool fallback, std::stop_token st) {
  handoff_ = std::make_unique<Handoff>();
  dispatcher_ = sys::SpawnWithSignalsBlocked(
      "smpp-dispatch", [this](std::stop_token t) { Dispatch(t); });
  keep_alive_ = sys::SpawnWithSignalsBlocked(
      "smpp-keepalive", [this](std::stop_token t) { KeepAlive(t); });
  if (fallback) {
    probe_ = sys::SpawnWithSignalsBlocked(
        "smpp-probe", [this](std::stop_token t) { Probe(t); });
  }
  // Requests may be written from here on: the dispatcher runs, so their
  // answers find them.
  bound_.store(true, std::memory_order_release);
  Report(Status::kConnected, {}, address);
  errors::Error err = ReadLoop(reader, st);
  bound_.store(false, std::memory_order_release);
  Report(Status::kDisconnected, err, address);
  retry_.Reset();
}

void SMPPSession::EndConnection() {
  // The connection goes first: shutting it down wakes any writer blocked in
  // send(2), so the threads below can be joined.
  DropCurrent();
  if (probe_.joinable()) {
    probe_.request_stop();
    probe_.join();
  }
  if (keep_alive_.joinable()) {
    keep_alive_.request_stop();
    keep_alive_.join();
  }
  if (handoff_) handoff_->Close();
  if (dispatcher_.joinable()) dispatcher_.join();  // fails what is pending
  handoff_.reset();
  // Whatever is still pending had no dispatcher to end it; it fails here
  // too.
  FailPending(errors::Error::New(kNotConnected));
}

void SMPPSession::Probe(std::stop_token st) {
  Backoff schedule(options_);
  while (SleepFor(schedule.Next(), st)) {
    // Bounded by the bind time-out throughout, so that Stop is never held
    // up for long by an SMSC that accepts and stays silent. A failure is
    // not reported: the session is bound to the fallback meanwhile, and the
    // address is tried again on the schedule.
    std::variant<Link, LinkError> opened =
        OpenLink(address_, {options_.bind_timeout, options_.bind_timeout}, st);
    Link* link = std::get_if<Link>(&opened);
    if (link == nullptr) continue;
    // Move back: no new request goes to the fallback, and those written
    // there get their answers, or their time-out passes, first.
    bound_.store(false, std::memory_order_release);
    const auto until = steady_clock::now() + options_.answer_timeout;
    while (PendingRequests() > 0 && steady_clock::now() < until) {
      if (!SleepFor(std::chrono::milliseconds(5), st)) return;
    }
    adopted_ = std::move(*link);
    Write(PDU::New(kUnbind));
    // The reader fails, the bound period ends, and the session loop takes
    // the adopted connection.
    DropCurrent();
    return;
  }
}

void SMPPSession::Loop(std::stop_token st) {
  std::stop_callback on_stop(st, [this] {
    std::shared_ptr<net::Stream> c;
    {
      std::lock_guard l(conn_mu_);
      stopping_ = true;
      c = conn_;
    }
    if (c) c->Shutdown();  // wakes the reader or the bind read
  });
  const std::string& fallback = options_.fallback_address;

  using FirstStep = SessionOptions::FirstStep;
  bool first = true;
  while (!st.stop_requested()) {
    const bool on_address =
        !(first && options_.first_step == FirstStep::kFallbackOnly);
    const bool on_fallback =
        !fallback.empty() &&
        !(first && options_.first_step == FirstStep::kAddressOnly);
    first = false;
    bool bound = on_address && Attempt(address_, false, st);
    // A failed attempt on the address sends the next one to the fallback at
    // once.
    if (!bound && on_fallback && !st.stop_requested()) {
      Attempt(fallback, true, st);
    }
    // The probe bound the address while the session was on the fallback:
    // its connection is used at once.
    while (adopted_ && !st.stop_requested()) {
      Link link = std::move(*adopted_);
      adopted_.reset();
      Run(std::move(link), address_, false, st);
    }
    adopted_.reset();

    if (st.stop_requested()) break;
    SleepFor(retry_.Next(), st);
  }
}

}  // namespace smpp
