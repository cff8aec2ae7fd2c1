// Shared helpers of the logging tests: a clock that stands still and a sink
// that remembers every write.
#ifndef LARKSPUR_TESTS_PKG_LOG_LOG_TESTING_H_
#define LARKSPUR_TESTS_PKG_LOG_LOG_TESTING_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace logging_testing {

using TimePoint = std::chrono::system_clock::time_point;

// The instant at which a host offset_seconds east of UTC shows the given
// local wall time.
inline TimePoint LocalInstant(int y, unsigned mo, unsigned dd, int h, int mi,
                              int s, long nanos, long offset_seconds) {
  using namespace std::chrono;
  sys_days date = year{y} / month{mo} / day{dd};
  return TimePoint(duration_cast<system_clock::duration>(
      date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
      nanoseconds{nanos} - seconds{offset_seconds}));
}

class FixedClock : public logging::Clock {
 public:
  FixedClock(TimePoint now, long offset_seconds)
      : now_(now), offset_(offset_seconds) {}
  TimePoint Now() const override { return now_; }
  long UtcOffsetSeconds(TimePoint) const override { return offset_; }

 private:
  TimePoint now_;
  long offset_;
};

// Every Write of a RecordingSink, in order. Shared with the test because the
// logger owns the sink.
struct Writes {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class RecordingSink : public logging::Sink {
 public:
  explicit RecordingSink(std::shared_ptr<Writes> writes)
      : writes_(std::move(writes)) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(writes_->mu);
    writes_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Writes> writes_;
};

}  // namespace logging_testing

#endif  // LARKSPUR_TESTS_PKG_LOG_LOG_TESTING_H_
