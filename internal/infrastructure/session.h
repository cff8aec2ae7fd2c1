// SMPPSession: one SMPP 3.4 transceiver session to the SMSC that keeps
// itself bound.
//
// Open starts the session loop on a thread of its own: connect (TCP_NODELAY,
// keep-alive probes), bind_transceiver, then, while bound, a reader on the
// session thread, a dispatcher thread, and a keep-alive thread that sends
// enquire_link at a fixed interval and drops a link that stopped answering.
// The reader itself hands each answer to the request waiting for it and
// takes each deliver_sm (the bulk of the traffic: one answer and, with
// receipts, one deliver_sm per message); every other PDU goes to the
// dispatcher, and so does everything while the dispatcher is still busy,
// so PDUs are dealt with one at a time, in the order they arrived. The
// reader's own answers (enquire_link_resp, deliver_sm_resp) are gathered
// while whole PDUs are still buffered and written together, in order,
// before it next waits for input. When a bound
// session ends, or an attempt fails, the loop waits (1 s × e, × e², ...,
// capped at 120 s; reset after every bound period) and tries again, until
// Stop. Each outcome is reported on a status queue of capacity 1; a report
// that finds it full is dropped.
//
// Exchange may be called from any number of threads at once; it writes only
// on a bound connection, never while the bind on a new connection awaits its
// answer (SMPP 3.4 lets an ESME send nothing but a bind before then). Every
// PDU is written whole under the write lock; answers are matched to requests
// by sequence number alone, through the pending-request table, which has a
// lock of its own (no thread holds both).
//
// Background threads block SIGINT and SIGTERM in their signal masks, so the
// process's signal watcher is the only thread that takes them (see
// pkg/sys/thread.h).
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_SESSION_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/pdu_reader.h"
#include "pkg/errors/errors.h"
#include "pkg/metrics/metrics.h"
#include "pkg/net/net.h"
#include "pkg/runtime/sync.h"

namespace smpp {

// The texts of Exchange's own failures.
inline constexpr char kNotConnected[] = "not connected";
inline constexpr char kTimeoutWaiting[] = "timeout waiting for response";

// Session status numbers carried by reports.
enum class Status {
  kConnected = 1,         // the SMSC accepted the bind
  kDisconnected = 2,      // a bound session ended: reading failed
  kConnectionFailed = 3,  // the TCP connect failed
  kBindFailed = 4,        // the bind exchange failed
};

struct StatusReport {
  Status status = Status::kConnected;
  errors::Error err;  // the cause, for every status but kConnected
  std::chrono::steady_clock::time_point at;  // when it was made
  std::string address{};  // the SMSC of the attempt, as configured
};

// A queue of capacity 1 for status reports. Put never waits: a report that
// finds the queue full is dropped. Thread-safe.
class StatusQueue {
 public:
  // Queues r unless a report is already waiting; returns whether it was kept.
  bool Put(StatusReport r);
  // Waits without limit for a report.
  StatusReport Take();
  // Waits at most `timeout`.
  std::optional<StatusReport> TakeFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StatusReport> report_;  // guarded by mu_
};

// Counters the session moves as things happen; a null member counts
// nothing. They belong to the process's metrics registry.
struct SessionCounters {
  metrics::Counter* binds_ok = nullptr;        // the SMSC accepted a bind
  metrics::Counter* binds_failed = nullptr;    // the bind exchange failed
  metrics::Counter* connect_failed = nullptr;  // the TCP connect failed
  // Binds accepted after a bound period of this session ended.
  metrics::Counter* reconnects = nullptr;
  // enquire_link requests still unanswered at the next keep-alive tick.
  metrics::Counter* enquire_links_missed = nullptr;
};

// The session's timing. The defaults are the production values; tests
// shorten them.
struct SessionOptions {
  // enquire_link interval.
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(10);
  // The link is dropped at the first keep-alive tick at which this long has
  // passed without an enquire_link_resp (or since the bind).
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(30);
  // How long Exchange waits for the answer after its write.
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(1);
  // How long the bind exchange waits for the SMSC's answer. An SMSC that
  // accepts TCP and never answers the bind must not hang start-up, so
  // silence for this long counts as a failed bind (status 4, "timeout
  // waiting for response").
  std::chrono::milliseconds bind_timeout = std::chrono::seconds(10);
  // The retry delay starts at 1 unit, is multiplied by retry_growth before
  // each wait, is capped at retry_cap units, and is reset to 1 unit after a
  // bound period. Each wait lasts the whole number of units of the delay.
  std::chrono::milliseconds retry_unit = std::chrono::seconds(1);
  double retry_growth = 2.718281828459045;
  std::chrono::milliseconds retry_cap = std::chrono::seconds(120);
  // TCP keep-alive idle time and probe interval.
  std::chrono::seconds tcp_keep_alive = std::chrono::seconds(15);
  // How long one PDU write may wait for room in the socket. An SMSC that
  // keeps the connection open but reads nothing would otherwise block every
  // writer for good, the keep-alive's own unbind included, so the dead link
  // would never be dropped. A write that times out drops the link (a PDU cut
  // short would leave the stream unframed anyway) and fails with
  // "write tcp ...: i/o timeout".
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
  // The transport over TCP (TLS, smpp.tls); null: plain TCP.
  std::shared_ptr<const net::Upgrader> tls;
  SessionCounters counters;
  // Called on the session thread with every report, whether or not the
  // queue keeps it, before it is queued; must not block. Null: none.
  std::function<void(const StatusReport&)> on_report;
  // The SMSC to bind to while the session's own address cannot be bound:
  // an attempt on the address that fails is followed at once by one on the
  // fallback. While bound to the fallback, the session tries the address
  // again after 2, 7, 20, ... retry units (the reconnection schedule) on a
  // connection of its own; once the address accepts that bind, no new
  // request goes to the fallback, the requests there get their answers (or
  // the answer time-out passes), the fallback is unbound and the new bind
  // becomes the session's connection. Empty: no fallback.
  std::string fallback_address;
  // Which SMSCs the first step tries: both (the address, then on failure
  // the fallback), or only one of them (start-up tries them one session at
  // a time, to log each failure).
  enum class FirstStep { kBoth, kAddressOnly, kFallbackOnly };
  FirstStep first_step = FirstStep::kBoth;
};

// Receives PDUs that answer no pending request (late answers, deliver_sm,
// the SMSC's unbind, ...). Called on the session's reader (deliver_sm) or
// dispatcher thread, one PDU at a time in the order they arrived; must not
// block.
using UnsolicitedHandler = std::function<void(const PDU&)>;

class SMPPSession {
 public:
  // address is host:port; empty means "localhost:2775". A null handler does
  // nothing.
  SMPPSession(std::string address, std::string system_id, std::string password,
              UnsolicitedHandler handler = nullptr,
              SessionOptions options = SessionOptions());
  SMPPSession(const SMPPSession&) = delete;
  SMPPSession& operator=(const SMPPSession&) = delete;
  // Stops the session.
  ~SMPPSession();

  // Starts the session loop and returns at once. The queue lives as long as
  // the session. Call once.
  StatusQueue& Open();

  // Writes request and waits for the PDU with its sequence number. Fails
  // with "not connected" when the session is not bound (connecting, binding
  // or waiting to reconnect) or the bound session ends while waiting, with
  // the write error, or with "timeout waiting for response" when nothing
  // came within the answer time-out after the write. The answer's
  // command_id and command_status are the caller's to check. A late answer
  // goes to the unsolicited handler.
  errors::Result<PDU> Exchange(const PDU& request);

  // Ends the session for good: a retry wait ends at once, no further
  // connection is attempted, an open connection is closed, and the session
  // threads are joined. Idempotent.
  void Stop();

  // Whether the session is bound: true from the SMSC's acceptance of the
  // bind (before its kConnected report) until the bound session ends
  // (before its kDisconnected report). For readiness checks; any thread.
  bool Bound() const { return bound_.load(std::memory_order_acquire); }

  // How many Exchange calls are waiting for their answer (from just before
  // the write until the answer, the failure or the time-out). Any thread.
  size_t PendingRequests() const;

 private:
  // One answer, or an error, per request. A second answer for a full slot
  // is dropped.
  struct ReplySlot {
    std::mutex mu;
    runtime::CondVar cv;
    std::optional<errors::Result<PDU>> value;  // guarded by mu
    void Offer(errors::Result<PDU> v);
  };

  // The reader's hand-over to the dispatcher, without a buffer: Put waits
  // until the dispatcher has taken the PDU.
  class Handoff {
   public:
    // False when stopped or closed before the PDU was taken. Reader only.
    bool Put(PDU pdu, std::stop_token st);
    // The next PDU, or none once closed (or stopped).
    std::optional<PDU> Take(std::stop_token st);
    // The dispatcher has dealt with the PDU it took last.
    void Done() { done_.fetch_add(1, std::memory_order_release); }
    // Whether the dispatcher has dealt with every PDU put (what it did
    // happens before the reader's next step). Reader only.
    bool Idle() const { return done_.load(std::memory_order_acquire) == put_; }
    void Close();

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<PDU> item_;  // guarded by mu_
    bool closed_ = false;      // guarded by mu_
    uint64_t put_ = 0;         // reader only
    std::atomic<uint64_t> done_{0};
  };

  // A connection that OpenLink dialled, set up and bound, with the reader
  // that read the bind's answer (it may already hold bytes that followed).
  struct Link {
    std::shared_ptr<net::Stream> conn;
    std::unique_ptr<PDUReader> reader;
    // Set once conn is the session's connection (Run): from then on its
    // reads fail with "not connected" as soon as it no longer is (dropped
    // by the keep-alive, the probe or Stop).
    std::shared_ptr<std::atomic<bool>> current;
  };
  // Why OpenLink opened no link: the step that failed (kConnectionFailed:
  // the dial or a socket option; kBindFailed: the bind exchange) and its
  // error.
  struct LinkError {
    Status step = Status::kBindFailed;
    errors::Error err;
  };
  // How long OpenLink's dial and bind write may take (zero dial time-out:
  // the operating system's limit); the bind's answer is awaited
  // bind_timeout.
  struct LinkLimits {
    std::chrono::milliseconds dial_timeout{0};
    std::chrono::milliseconds write_timeout{0};
  };

  // The retry delay in units: starts at 1, grows by retry_growth before
  // each wait, is capped at retry_cap, and is reset to 1 after a bound
  // period. Touched by one thread.
  class Backoff {
   public:
    explicit Backoff(const SessionOptions& options);
    // Grows the delay and returns the wait: its whole number of units.
    std::chrono::milliseconds Next();
    void Reset() { delay_ = 1.0; }

   private:
    std::chrono::milliseconds unit_;
    double growth_;
    double cap_;  // in units
    double delay_ = 1.0;
  };

  void Loop(std::stop_token st);
  // The one way a link is opened, for the session loop and the probe alike:
  // dials address, sets the socket options, and binds (nothing else is
  // written before the bind's answer). A stop during the bind wakes it at
  // once; a stop before it leaves it unwritten ("not connected"). A link
  // whose bind failed is shut down. The link returned is not yet the
  // session's connection.
  std::variant<Link, LinkError> OpenLink(const std::string& address,
                                         LinkLimits limits, std::stop_token st);
  // Connects to address and sets the socket options (TCP_NODELAY,
  // keep-alive probes): the only place the session makes a connection.
  errors::Result<std::shared_ptr<net::Stream>> Dial(
      const std::string& address, std::chrono::milliseconds timeout);
  // Opens a link to address and runs its bound period; returns whether it
  // was bound. Every outcome is reported.
  bool Attempt(const std::string& address, bool fallback, std::stop_token st);
  // Makes link the session's connection and runs its bound period, then
  // ends the connection.
  void Run(Link link, const std::string& address, bool fallback,
           std::stop_token st);
  // Threads, report and reader of a bound period, until the reader fails.
  void BoundPeriod(PDUReader& reader, const std::string& address, bool fallback,
                   std::stop_token st);
  // Ends the connection of an attempt or bound period, its threads, and what
  // is pending.
  void EndConnection();
  // While bound to the fallback: tries the address on the reconnection
  // schedule and, once it binds, moves the session back.
  void Probe(std::stop_token st);
  // Reads until a read fails; returns that failure.
  errors::Error ReadLoop(PDUReader& reader, std::stop_token st);
  void Dispatch(std::stop_token st);
  // The request waiting for p, when p is a response. Only a response
  // answers a request: the SMSC numbers its own requests (deliver_sm,
  // unbind) from a sequence of its own, so one of them may carry the number
  // of a request of ours still waiting, and is not its answer.
  std::shared_ptr<ReplySlot> Waiting(const PDU& p);
  // Puts p into slot, or, with none, passes it to the handler.
  void Deliver(PDU p, const std::shared_ptr<ReplySlot>& slot);
  void KeepAlive(std::stop_token st);

  // Which connections a write may use.
  enum class Need { kCurrent, kBound };
  // Writes p whole under the write lock; "not connected" without a current
  // connection, or (kBound) while the current one is not yet bound.
  errors::Error Write(const PDU& p, Need need = Need::kCurrent);
  // The same for encoded PDUs, one or more, written with one call.
  errors::Error WriteWire(const std::string& wire, Need need);
  // Makes conn current, shutting down a previous one.
  // Returns false (and installs nothing) when the session is stopping.
  bool SetCurrent(std::shared_ptr<net::Stream> conn, std::stop_token st);
  // Clears the current connection and shuts it down; the last holder's
  // reference closes it.
  void DropCurrent();
  std::shared_ptr<net::Stream> Current(Need need = Need::kCurrent);
  void FailPending(const errors::Error& err);
  void Report(Status s, errors::Error err, const std::string& address);

  const std::string address_;  // as given, or the default
  const std::string system_id_;
  const std::string password_;
  const UnsolicitedHandler handler_;
  const SessionOptions options_;

  StatusQueue status_;

  // conn_mu_ guards which connection is current; write_mu_ is held for the
  // whole of each write, so PDUs never interleave on the wire. They are
  // separate so that dropping a connection (which shuts it down) can wake
  // a writer blocked in send(2). write_mu_ is the runtime's, held across
  // a wait: a request on a user-space thread that finds it taken parks.
  std::mutex conn_mu_;
  std::shared_ptr<net::Stream> conn_;  // guarded by conn_mu_
  bool stopping_ = false;              // guarded by conn_mu_
  runtime::Mutex write_mu_;

  mutable std::mutex pending_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<ReplySlot>>
      pending_;  // guarded by pending_mu_

  std::shared_mutex keep_alive_mu_;
  std::chrono::steady_clock::time_point
      last_keep_alive_answer_;  // guarded by keep_alive_mu_

  // Written by the session thread, and cleared by the probe when the
  // session moves back from the fallback. Requests are written only while
  // it is set (see Current).
  std::atomic<bool> bound_{false};

  // Touched only by the session thread.
  bool was_bound_ = false;  // a bound period has ended before
  Backoff retry_;
  std::unique_ptr<Handoff> handoff_;
  std::jthread keep_alive_;
  std::jthread dispatcher_;
  std::jthread probe_;
  // Set by the probe, which the session thread joins before reading it.
  std::optional<Link> adopted_;

  std::mutex stop_mu_;    // serialises Open and Stop
  bool opened_ = false;   // guarded by stop_mu_
  bool stopped_ = false;  // guarded by stop_mu_
  std::jthread loop_;
};

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_SESSION_H_
