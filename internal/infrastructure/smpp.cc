#include "internal/infrastructure/smpp.h"

#include <algorithm>
#include <thread>

#include "internal/infrastructure/receipt.h"
#include "pkg/log/log.h"
#include "pkg/tls/config.h"

namespace smpp {
namespace {

constexpr uint32_t kStatusThrottled = 0x58;  // ESME_RTHROTTLED

}  // namespace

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

errors::Error SMPPClient::Submit(const PDU& request, std::string* message_id) {
  // The pacer, when there is one, admits the send and picks its bind.
  size_t bind = 0;
  if (pacer) {
    bool queue_full = false;
    errors::Result<size_t> admitted = pacer->Acquire(&queue_full);
    if (!admitted.ok()) {
      if (metrics && queue_full) {
        metrics->QueueFull();
      } else if (metrics) {
        metrics->Failed(admitted.error(), std::chrono::nanoseconds(0));
      }
      return admitted.error();
    }
    bind = *admitted;
  }
  SMPPSession& session = *Binds[bind];
  const auto start = std::chrono::steady_clock::now();
  errors::Result<PDU> answer = session.Exchange(request);
  const auto took = std::chrono::steady_clock::now() - start;
  if (pacer) pacer->Release(bind);
  errors::Error err;
  if (!answer.ok()) {
    err = answer.error();
  } else if (answer->command_id() != kSubmitSMResp) {
    // The command_status of such an answer is not looked at.
    err = errors::Error::New("unexpected PDU ID: " +
                             CommandName(answer->command_id()));
  } else if (answer->command_status() != 0) {
    err = errors::Error::New(CommandStatusText(answer->command_status()));
    // The SMSC's real rate is below ours: slow down for a while.
    if (answer->command_status() == kStatusThrottled && pacer) {
      pacer->Throttled();
    }
  } else if (message_id != nullptr) {
    *message_id = answer->String(Field::kMessageID).value_or("");
  }
  if (metrics && answer.ok() && answer->command_id() == kSubmitSMResp) {
    metrics->Answered(answer->command_status(), took);
  } else if (metrics) {
    metrics->Failed(err, took);
  }
  return err;
}

errors::Error SMPPClient::SendSMS(const config::Config& cfg,
                                  const std::string& destination,
                                  const std::string& text) {
  return SendSMS(cfg, destination, text, nullptr);
}

template <typename Build>
errors::Error SMPPClient::SubmitEach(const config::Config& cfg, size_t count,
                                     Build build,
                                     std::vector<std::string>* message_ids) {
  std::vector<std::string> ids;
  errors::Error err;
  if (Binds.empty()) err = errors::Error::New("not connected");
  for (size_t i = 0; i < count && err.ok(); ++i) {
    // Each PDU takes its sequence number when it is about to go.
    PDU request = build(i);
    if (cfg.SMPP.Receipts) {
      request.Set(Field::kRegisteredDelivery, kRegisteredDeliveryFinal);
    }
    std::string id;
    err = Submit(request, message_ids != nullptr ? &id : nullptr);
    if (err.ok()) {
      ids.push_back(std::move(id));
      // The text (it holds a one-time code) must not reach the log.
      logging::Print(
          {"SMS sent successfully, response:", request.Render(true)});
    }
  }
  if (!err.ok()) {
    logging::Print({"Failed to send SMS:", err.text()});
    return err;
  }
  if (message_ids != nullptr) *message_ids = std::move(ids);
  return {};
}

errors::Error SMPPClient::SendSMS(const config::Config& cfg,
                                  const std::string& destination,
                                  const std::string& text,
                                  std::string* message_id) {
  PDU request = NewSubmitSM(cfg.SMPP.Src_Phone_Number, destination, text);
  if (text.size() > kMaxShortMessage) {
    // sm_length is one octet: a longer text cannot be described on the
    // wire, and sending it would put a PDU that contradicts itself in front
    // of the SMSC. Such a text is refused before anything is sent.
    errors::Error err = errors::Error::New(
        "short message too long: " + std::to_string(text.size()) + " > " +
        std::to_string(kMaxShortMessage));
    logging::Print({"Failed to send SMS:", err.text()});
    return err;
  }
  std::vector<std::string> ids;
  errors::Error err = SubmitEach(
      cfg, 1, [&](size_t) { return request; },
      message_id != nullptr ? &ids : nullptr);
  if (err.ok() && message_id != nullptr) *message_id = ids.front();
  return err;
}

errors::Error SMPPClient::SendCode(const config::Config& cfg,
                                   const std::string& destination,
                                   const std::string& code,
                                   const std::string& locale) {
  return SendCode(cfg, destination, code, locale, nullptr);
}

errors::Error SMPPClient::SendCode(const config::Config& cfg,
                                   const std::string& destination,
                                   const std::string& code,
                                   const std::string& locale,
                                   std::vector<std::string>* message_ids) {
  if (!messages) {
    std::string id;
    errors::Error err =
        SendSMS(cfg, destination, code, message_ids != nullptr ? &id : nullptr);
    if (err.ok() && message_ids != nullptr) *message_ids = {std::move(id)};
    return err;
  }
  const Message m = messages->Render(locale, code);
  const std::string& source = cfg.SMPP.Src_Phone_Number;
  // A text that needs no parts, or one that goes whole in message_payload.
  const bool whole = m.parts.size() == 1;
  if (whole || m.payload) {
    return SubmitEach(
        cfg, 1,
        [&](size_t) {
          PDU p = NewSubmitSM(source, destination,
                              whole ? m.parts.front() : std::string());
          p.Set(Field::kDataCoding, m.data_coding);
          if (!whole) p.AddTLV(kTagMessagePayload, m.encoded);
          return p;
        },
        message_ids);
  }
  const auto total = static_cast<uint8_t>(m.parts.size());
  const auto reference = static_cast<uint8_t>(
      next_reference_.fetch_add(1, std::memory_order_relaxed));
  return SubmitEach(
      cfg, m.parts.size(),
      [&](size_t i) {
        PDU p = NewSubmitSM(
            source, destination,
            PartHeader(reference, total, static_cast<uint8_t>(i + 1)) +
                m.parts[i]);
        p.Set(Field::kEsmClass, kEsmClassUDHI);
        p.Set(Field::kDataCoding, m.data_coding);
        return p;
      },
      message_ids);
}

namespace {

// Session options for bind `index` (1-based): with several binds, each
// report that changes where the bind stands goes to the info log.
SessionOptions BindOptions(const config::Config& cfg,
                           const ClientOptions& options, bool announce,
                           int index, const logger::Loggers& log) {
  SessionOptions o = options.session;
  o.fallback_address = cfg.SMPP.FallbackAddr;
  if (!announce) return o;
  auto user = o.on_report;
  o.on_report = [user, index, info = log.InfoLogger,
                 fallback = cfg.SMPP.FallbackAddr](const StatusReport& r) {
    const std::string bind = "SMPP bind " + std::to_string(index);
    if (r.status == Status::kConnected) {
      const bool on_fallback = !fallback.empty() && r.address == fallback;
      info->Info(bind + " bound to " + r.address +
                 (on_fallback ? " (fallback)" : ""));
    } else if (r.status == Status::kDisconnected) {
      info->Info(bind + " lost: " + r.err.text());
    }
    if (user) user(r);
  };
  return o;
}

}  // namespace

errors::Result<std::shared_ptr<SMPPClient>> NewSMPPClient(
    const config::Config& cfg, const logger::Loggers& log,
    const ClientOptions& given) {
  ClientOptions options = given;
  // smpp.tls: files that cannot be loaded end start-up.
  auto tls = tls::ClientFor(cfg.SMPP.TLS, "smpp");
  if (!tls.ok()) {
    log.ErrorLogger->Error("Failed to set up SMPP TLS:", tls.error());
    logging::Default().Error("Failed to set up SMPP TLS:", tls.error());
    return tls.error();
  }
  if (*tls) options.session.tls = *tls;
  metrics::Registry* registry = options.instruments.registry();
  if (registry) options.session.counters = NewSessionCounters(*registry);
  // cfg.SMPP as config::Normalize leaves it: binds within
  // 1..config::kMaxBinds.
  const int binds = static_cast<int>(cfg.SMPP.Binds);
  const bool has_fallback = !cfg.SMPP.FallbackAddr.empty();
  const bool announce = binds > 1 || has_fallback;

  // Each start-up attempt is a session of its own; with a fallback, a failed
  // attempt on the address is followed at once by one on the fallback.
  using FirstStep = SessionOptions::FirstStep;
  std::shared_ptr<SMPPSession> bound;
  for (bool on_fallback = false;; on_fallback = has_fallback && !on_fallback) {
    SessionOptions o = BindOptions(cfg, options, announce, 1, log);
    if (has_fallback) {
      o.first_step =
          on_fallback ? FirstStep::kFallbackOnly : FirstStep::kAddressOnly;
    }
    auto session = std::make_shared<SMPPSession>(
        cfg.SMPP.Addr, cfg.SMPP.User, cfg.SMPP.Pass, options.on_unsolicited, o);
    // The first report is always that of the session's first attempt.
    StatusReport report = session->Open().Take();
    if (report.status == Status::kConnected) {
      bound = std::move(session);
      break;
    }
    log.ErrorLogger->Error("Failed to connect:", report.err);
    logging::Default().Error("Failed to establish OTP connection:", report.err);
    const bool fallback_next = has_fallback && !on_fallback;
    log.InfoLogger->Info(fallback_next
                             ? "Trying the fallback SMSC " +
                                   cfg.SMPP.FallbackAddr + "..."
                             : std::string("Retrying in 5 seconds..."));
    // No further attempt by this session, and nothing kept open.
    session->Stop();
    if (!fallback_next) std::this_thread::sleep_for(options.startup_pause);
  }
  log.InfoLogger->Info("Connected to SMPP server.");
  logging::Default().Info("Connected to SMPP server.");

  auto client = std::make_shared<SMPPClient>();
  client->loggers = log;
  client->messages = options.messages;
  client->Binds.push_back(std::move(bound));
  // The rest join as they bind; each reconnects by itself from its first
  // attempt on.
  for (int i = 2; i <= binds; ++i) {
    auto session = std::make_shared<SMPPSession>(
        cfg.SMPP.Addr, cfg.SMPP.User, cfg.SMPP.Pass, options.on_unsolicited,
        BindOptions(cfg, options, announce, i, log));
    session->Open();
    client->Binds.push_back(std::move(session));
  }
  if (binds > 1 || cfg.SMPP.MaxRate > 0 || cfg.SMPP.Window > 0) {
    PacerOptions p = options.pacer;
    p.max_rate = static_cast<double>(cfg.SMPP.MaxRate);
    p.window = cfg.SMPP.Window;
    p.max_wait = std::chrono::milliseconds(cfg.SMPP.MaxWait);
    std::vector<std::shared_ptr<SMPPSession>> sessions = client->Binds;
    client->pacer = std::make_shared<Pacer>(
        p, sessions.size(),
        [sessions](size_t i) { return sessions[i]->Bound(); });
  }
  if (registry) {
    RegisterSessionGauges(*registry, client->Binds);
    client->metrics = std::make_shared<SubmitMetrics>(*registry);
  }
  return client;
}

}  // namespace smpp
