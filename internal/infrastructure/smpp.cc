#include "internal/infrastructure/smpp.h"

#include <cstdlib>
#include <thread>

#include "pkg/log/log.h"

namespace smpp {

PDU NewSubmitSM(const std::string& source, const std::string& destination,
                const std::string& text) {
  PDU p = PDU::New(kSubmitSM);
  // Neither address is validated or converted; TON and NPI stay 0
  // (unknown) whatever the address looks like. No TLVs are sent.
  p.Set(Field::kSourceAddr, source);
  p.Set(Field::kDestinationAddr, destination);
  p.Set(Field::kShortMessage, text);
  return p;
}

errors::Error SMPPClient::SendSMS(const config::Config& cfg,
                                  const std::string& destination,
                                  const std::string& text) {
  PDU request = NewSubmitSM(cfg.SMPP.Src_Phone_Number, destination, text);
  errors::Error err;
  if (text.size() > kMaxShortMessage) {
    // sm_length is one octet: a longer text cannot be described on the
    // wire, and sending it would put a PDU that contradicts itself in front
    // of the SMSC. Such a text is refused before anything is sent.
    err = errors::Error::New(
        "short message too long: " + std::to_string(text.size()) + " > " +
        std::to_string(kMaxShortMessage));
  } else if (!Transceiver) {
    err = errors::Error::New("not connected");
  } else {
    const auto start = std::chrono::steady_clock::now();
    errors::Result<PDU> answer = Transceiver->Exchange(request);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer.ok()) {
      err = answer.error();
    } else if (answer->command_id() != kSubmitSMResp) {
      // The command_status of such an answer is not looked at.
      err = errors::Error::New("unexpected PDU ID: " +
                               CommandName(answer->command_id()));
    } else if (answer->command_status() != 0) {
      err = errors::Error::New(CommandStatusText(answer->command_status()));
    }
    if (metrics && answer.ok() && answer->command_id() == kSubmitSMResp) {
      metrics->Answered(answer->command_status(), took);
    } else if (metrics) {
      metrics->Failed(err, took);
    }
  }
  if (!err.ok()) {
    logging::Print({"Failed to send SMS:", err.text()});
    return err;
  }
  // The text (a one-time code) must not reach the log.
  logging::Print({"SMS sent successfully, response:", request.Render(true)});
  return {};
}

errors::Result<std::shared_ptr<SMPPClient>> NewSMPPClient(
    const config::Config& cfg, const ClientOptions& options) {
  errors::Result<logger::Loggers> loggers = logger::SetupLogger(cfg.Env);
  if (!loggers.ok()) {
    logging::Default().Error("failed to set up logger: %v", loggers.error());
    // Other threads (the store's housekeeping) may already run: end at once
    // without running static destructors under them.
    std::_Exit(1);
  }
  const logger::Loggers& log = *loggers;

  std::shared_ptr<SMPPSession> bound;
  for (;;) {
    auto session = std::make_shared<SMPPSession>(
        cfg.SMPP.Addr, cfg.SMPP.User, cfg.SMPP.Pass, nullptr, options.session);
    // The first report is always that of the session's first attempt.
    StatusReport report = session->Open().Take();
    if (report.status == Status::kConnected) {
      bound = std::move(session);
      break;
    }
    log.ErrorLogger->Error("Failed to connect:", report.err);
    logging::Default().Error("Failed to establish OTP connection:", report.err);
    log.InfoLogger->Info("Retrying in 5 seconds...");
    // No further attempt by this session, and nothing kept open.
    session->Stop();
    std::this_thread::sleep_for(options.startup_pause);
  }
  log.InfoLogger->Info("Connected to SMPP server.");
  logging::Default().Info("Connected to SMPP server.");

  auto client = std::make_shared<SMPPClient>();
  client->Transceiver = std::move(bound);
  client->loggers = log;
  return client;
}

}  // namespace smpp
