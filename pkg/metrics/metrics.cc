/*
 * Keeps a list of named metrics, hands out references to their atomics and writes them all as text
 * on request. Register validates a description and returns a new or matching Entry; ChildOf then
 * finds or makes the metric for one set of label values inside it. Updates afterwards go straight
 * to that object, without the mutex that guards entries, children and hooks. WriteText holds the
 * mutex while it runs the hooks and walks the entries. CodeCounters sits on a counter family and
 * remembers children by code, so a repeated code in its range skips the registry.
 */
#include "pkg/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

// A wiring fault: the code registered or looked up something impossible.
[[noreturn]] void Fault(std::string_view what, std::string_view name) {
  // A string_view need not end in a null byte, so each length goes in as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

// colon says whether ':' is allowed: metric names pass true, label names false. A digit is refused
// in first place, so "p99" is a name and "5xx" is not.
bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    return true;
  }
  if (c == ':') return colon;
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

void AppendDouble(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
  } else {
    // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room and
    // ec is not consulted.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, end);
  }
}

void AppendUint(std::string* out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// HELP text: backslash and line feed escaped.
void AppendHelp(std::string* out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string* out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  // Reached only by a Kind value outside the enumerators; with no default case, the compiler can
  // warn about an enumerator left out of the switch.
  return "untyped";
}

}  // namespace

// The size of counts_ comes from the member bounds_, not the moved-from parameter, so bounds_ must
// stay declared before counts_. The extra slot is the +Inf bucket; an empty bounds list is
// accepted and leaves that slot alone.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // isfinite also refuses NaN, which the ordering test would let through since comparisons with
    // it are false. Equal neighbours are refused too.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      Fault("histogram bounds must be finite and increasing", "");
    }
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // Stops at the first bound that is not below v, so a value equal to a bound falls in that
  // bound's bucket, as "le" requires. With LatencyBuckets(), 0.003 passes 0.0005, 0.001 and 0.0025
  // and lands in slot 3 (0.005); 12 passes all 14 bounds and lands in slot 14, +Inf.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The bucket and the sum are two separate atomic steps, so a concurrent reader may see one
  // without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> counts(bounds_.size() + 1);
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = counts_[i].load(std::memory_order_relaxed);
  }
  return counts;
}

// Adds up one snapshot of the buckets; no separate total is kept that could drift from them.
uint64_t Histogram::Count() const {
  uint64_t total = 0;
  for (uint64_t c : BucketCounts()) total += c;
  return total;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
          0.1,    0.25,  0.5,    1,     2.5,  5,     10};
}

// A registered family: its description, its children, or its read function.
struct Registry::Entry {
  // One label combination. ChildOf sets exactly one of the three pointers, chosen by the entry's
  // kind. The metric lives on the heap, so references to it survive when the children vector grows
  // and moves its elements.
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };

  std::string name;
  std::string help;
  Kind kind = Kind::kCounter;
  std::vector<std::string> labels;
  std::vector<double> bounds;
  // When set, WriteText prints this value and does not look at children.
  std::function<double()> read;  // set for the *Func metrics
  std::vector<Child> children;   // guarded by the registry's mu_
  // All three family handles are made for each entry, but the New*Family methods return just the
  // one that matches kind. ChildOf relies on that when it dereferences the child's pointer.
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
};

// Constructor and destructor are defined here, where Entry is complete, because destroying the
// unique_ptr<Entry> elements needs the full type.
Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or makes the entry for name. The checks on the names need no lock; the search and the
// insertion share one, so two threads registering the same name get the same entry.
Registry::Entry& Registry::Register(std::string_view name,
                                    std::string_view help, Kind kind,
                                    std::vector<std::string> labels,
                                    std::vector<double> bounds) {
  if (!ValidName(name, true) || name.starts_with("__")) {
    Fault("invalid metric name", name);
  }
  for (const std::string& label : labels) {
    // WriteText adds its own "le" label to histogram buckets, so a family label of that name would
    // appear twice in a series.
    if (!ValidName(label, false) || label.starts_with("__") ||
        (kind == Kind::kHistogram && label == "le")) {
      Fault("invalid label name", label);
    }
  }
  std::lock_guard lock(mu_);
  for (auto& entry : entries_) {
    if (entry->name != name) continue;
    // The last test means that a name already bound to a read function cannot be registered again,
    // even with an identical description.
    if (entry->kind != kind || entry->help != help || entry->labels != labels ||
        entry->bounds != bounds || entry->read) {
      Fault("registered twice with different descriptions", name);
    }
    return *entry;
  }
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  entry->help = help;
  entry->kind = kind;
  entry->labels = std::move(labels);
  entry->bounds = std::move(bounds);
  // Family's constructor is private and Registry is its friend, so make_unique could not call it.
  entry->counters.reset(new Family<Counter>(*this, *entry));
  entry->gauges.reset(new Family<Gauge>(*this, *entry));
  entry->histograms.reset(new Family<Histogram>(*this, *entry));
  entries_.push_back(std::move(entry));
  // Entries are held by pointer, so this reference, and those kept by the families, stay valid as
  // entries_ grows.
  return *entries_.back();
}

template <typename Metric>
Metric& Registry::ChildOf(Entry& entry, std::vector<std::string> values) {
  // labels and name are read without the lock because they do not change once Register has stored
  // the entry.
  if (values.size() != entry.labels.size()) {
    Fault("wrong number of label values", entry.name);
  }
  std::lock_guard lock(mu_);
  Entry::Child* child = nullptr;
  for (auto& c : entry.children) {
    // No two children share the same values, as one is added only when this search finds none; at
    // most one matches.
    if (c.values == values) child = &c;
  }
  if (child == nullptr) {
    // child points into the vector and is valid until the next growth, so it is used only while
    // the lock is held. What leaves the function is a reference to the heap metric.
    child = &entry.children.emplace_back();
    child->values = std::move(values);
    switch (entry.kind) {
      case Kind::kCounter:
        child->counter = std::make_unique<Counter>();
        break;
      case Kind::kGauge:
        child->gauge = std::make_unique<Gauge>();
        break;
      case Kind::kHistogram:
        child->histogram = std::make_unique<Histogram>(entry.bounds);
        break;
    }
  }
  if constexpr (std::is_same_v<Metric, Counter>) {
    return *child->counter;
  } else if constexpr (std::is_same_v<Metric, Gauge>) {
    return *child->gauge;
  } else {
    return *child->histogram;
  }
}

// An unlabelled metric is a family with no labels and a single child with no values. The child is
// made at once, so the series shows 0 before anything is counted.
Counter& Registry::NewCounter(std::string_view name, std::string_view help) {
  return NewCounterFamily(name, help, {}).Child({});
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help) {
  return NewGaugeFamily(name, help, {}).Child({});
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds) {
  return NewHistogramFamily(name, help, {}, std::move(bounds)).Child({});
}

Family<Counter>& Registry::NewCounterFamily(std::string_view name,
                                            std::string_view help,
                                            std::vector<std::string> labels) {
  return *Register(name, help, Kind::kCounter, std::move(labels), {}).counters;
}

Family<Gauge>& Registry::NewGaugeFamily(std::string_view name,
                                        std::string_view help,
                                        std::vector<std::string> labels) {
  return *Register(name, help, Kind::kGauge, std::move(labels), {}).gauges;
}

Family<Histogram>& Registry::NewHistogramFamily(std::string_view name,
                                                std::string_view help,
                                                std::vector<std::string> labels,
                                                std::vector<double> bounds) {
  // Validate the bounds now, not at the first child.
  Histogram check(bounds);
  // The check above took a copy, so bounds is still intact to be moved here.
  return *Register(name, help, Kind::kHistogram, std::move(labels),
                   std::move(bounds))
              .histograms;
}

void Registry::NewCounterFunc(std::string_view name, std::string_view help,
                              std::function<double()> read) {
  Entry& entry = Register(name, help, Kind::kCounter, {}, {});
  // Register released the mutex when it returned; it is not recursive and must be taken again to
  // touch read and children.
  std::lock_guard lock(mu_);
  // Catches a name that already has children, whose series would vanish behind the read function,
  // and a read function set by another thread since Register returned.
  if (entry.read || !entry.children.empty()) {
    Fault("registered twice", name);
  }
  entry.read = std::move(read);
}

void Registry::NewGaugeFunc(std::string_view name, std::string_view help,
                            std::function<double()> read) {
  Entry& entry = Register(name, help, Kind::kGauge, {}, {});
  std::lock_guard lock(mu_);
  if (entry.read || !entry.children.empty()) {
    Fault("registered twice", name);
  }
  entry.read = std::move(read);
}

void Registry::OnCollect(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

namespace {

// name{a="x",b="y"[,le="..."]} value\n
void AppendSeries(std::string* out, std::string_view name,
                  std::string_view suffix,
                  const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const double* le) {
  out->append(name);
  out->append(suffix);
  // With neither labels nor le, the braces are left out altogether.
  if (!labels.empty() || le != nullptr) {
    out->push_back('{');
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(labels[i]);
      out->append("=\"");
      // values[i] exists for each label because ChildOf refuses a list of another length.
      AppendLabelValue(out, values[i]);
      out->push_back('"');
    }
    if (le != nullptr) {
      if (!labels.empty()) out->push_back(',');
      out->append("le=\"");
      AppendDouble(out, *le);
      out->push_back('"');
    }
    out->push_back('}');
  }
  // Stops after the space; the caller appends the value and the line feed.
  out->push_back(' ');
}

}  // namespace

void Registry::WriteText(std::string* out) const {
  std::lock_guard lock(mu_);
  // Hooks run before any value is read, so gauges they set appear in this same output. Setting a
  // gauge through a kept reference takes no lock, so it works while the mutex is held.
  for (const auto& hook : hooks_) hook();
  for (const auto& entry : entries_) {
    out->append("# HELP ");
    out->append(entry->name);
    out->push_back(' ');
    AppendHelp(out, entry->help);
    out->append("\n# TYPE ");
    out->append(entry->name);
    out->push_back(' ');
    out->append(KindName(entry->kind));
    out->push_back('\n');
    if (entry->read) {
      AppendSeries(out, entry->name, "", {}, {}, nullptr);
      AppendDouble(out, entry->read());
      out->push_back('\n');
      continue;
    }
    for (const auto& child : entry->children) {
      if (child.counter) {
        AppendSeries(out, entry->name, "", entry->labels, child.values,
                     nullptr);
        AppendUint(out, child.counter->Value());
        out->push_back('\n');
      } else if (child.gauge) {
        AppendSeries(out, entry->name, "", entry->labels, child.values,
                     nullptr);
        AppendDouble(out, child.gauge->Value());
        out->push_back('\n');
      } else {
        const Histogram& h = *child.histogram;
        // One snapshot feeds all the bucket lines and _count, so the +Inf bucket equals _count
        // even while observations arrive. With bounds 0.1 and 0.5 and counts 2, 0, 3, the bucket
        // lines read 2, 2, 5 and _count is 5.
        std::vector<uint64_t> counts = h.BucketCounts();
        double sum = h.Sum();
        uint64_t cumulative = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
          cumulative += counts[i];
          // The slot past the last bound gets infinity, which AppendDouble writes as "+Inf".
          double le = i < h.Bounds().size() ? h.Bounds()[i] : HUGE_VAL;
          AppendSeries(out, entry->name, "_bucket", entry->labels, child.values,
                       &le);
          AppendUint(out, cumulative);
          out->push_back('\n');
        }
        AppendSeries(out, entry->name, "_sum", entry->labels, child.values,
                     nullptr);
        AppendDouble(out, sum);
        out->push_back('\n');
        AppendSeries(out, entry->name, "_count", entry->labels, child.values,
                     nullptr);
        AppendUint(out, cumulative);
        out->push_back('\n');
      }
    }
  }
}

CodeCounters::CodeCounters(Family<Counter>& family,
                           std::vector<std::string> leading, int64_t first,
                           size_t count, std::string (*label)(int64_t))
    : family_(family),
      leading_(std::move(leading)),
      first_(first),
      count_(count),
      label_(label),
      cache_(new std::atomic<Counter*>[count]) {
  // Null marks a code not looked up yet. Nothing is created here, so a code's series is absent
  // until For first asks for it.
  for (size_t i = 0; i < count_; ++i) cache_[i].store(nullptr);
}

// Appends the code's label after the leading ones; leading_ must therefore be one shorter than the
// family's label list, or ChildOf aborts.
Counter& CodeCounters::Lookup(int64_t code) {
  std::vector<std::string> values = leading_;
  values.push_back(label_(code));
  return family_.Child(std::move(values));
}

Counter& CodeCounters::For(int64_t code) {
  // Testing the lower end first keeps the difference from being negative before the cast. With
  // first_ 100 and count_ 500, code 599 uses slot 499, while 99 and 600 go to the registry.
  if (code < first_ || static_cast<uint64_t>(code - first_) >= count_) {
    return Lookup(code);
  }
  std::atomic<Counter*>& slot = cache_[static_cast<size_t>(code - first_)];
  // Pairs with the release store below: a thread that finds the pointer also sees the fully built
  // Counter behind it.
  Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // Two threads may both look it up: the registry gives both the same.
    c = &Lookup(code);
    slot.store(c, std::memory_order_release);
  }
  return *c;
}

// Family::Child in the header calls ChildOf, whose body is here, so each metric type must be
// instantiated here for other translation units to link.
template Counter& Registry::ChildOf<Counter>(Entry&, std::vector<std::string>);
template Gauge& Registry::ChildOf<Gauge>(Entry&, std::vector<std::string>);
template Histogram& Registry::ChildOf<Histogram>(Entry&,
                                                 std::vector<std::string>);

}  // namespace metrics
