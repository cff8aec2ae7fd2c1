/*
 * Answers probes by handing the ping to one worker thread and waiting for it up to a deadline.
 * Probe raises in_flight_, Run pings and publishes the result with a higher done_, and both sides
 * wait on the same condition variable.
 */
#include "internal/delivery/admin/readiness.h"

#include <utility>

#include "pkg/json/json.h"

namespace admin {

namespace {

// Whole seconds are shortened: 1000 ms reads "1s", 1500 ms reads "1500ms".
std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) {
    return std::to_string(wait.count() / 1000) + "s";
  }
  return std::to_string(wait.count()) + "ms";
}

}  // namespace

Readiness::Readiness(Check ping, Check bound, std::chrono::milliseconds wait)
    : ping_(std::move(ping)), bound_(std::move(bound)), wait_(wait) {
  // Started in the body, once the members Run uses are initialized.
  worker_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Readiness::~Readiness() {
  worker_.request_stop();
  worker_.join();
}

void Readiness::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    // False only when a stop is requested and no ping is asked for, so a ping already asked for
    // still runs first.
    if (!cv_.wait(lock, st, [this] { return in_flight_; })) return;
    // Unlocked during the ping, so that probes can join it or time out meanwhile.
    lock.unlock();
    errors::Error err = ping_();
    lock.lock();
    last_ = std::move(err);
    ++done_;
    in_flight_ = false;
    cv_.notify_all();
  }
}

Readiness::Report Readiness::Probe() {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  Report report;
  {
    std::unique_lock lock(mu_);
    // The ping in flight, or the one this probe starts, ends as number
    // done_ + 1.
    const uint64_t want = done_ + 1;
    if (!in_flight_) {
      in_flight_ = true;
      cv_.notify_all();
    }
    // With done_ at 4 this waits for 5; a later ping may have made it 6 before this thread wakes,
    // hence >=.
    if (cv_.wait_until(lock, deadline, [&] { return done_ >= want; })) {
      report.redis = last_;
    } else {
      report.redis =
          errors::Error::New("no reply to ping within " + WaitText(wait_));
    }
  }
  report.smpp = bound_();
  return report;
}

std::string ReportJSON(const Readiness::Report& report) {
  std::string out = "{\"redis\":";
  json::AppendString(out, report.redis.ok() ? "ok" : report.redis.text());
  out += ",\"smpp\":";
  json::AppendString(out, report.smpp.ok() ? "ok" : report.smpp.text());
  out += "}";
  return out;
}

}  // namespace admin
