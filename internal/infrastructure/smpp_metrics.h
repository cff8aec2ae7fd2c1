// The SMS gateway's metric families: the session's binds, reconnections,
// missed enquire_link answers, whether it is bound and how many requests
// await an answer; and each submit_sm by its outcome, with its time.
//
// Families (all registered in the process's registry):
//   larkspur_smpp_bound                     gauge, 1 while bound
//   larkspur_smpp_pending_requests          gauge, requests awaiting an answer
//   larkspur_smpp_binds_total{result}       ok, failed, connect_failed
//   larkspur_smpp_reconnects_total          binds after a lost session
//   larkspur_smpp_enquire_link_missed_total enquire_links unanswered at the
//                                           next keep-alive tick
//   larkspur_smpp_submits_total{status}     the answer's command_status in
//                                           hex ("0x00000000"; "unknown" for
//                                           one the codec does not know), or
//                                           timeout, not_connected, error,
//                                           queue_full (no place under
//                                           smpp.max_rate or smpp.window
//                                           within smpp.max_wait; unsent)
//   larkspur_smpp_submit_duration_seconds   from the write to the outcome
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_METRICS_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_METRICS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/infrastructure/session.h"
#include "pkg/errors/errors.h"
#include "pkg/metrics/metrics.h"

namespace smpp {

// The counters for SessionOptions::counters.
SessionCounters NewSessionCounters(metrics::Registry& registry);

// Whether any of the sessions (the binds) is bound.
bool AnyBound(const std::vector<std::shared_ptr<SMPPSession>>& sessions);

// The two gauges of the binds, read from them when scraped: bound while any
// is, and their pending requests summed.
void RegisterSessionGauges(metrics::Registry& registry,
                           std::vector<std::shared_ptr<SMPPSession>> sessions);

// Counts submits for SMPPClient::SendSMS. Thread-safe, lock-free.
class SubmitMetrics {
 public:
  explicit SubmitMetrics(metrics::Registry& registry);

  // A submit_sm_resp with this command_status came after `took`.
  void Answered(uint32_t command_status, std::chrono::nanoseconds took);
  // The exchange failed: "timeout waiting for response", "not connected",
  // or another error (a write failure, an answer of another kind).
  void Failed(const errors::Error& err, std::chrono::nanoseconds took);
  // The pacer found no place for the send within max_wait: nothing was
  // written, so no time is observed.
  void QueueFull();

 private:
  metrics::Family<metrics::Counter>& submits_;
  metrics::CodeCounters by_status_;
  metrics::Counter& timeout_;
  metrics::Counter& not_connected_;
  metrics::Counter& error_;
  metrics::Counter& queue_full_;
  metrics::Histogram& duration_;
};

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_SMPP_METRICS_H_
