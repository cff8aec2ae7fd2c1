// Counters, gauges and histograms, and their Prometheus text exposition.
//
// A Registry holds the service's metric families. It is made once in
// cmd/main.cc and handed by reference to whatever counts; there is no
// process-wide registry. Families are registered while the service is being
// assembled; each labelled family hands out one child per combination of
// label values, and callers look their children up once (at wiring time) and
// keep the pointers, so that counting is a single atomic operation with no
// lock and no lookup. Label values must come from a fixed set chosen by the
// code (endpoint names, result words, status codes), never from a request:
// the number of series stays bounded.
//
// Ownership: the Registry owns every family and child; the references it
// returns stay valid for the Registry's lifetime, which must cover every
// thread that counts (in the service: until the process ends).
//
// Thread safety: every method may be called from any thread. Registration,
// child lookup and WriteText take the registry's mutex; Counter, Gauge and
// Histogram updates are lock-free atomics. A scrape reads each value
// atomically but not the whole registry at one instant; a histogram's
// buckets, count and sum are each consistent with themselves (the count is
// the sum of the buckets).
//
// Naming: metric and label names must match Prometheus's rules
// ([a-zA-Z_:][a-zA-Z0-9_:]* for metrics, [a-zA-Z_][a-zA-Z0-9_]* for labels,
// no "__" prefix, no "le" on histograms). Registering a bad name, a name
// already taken by a family of another kind or other labels, or looking a
// child up with the wrong number of values is a wiring fault: the process
// prints the reason to standard error and aborts, so every test that builds
// the wiring catches it. Registering the same name again with the same kind,
// help, labels (and buckets) returns the existing family.
#ifndef LARKSPUR_PKG_METRICS_METRICS_H_
#define LARKSPUR_PKG_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// A count that only goes up.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds, with their sum.
class Histogram {
 public:
  // `bounds`: the upper bounds, strictly increasing and finite; the +Inf
  // bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts, the last for +Inf.
  std::vector<uint64_t> BucketCounts() const;
  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bounds for request latencies in seconds: 0.5 ms to 10 s.
std::vector<double> LatencyBuckets();

enum class Kind { kCounter, kGauge, kHistogram };

template <typename Metric>
class Family;

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Unlabelled metrics.
  Counter& NewCounter(std::string_view name, std::string_view help);
  Gauge& NewGauge(std::string_view name, std::string_view help);
  Histogram& NewHistogram(std::string_view name, std::string_view help,
                          std::vector<double> bounds);

  // Labelled families.
  Family<Counter>& NewCounterFamily(std::string_view name,
                                    std::string_view help,
                                    std::vector<std::string> labels);
  Family<Gauge>& NewGaugeFamily(std::string_view name, std::string_view help,
                                std::vector<std::string> labels);
  Family<Histogram>& NewHistogramFamily(std::string_view name,
                                        std::string_view help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds);

  // Values read when scraped: `read` is called under the registry's mutex on
  // the scraping thread, so it must be quick and must not call back into
  // the Registry. A counter read this way must never go down.
  void NewCounterFunc(std::string_view name, std::string_view help,
                      std::function<double()> read);
  void NewGaugeFunc(std::string_view name, std::string_view help,
                    std::function<double()> read);

  // Runs `hook` at the start of every WriteText (under the mutex, before any
  // value is read): the place to copy values kept elsewhere into gauges,
  // such as a pool's idle and in-use counts. Same rules as the read
  // functions above.
  void OnCollect(std::function<void()> hook);

  // Appends every family, in the order registered, in the Prometheus text
  // exposition format 0.0.4: "# HELP", "# TYPE", then one line per series,
  // children in the order first made. A labelled family with no child yet
  // shows only its HELP and TYPE lines.
  void WriteText(std::string* out) const;

  // The Content-Type of WriteText's output.
  static constexpr std::string_view kContentType =
      "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Entry;
  Entry& Register(std::string_view name, std::string_view help, Kind kind,
                  std::vector<std::string> labels, std::vector<double> bounds);
  template <typename Metric>
  Metric& ChildOf(Entry& entry, std::vector<std::string> values);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mu_
  std::vector<std::function<void()>> hooks_;     // guarded by mu_

  template <typename Metric>
  friend class Family;
};

// One metric name with its help text and label names, and its children.
template <typename Metric>
class Family {
 public:
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child for these label values (one per label name, in order), made
  // at zero the first time. Look children up at wiring time and keep them.
  Metric& Child(std::initializer_list<std::string_view> values) {
    return registry_.ChildOf<Metric>(
        entry_, std::vector<std::string>(values.begin(), values.end()));
  }
  Metric& Child(std::vector<std::string> values) {
    return registry_.ChildOf<Metric>(entry_, std::move(values));
  }

 private:
  friend class Registry;
  Family(Registry& registry, Registry::Entry& entry)
      : registry_(registry), entry_(entry) {}
  Registry& registry_;
  Registry::Entry& entry_;
};

// The children of a counter family for a numeric code (an HTTP status, an
// SMPP command_status), the code being the last label. The child for a
// code in [first, first + count) is looked up in the registry the first
// time it is counted and kept, so that counting takes no lock; other codes
// are looked up each time. `label` turns a code into its label value and
// must map the codes into a fixed set.
class CodeCounters {
 public:
  CodeCounters(Family<Counter>& family, std::vector<std::string> leading,
               int64_t first, size_t count, std::string (*label)(int64_t));
  CodeCounters(const CodeCounters&) = delete;
  CodeCounters& operator=(const CodeCounters&) = delete;

  Counter& For(int64_t code);

 private:
  Counter& Lookup(int64_t code);

  Family<Counter>& family_;
  const std::vector<std::string> leading_;  // the labels before the code
  const int64_t first_;
  const size_t count_;
  std::string (*const label_)(int64_t);
  std::unique_ptr<std::atomic<Counter*>[]> cache_;
};

// Adds the standard process_* families of the running process (CPU seconds,
// resident and virtual memory, open and maximum descriptors, start time),
// read from /proc/self when scraped.
void RegisterProcessMetrics(Registry& registry);

// What a layer counts into: the process's registry, or nothing. Made once at
// start-up and handed by value to each layer's constructor. A layer handed
// none registers no family and is handed no hook, so its request path is
// exactly what it is without metrics; a layer handed a registry registers
// its families in it and counts from then on.
class Instruments {
 public:
  // Counts nothing.
  Instruments() = default;
  // Counts into registry, which must outlive every layer handed it.
  explicit Instruments(Registry& registry) : registry_(&registry) {}

  // The process's instruments: registers the process_* families in
  // registry (RegisterProcessMetrics) and counts into it.
  static Instruments Process(Registry& registry) {
    RegisterProcessMetrics(registry);
    return Instruments(registry);
  }

  // The registry to register in; null when nothing is counted.
  Registry* registry() const { return registry_; }
  explicit operator bool() const { return registry_ != nullptr; }

 private:
  Registry* registry_ = nullptr;
};

}  // namespace metrics

#endif  // LARKSPUR_PKG_METRICS_METRICS_H_
