// SMPPClient: the SMS gateway. Submits short messages over the one bound
// SMPP transceiver session that NewSMPPClient opens at start-up.
//
// NewSMPPClient blocks until the SMSC has accepted a bind, retrying every
// few seconds for as long as it takes. The client is built once, never
// changed, and shared by every request thread: SendSMS holds no lock and no
// state; the session serialises writes and matches answers.
//
// Opt-in (the smpp keys binds, max_rate, window and max_wait): several
// binds, each a session of its own, and a Pacer that holds each submit_sm
// to the contracted rate and window and picks its bind.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/infrastructure/interfaces/smpp.h"
#include "internal/infrastructure/pacer.h"
#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/session.h"
#include "internal/infrastructure/smpp_metrics.h"
#include "pkg/errors/errors.h"
#include "pkg/lib/logger/logger.h"

namespace smpp {

class SMPPClient : public interfaces::SMPPClient {
 public:
  // The bound session.
  std::shared_ptr<SMPPSession> Transceiver;
  // With several binds: every session, Transceiver first. Empty: Transceiver
  // alone.
  std::vector<std::shared_ptr<SMPPSession>> Binds;
  // Paces the sends and picks their bind; null when no smpp key asks for
  // it, so that each send goes straight to Transceiver.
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

  // The client's own info and error loggers, kept open for its lifetime.
  logger::Loggers loggers;

  // Where submits are counted; null counts nothing. Set before serving.
  std::shared_ptr<SubmitMetrics> metrics;

 private:
  // Admits, writes and checks one submit_sm; its error, or none.
  errors::Error Submit(const PDU& request);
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
};

// Builds its own Loggers (SetupLogger(cfg.Env); on failure writes "failed to
// set up logger: <error>" on the default logger and ends the process with
// status 1), then opens sessions to cfg.SMPP.Addr until one is bound,
// logging each failure ("Failed to connect:", "Failed to establish OTP
// connection:", "Retrying in 5 seconds...") and pausing between attempts.
// Logs "Connected to SMPP server." on its info logger and the default
// logger. The error result is always empty: every failure is retried.
//
// With smpp.binds above 1, the further binds are opened once the first is
// bound and join as they bind, each reconnecting by itself; the info log
// then says when each bind is bound to which SMSC ("SMPP bind N bound to
// ADDRESS") and when it is lost ("SMPP bind N lost: <error>"). With
// smpp.max_rate, smpp.window or several binds, sends go through a Pacer.
errors::Result<std::shared_ptr<SMPPClient>> NewSMPPClient(
    const config::Config& cfg, const ClientOptions& options = ClientOptions());

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_H_
