// SMPPClient: the SMS gateway. Submits short messages over the SMPP
// transceiver sessions (the binds) that NewSMPPClient opens at start-up:
// one, unless smpp.binds asks for more.
//
// NewSMPPClient blocks until the SMSC has accepted a bind, retrying every
// few seconds for as long as it takes. The client is built once, never
// changed (but for metrics, set before serving), and shared by every
// request thread: SendSMS holds no lock and no state; each session
// serialises its writes and matches its answers. The client shares the
// process's loggers and owns its sessions.
//
// Opt-in (the smpp keys binds, max_rate, window and max_wait): several
// binds, each a session of its own, and a Pacer that holds each submit_sm
// to the contracted rate and window and picks its bind.
//
// Opt-in (the sms section): SendCode texts the template's message in place
// of the bare code, each part of a long one a submit_sm of its own that the
// pacer admits like any other.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/infrastructure/interfaces/smpp.h"
#include "internal/infrastructure/message.h"
#include "internal/infrastructure/pacer.h"
#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/session.h"
#include "internal/infrastructure/smpp_metrics.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"

namespace smpp {

class SMPPClient : public interfaces::SMPPClient {
 public:
  // Every session, one a bind: first the one bound at start-up, then the
  // further binds of smpp.binds. Never empty in a client that
  // NewSMPPClient made.
  std::vector<std::shared_ptr<SMPPSession>> Binds;
  // Paces the sends and picks their bind; null when no smpp key asks for
  // it, so that each send goes straight to the first bind.
  std::shared_ptr<Pacer> pacer;

  // Submits one submit_sm (NewSubmitSM) and waits for its answer. Fails
  // with "short message too long: N > 255" (nothing sent), the pacer's
  // "smpp: send queue full" (nothing sent), the session's errors ("not
  // connected", "timeout waiting for response", a write error), "unexpected PDU
  // ID: <name>" for an answer that is not a submit_sm_resp, or the text of a
  // non-zero command_status. Writes "Failed to send SMS: <error>" or "SMS sent
  // successfully, response: {...}" (the parameters without the text) to the
  // process log.
  errors::Error SendSMS(const config::Config& cfg,
                        const std::string& destination,
                        const std::string& text) override;
  // The same; on success, also sets *message_id (unless null) to the
  // message_id of the SMSC's submit_sm_resp, the id its delivery receipts
  // give the message (empty when the answer carried none). On failure
  // *message_id is left alone.
  // With smpp.receipts, the submit_sm asks for a delivery receipt
  // (registered_delivery 1).
  errors::Error SendSMS(const config::Config& cfg,
                        const std::string& destination, const std::string& text,
                        std::string* message_id);

  // Without messages, SendSMS(cfg, destination, code). With them, the
  // message of locale's template: one submit_sm when it fits one message
  // (data_coding of its coding, esm_class 0), else one per part, each with
  // esm_class 0x40 and the header of its part (the same reference in every
  // part of a message, the next reference for the next message), or with
  // sms.long payload one submit_sm with an empty short_message and the
  // whole text in message_payload. The parts go in order; the first that
  // fails fails the send with its error (as SendSMS's), and the rest are
  // not sent. Each
  // accepted submit_sm writes its "SMS sent successfully" line, the failure
  // its "Failed to send SMS" line.
  errors::Error SendCode(const config::Config& cfg,
                         const std::string& destination,
                         const std::string& code,
                         const std::string& locale) override;
  // The same; on success, also sets *message_ids (unless null) to the
  // message_id of each submit_sm's answer, one a part, in order. On failure
  // *message_ids is left alone.
  errors::Error SendCode(const config::Config& cfg,
                         const std::string& destination,
                         const std::string& code, const std::string& locale,
                         std::vector<std::string>* message_ids) override;

  // The sms section's templates (NewMessages checked them at start-up);
  // null sends the bare code. Set before serving.
  std::shared_ptr<const Messages> messages;

  // The process's info and error loggers, which the client writes to.
  logger::Loggers loggers;

  // Where submits are counted; null counts nothing. Set before serving.
  std::shared_ptr<SubmitMetrics> metrics;

 private:
  // Admits, writes and checks one submit_sm; its error, or none and (unless
  // null) the answer's message_id in *message_id.
  errors::Error Submit(const PDU& request, std::string* message_id);
  // Submits the PDUs that build(i) makes for i = 0..count-1, in order,
  // stopping at the first failure; logs as SendSMS does. On success, the
  // answers' message_ids in *message_ids (unless null).
  // With smpp.receipts, each asks for a delivery receipt.
  template <typename Build>
  errors::Error SubmitEach(const config::Config& cfg, size_t count, Build build,
                           std::vector<std::string>* message_ids);

  // The reference of the next message sent in parts (its low octet).
  std::atomic<uint32_t> next_reference_{0};
};

// The submit_sm for one message: every parameter zero or empty except
// source_addr, destination_addr and short_message (with sm_length), which
// are sent unchanged. Takes the next sequence number.
PDU NewSubmitSM(const std::string& source, const std::string& destination,
                const std::string& text);

// The longest text that one submit_sm carries: sm_length is one octet.
inline constexpr size_t kMaxShortMessage = 255;

struct ClientOptions {
  // The pause after each failed start-up attempt.
  std::chrono::milliseconds startup_pause = std::chrono::seconds(5);
  SessionOptions session;
  // Timing of the pacer beyond what the configuration sets.
  PacerOptions pacer;
  // The sms section's templates, set as the client's messages; null: the
  // bare code.
  std::shared_ptr<const Messages> messages;
  // Given to every session the client opens (those of start-up included):
  // receives each PDU that answers no pending request, such as deliver_sm
  // (delivery receipts), a late answer or the SMSC's unbind. Called on that
  // session's reader or dispatcher thread, one PDU at a time in the order
  // they arrived; must not block. The session's own answers
  // (deliver_sm_resp to each deliver_sm) are sent whether or not it is
  // set. Null: such PDUs are dropped.
  UnsolicitedHandler on_unsolicited;
  // Where the sessions and the sends are counted: with a registry, every
  // session gets NewSessionCounters (in place of session.counters), the
  // binds' gauges are registered (RegisterSessionGauges) and the client
  // counts its submits (SubmitMetrics). None: nothing is counted.
  metrics::Instruments instruments;
};

// Opens sessions to cfg.SMPP.Addr until one is bound, logging each failure
// ("Failed to connect:" on loggers' error logger, "Failed to establish OTP
// connection:" on the default logger, "Retrying in 5 seconds..." on the
// info logger) and pausing between attempts. Logs "Connected to SMPP
// server." on the info logger and the default logger. The error result is
// always empty: every failure is retried.
//
// With smpp.binds above 1, the further binds are opened once the first is
// bound and join as they bind, each reconnecting by itself; the info log
// then says when each bind is bound to which SMSC ("SMPP bind N bound to
// ADDRESS") and when it is lost ("SMPP bind N lost: <error>"). With
// smpp.max_rate, smpp.window or several binds, sends go through a Pacer.
// With options.instruments, the client counts into its registry.
errors::Result<std::shared_ptr<SMPPClient>> NewSMPPClient(
    const config::Config& cfg, const logger::Loggers& loggers,
    const ClientOptions& options = ClientOptions());

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_
