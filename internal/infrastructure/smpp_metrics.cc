/*
 * Turns each submit's result into one counter increment, plus a duration sample unless the send
 * queue was full. SubmitMetrics looks up its fixed outcome counters once, at construction; answers
 * are then counted by command_status and failures by error text. Session counters are handed out
 * as pointers for the session options, so they are made before the sessions, while the gauges take
 * sessions that already exist and query them at each scrape.
 */
#include "internal/infrastructure/smpp_metrics.h"

#include <cstdio>
#include <string>
#include <utility>

#include "internal/infrastructure/pdu.h"

namespace smpp {

namespace {

constexpr char kSubmits[] = "larkspur_smpp_submits_total";
constexpr char kSubmitsHelp[] =
    "submit_sm requests by outcome: the answer's command_status in hex, or "
    "timeout, not_connected, error, queue_full.";

// "0x00000058" for a status the codec knows, "unknown" for any other, so
// that an SMSC cannot grow the label set.
std::string StatusLabel(int64_t status) {
  const auto s = static_cast<uint32_t>(status);
  // The test relies on the wording of CommandStatusText: if that prefix changes there, unknown
  // codes stop sharing one label.
  if (CommandStatusText(s).starts_with("unknown status: ")) return "unknown";
  // The label needs 11 bytes: "0x", eight digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", s);
  return buf;
}

double Seconds(std::chrono::nanoseconds d) {
  // Keeps the fraction: 1,500,000 ns becomes 0.0015.
  return std::chrono::duration<double>(d).count();
}

}  // namespace

SessionCounters NewSessionCounters(metrics::Registry& registry) {
  auto& binds = registry.NewCounterFamily(
      "larkspur_smpp_binds_total",
      "Bind attempts by result: ok, failed (refused or unanswered), "
      "connect_failed (no TCP connection).",
      {"result"});
  SessionCounters c;
  c.binds_ok = &binds.Child({"ok"});
  c.binds_failed = &binds.Child({"failed"});
  c.connect_failed = &binds.Child({"connect_failed"});
  c.reconnects = &registry.NewCounter(
      "larkspur_smpp_reconnects_total",
      "Binds accepted after a bound SMPP session was lost.");
  c.enquire_links_missed = &registry.NewCounter(
      "larkspur_smpp_enquire_link_missed_total",
      "enquire_link requests still unanswered at the next keep-alive tick.");
  return c;
}

bool AnyBound(const std::vector<std::shared_ptr<SMPPSession>>& sessions) {
  for (const auto& s : sessions) {
    if (s->Bound()) return true;
  }
  return false;
}

// Each callback holds its own copy of the shared pointers, which keeps the sessions alive as long
// as the callback exists.
void RegisterSessionGauges(metrics::Registry& registry,
                           std::vector<std::shared_ptr<SMPPSession>> sessions) {
  registry.NewGaugeFunc(
      "larkspur_smpp_bound",
      "1 while an SMPP session (any of the binds) is bound, else 0.",
      [sessions] { return AnyBound(sessions) ? 1.0 : 0.0; });
  registry.NewGaugeFunc(
      "larkspur_smpp_pending_requests",
      "SMPP requests written and awaiting their answer, over every bind.",
      [sessions] {
        size_t n = 0;
        // Sessions are read one after another, so the sum is no exact snapshot while requests come
        // and go.
        for (const auto& s : sessions) n += s->PendingRequests();
        return static_cast<double>(n);
      });
}

// submits_ must stay declared before the members built from it, since members initialise in
// declaration order.
SubmitMetrics::SubmitMetrics(metrics::Registry& registry)
    : submits_(registry.NewCounterFamily(kSubmits, kSubmitsHelp, {"status"})),
      // Every status the codec knows is below 0x100.
      by_status_(submits_, {}, 0, 0x100, StatusLabel),
      timeout_(submits_.Child({"timeout"})),
      not_connected_(submits_.Child({"not_connected"})),
      error_(submits_.Child({"error"})),
      queue_full_(submits_.Child({"queue_full"})),
      duration_(registry.NewHistogram(
          "larkspur_smpp_submit_duration_seconds",
          "Time from writing a submit_sm to its answer or failure.",
          metrics::LatencyBuckets())) {
  by_status_.For(0);  // the success series exists from the start
}

void SubmitMetrics::Answered(uint32_t command_status,
                             std::chrono::nanoseconds took) {
  by_status_.For(command_status).Inc();
  duration_.Observe(Seconds(took));
}

void SubmitMetrics::Failed(const errors::Error& err,
                           std::chrono::nanoseconds took) {
  // Matches the whole text, so a reworded or prefixed timeout message would count under "error".
  if (err.text() == kTimeoutWaiting) {
    timeout_.Inc();
  } else if (err.text() == kNotConnected) {
    not_connected_.Inc();
  } else {
    error_.Inc();
  }
  // An admission failure other than a full queue arrives with a time of 0 and is sampled as such.
  duration_.Observe(Seconds(took));
}

void SubmitMetrics::QueueFull() { queue_full_.Inc(); }

}  // namespace smpp
