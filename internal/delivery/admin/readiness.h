// Readiness: whether this instance can serve sends right now, as a load
// balancer asks it.
//
// Ready means the store answers a ping within the probe's wait (1 s) and
// the SMPP session is bound. The ping runs on a thread of the checker's own,
// one at a time: probes that arrive while a ping is in flight wait for that
// ping instead of starting another, so a burst of probes costs Redis one
// command, and a stalled Redis holds at most one pooled connection for the
// checker. A probe never waits longer than its wait, even when the ping
// it joined takes longer (the pool's time-outs are 3 and 4 seconds).
//
// Thread safety: Probe may be called from any number of threads at once.
// The checker's thread is started by the constructor and inherits the
// caller's signal mask; the service makes it after SIGINT and SIGTERM are
// blocked.
#ifndef LARKSPUR_INTERNAL_DELIVERY_ADMIN_READINESS_H_
#define LARKSPUR_INTERNAL_DELIVERY_ADMIN_READINESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/errors/errors.h"

namespace admin {

class Readiness {
 public:
  // A check: success, or the reason it fails.
  using Check = std::function<errors::Error()>;

  // ping: one round trip to the store, run on the checker's thread.
  // bound: success when the SMPP session is bound (quick; run on the
  // probing thread). wait: how long a probe waits for the ping.
  Readiness(Check ping, Check bound,
            std::chrono::milliseconds wait = std::chrono::seconds(1));
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  // Stops the checker's thread, waiting for a ping in flight to end.
  ~Readiness();

  struct Report {
    errors::Error redis;
    errors::Error smpp;
    bool ready() const { return redis.ok() && smpp.ok(); }
  };

  // Joins the ping in flight or starts one, and waits for it at most the
  // wait; a ping still unanswered then reads "no reply to ping within 1s".
  Report Probe();

 private:
  void Run(std::stop_token st);

  const Check ping_;
  const Check bound_;
  const std::chrono::milliseconds wait_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool in_flight_ = false;  // guarded by mu_: a ping is asked for or running
  uint64_t done_ = 0;       // guarded by mu_: pings finished
  errors::Error last_;      // guarded by mu_: the result of the last one
  std::jthread worker_;
};

// {"redis":"ok","smpp":"not connected"}: each check's "ok" or its error
// text, as a JSON object.
std::string ReportJSON(const Readiness::Report& report);

}  // namespace admin

#endif  // LARKSPUR_INTERNAL_DELIVERY_ADMIN_READINESS_H_
