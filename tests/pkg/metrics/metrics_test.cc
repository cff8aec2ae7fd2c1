/*
 * Drives counters, gauges and histograms and checks mostly the text that a Registry writes for a
 * scrape. A typical test registers metrics on a local Registry, changes them through the
 * references it returned, renders the result with Text and either compares it whole or picks
 * single values out with Series. Other tests compare addresses to show that two lookups reach one
 * object, run faulty registrations in a child process that must die, and scrape while several
 * threads are counting.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace metrics {
namespace {

std::string Text(const Registry& r) {
  std::string out;
  r.WriteText(&out);
  return out;
}

// The value of one series line ("name{labels} value"), or "" when absent.
std::string Series(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The line must be longer than the name, which also keeps the index below in bounds. The space
    // after the name stops a prefix from matching: app_h_seconds does not pick up
    // "app_h_seconds_sum 3".
    if (line.size() > series.size() &&
        line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return "";
}

TEST(Registry, WritesFamiliesInOrderWithHelpAndType) {
  Registry r;
  Counter& c = r.NewCounter("app_events_total", "Events seen.");
  // Registering more metrics must leave earlier references valid, since c is first used after f
  // and g exist.
  Family<Counter>& f = r.NewCounterFamily("app_requests_total", "Requests.",
                                          {"endpoint", "code"});
  Gauge& g = r.NewGauge("app_bound", "Whether bound.");
  c.Inc();
  c.Inc(2);
  f.Child({"send", "200"}).Inc();
  f.Child({"check", "400"}).Inc(5);
  // Equal label values reach the child made two lines up, so its value becomes 2 and its line
  // keeps its place before the check line.
  f.Child({"send", "200"}).Inc();
  g.Set(1);
  EXPECT_EQ(Text(r),
            "# HELP app_events_total Events seen.\n"
            "# TYPE app_events_total counter\n"
            "app_events_total 3\n"
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{endpoint=\"send\",code=\"200\"} 2\n"
            "app_requests_total{endpoint=\"check\",code=\"400\"} 5\n"
            "# HELP app_bound Whether bound.\n"
            "# TYPE app_bound gauge\n"
            "app_bound 1\n");
}

TEST(Registry, FamilyWithoutChildrenShowsOnlyItsDescription) {
  Registry r;
  r.NewGaugeFamily("app_pool_connections", "Connections.", {"state"});
  EXPECT_EQ(Text(r),
            "# HELP app_pool_connections Connections.\n"
            "# TYPE app_pool_connections gauge\n");
}

TEST(Registry, SameDescriptionReturnsTheSameFamily) {
  Registry r;
  Counter& a = r.NewCounter("app_x_total", "X.");
  Counter& b = r.NewCounter("app_x_total", "X.");
  // Addresses are compared, not values, because two callers that register the same counter must
  // add to one total.
  EXPECT_EQ(&a, &b);
  auto& f1 = r.NewCounterFamily("app_y_total", "Y.", {"k"});
  auto& f2 = r.NewCounterFamily("app_y_total", "Y.", {"k"});
  EXPECT_EQ(&f1.Child({"v"}), &f2.Child({"v"}));
}

TEST(Registry, EscapesHelpAndLabelValues) {
  Registry r;
  // The two escapings differ: help text escapes the backslash and line feed but keeps its quotes,
  // while a label value escapes the quote as well.
  r.NewCounterFamily("app_e_total", "back\\slash\nnewline \"quoted\"", {"v"})
      .Child({"a\\b\"c\nd"})
      .Inc();
  EXPECT_EQ(Text(r),
            "# HELP app_e_total back\\\\slash\\nnewline \"quoted\"\n"
            "# TYPE app_e_total counter\n"
            "app_e_total{v=\"a\\\\b\\\"c\\nd\"} 1\n");
}

TEST(Gauge, FormatsValuesAsPrometheusReadsThem) {
  // The text must keep enough digits to tell doubles apart, so 0.1 + 0.2 shows as
  // 0.30000000000000004 and not as 0.3.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},           {1, "1"},
      {-2, "-2"},         {0.25, "0.25"},
      {1e21, "1e+21"},    {0.1 + 0.2, "0.30000000000000004"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    Registry r;
    r.NewGauge("app_g", "G.").Set(c.value);
    // Comparing text lets NaN share the table, as NaN never equals itself as a number.
    EXPECT_EQ(Series(Text(r), "app_g"), c.text) << c.value;
  }
}

TEST(Gauge, AddsAndSubtracts) {
  Gauge g;
  g.Inc();
  g.Inc();
  g.Dec();
  g.Add(0.5);
  // 1 + 1 - 1 + 0.5 has no rounding in binary, so exact equality is sound here.
  EXPECT_EQ(g.Value(), 1.5);
}

TEST(Histogram, CountsIntoCumulativeBucketsWithSumAndCount) {
  Registry r;
  Family<Histogram>& f = r.NewHistogramFamily("app_latency_seconds", "Latency.",
                                              {"endpoint"}, {0.1, 0.5, 1});
  Histogram& h = f.Child({"send"});
  // Upper bounds are inclusive: 0.1 goes into le="0.1".
  for (double v : {0.05, 0.1, 0.3, 0.7, 2.0}) h.Observe(v);
  // Each bucket includes the ones below it: 0.05 and 0.1 give 2, 0.3 makes 3, 0.7 makes 4, and 2.0
  // lies above every bound and shows only in +Inf, making 5.
  EXPECT_EQ(Text(r),
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{endpoint=\"send\",le=\"0.1\"} 2\n"
            "app_latency_seconds_bucket{endpoint=\"send\",le=\"0.5\"} 3\n"
            "app_latency_seconds_bucket{endpoint=\"send\",le=\"1\"} 4\n"
            "app_latency_seconds_bucket{endpoint=\"send\",le=\"+Inf\"} 5\n"
            "app_latency_seconds_sum{endpoint=\"send\"} 3.15\n"
            "app_latency_seconds_count{endpoint=\"send\"} 5\n");
  EXPECT_EQ(h.Count(), 5u);
}

TEST(Histogram, UnlabelledHasOnlyLe) {
  Registry r;
  // 3 exceeds the only bound, so the le="1" bucket stays at 0 while +Inf, sum and count still take
  // the observation.
  r.NewHistogram("app_h_seconds", "H.", {1}).Observe(3);
  std::string text = Text(r);
  EXPECT_EQ(Series(text, "app_h_seconds_bucket{le=\"1\"}"), "0");
  EXPECT_EQ(Series(text, "app_h_seconds_bucket{le=\"+Inf\"}"), "1");
  EXPECT_EQ(Series(text, "app_h_seconds_sum"), "3");
  EXPECT_EQ(Series(text, "app_h_seconds_count"), "1");
}

TEST(Histogram, LatencyBucketsIncrease) {
  std::vector<double> b = LatencyBuckets();
  // Without this check an empty list would pass, as the loop below would compare nothing.
  ASSERT_FALSE(b.empty());
  for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]);
}

TEST(Registry, FuncsAreReadAndHooksRunAtEveryScrape) {
  Registry r;
  int reads = 0;
  // The value counts its own calls, so reading 1 and then 2 proves one call for each scrape.
  r.NewGaugeFunc("app_live", "Live.", [&] { return ++reads; });
  Gauge& idle = r.NewGaugeFamily("app_conns", "C.", {"state"}).Child({"idle"});
  int hooks = 0;
  // The hook has to run before the gauges are written, or the first text would show 0 for idle
  // instead of 10.
  r.OnCollect([&] { idle.Set(++hooks * 10); });
  r.NewCounterFunc("app_cpu_seconds_total", "CPU.", [] { return 1.5; });
  std::string first = Text(r);
  EXPECT_EQ(Series(first, "app_live"), "1");
  EXPECT_EQ(Series(first, "app_conns{state=\"idle\"}"), "10");
  EXPECT_EQ(Series(first, "app_cpu_seconds_total"), "1.5");
  std::string second = Text(r);
  EXPECT_EQ(Series(second, "app_live"), "2");
  EXPECT_EQ(Series(second, "app_conns{state=\"idle\"}"), "20");
}

// Negative codes share one label value, while others keep their number: -1 gives "negative" and
// 105 gives "c105".
std::string Label(int64_t code) {
  return code < 0 ? "negative" : "c" + std::to_string(code);
}

TEST(CodeCounters, KeepChildrenInRangeAndLookUpTheRest) {
  Registry r;
  auto& f = r.NewCounterFamily("app_codes_total", "Codes.", {"where", "code"});
  // The range starts at 100 and holds 10 codes, 100 to 109. The fixed value "here" fills the first
  // label and Label supplies the last.
  CodeCounters codes(f, {"here"}, 100, 10, Label);
  codes.For(100).Inc();
  codes.For(109).Inc(2);
  codes.For(100).Inc();
  codes.For(110).Inc();  // just past the range
  codes.For(-1).Inc();
  // Codes inside and outside the range must both lead to the family's own child, or one series
  // would be split between two counters.
  EXPECT_EQ(&codes.For(105), &f.Child({"here", "c105"}));
  EXPECT_EQ(&codes.For(500), &f.Child({"here", "c500"}));
  std::string text = Text(r);
  EXPECT_EQ(Series(text, "app_codes_total{where=\"here\",code=\"c100\"}"), "2");
  EXPECT_EQ(Series(text, "app_codes_total{where=\"here\",code=\"c109\"}"), "2");
  EXPECT_EQ(Series(text, "app_codes_total{where=\"here\",code=\"c110\"}"), "1");
  EXPECT_EQ(Series(text, "app_codes_total{where=\"here\",code=\"negative\"}"),
            "1");
}

TEST(RegistryDeathTest, WiringFaultsAbortWithTheReason) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing and receive the
    // Registry as an argument.
    void (*wire)(Registry&);
    const char* message;
  } cases[] = {
      {"bad metric name", [](Registry& r) { r.NewCounter("9lives", "x"); },
       "invalid metric name: 9lives"},
      {"reserved prefix", [](Registry& r) { r.NewGauge("__x", "x"); },
       "invalid metric name: __x"},
      {"bad label",
       [](Registry& r) { r.NewCounterFamily("a_total", "x", {"a-b"}); },
       "invalid label name: a-b"},
      {"le on a histogram",
       [](Registry& r) { r.NewHistogramFamily("a_seconds", "x", {"le"}, {1}); },
       "invalid label name: le"},
      {"kind clash",
       [](Registry& r) {
         r.NewCounter("a_total", "x");
         r.NewGauge("a_total", "x");
       },
       "registered twice with different descriptions: a_total"},
      {"label clash",
       [](Registry& r) {
         r.NewCounterFamily("a_total", "x", {"k"});
         r.NewCounterFamily("a_total", "x", {"j"});
       },
       "registered twice with different descriptions: a_total"},
      {"value count",
       [](Registry& r) { r.NewCounterFamily("a_total", "x", {"k"}).Child({}); },
       "wrong number of label values: a_total"},
      {"unordered bounds",
       [](Registry& r) {
         // Equal bounds count as unordered, since each must be strictly greater than the one
         // before.
         r.NewHistogram("a_seconds", "x", {1, 1});
       },
       "histogram bounds must be finite and increasing"},
  };
  // This style starts the test program afresh for each death check instead of only forking, which
  // avoids inheriting locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Registry r;
          c.wire(r);
        },
        c.message)
        << c.what;
  }
}

TEST(RegistryConcurrent, CountsEveryIncrementWhileScraped) {
  Registry r;
  Counter& c = r.NewCounterFamily("app_c_total", "C.", {"k"}).Child({"a"});
  Histogram& h = r.NewHistogram("app_h_seconds", "H.", {0.5});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        h.Observe(1);
      }
    });
  }
  std::jthread scraper([&](std::stop_token stop) {
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) {
      // Both series come from one text, because counts taken from two scrapes could differ while
      // the workers run.
      std::string text = Text(r);
      // Buckets are cumulative and the count equals the +Inf bucket.
      EXPECT_EQ(Series(text, "app_h_seconds_bucket{le=\"+Inf\"}"),
                Series(text, "app_h_seconds_count"));
    }
  });
  // Destroying the jthreads joins them, so all increments are finished before the scraper is
  // stopped and the totals are read.
  threads.clear();
  scraper.request_stop();
  scraper.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(h.Count(), uint64_t{kThreads} * kEach);
  // Adding 1 to a double is exact at this size, so the sum must be exactly 8 * 20000 = 160000 and
  // a lost update would show.
  EXPECT_EQ(h.Sum(), double{kThreads} * kEach);
}

TEST(ProcessMetrics, ReportThisProcess) {
  Registry r;
  RegisterProcessMetrics(r);
  std::string text = Text(r);
  for (const char* family :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_resident_memory_bytes",
        "process_start_time_seconds"}) {
    // The space after the name keeps a longer family name from matching.
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "),
              std::string::npos)
        << family;
    std::string value = Series(text, family);
    // An empty value has to stop the test here, as strtod would turn it into 0 and the CPU check
    // would accept that.
    ASSERT_FALSE(value.empty()) << family;
    // A short test may not have used a whole clock tick of CPU yet.
    double least = std::string(family) == "process_cpu_seconds_total" ? 0 : 1;
    EXPECT_GE(std::strtod(value.c_str(), nullptr), least) << family;
  }
  // Start time: within a day of now, and not in the future.
  double start =
      std::strtod(Series(text, "process_start_time_seconds").c_str(), nullptr);
  // time gives whole seconds and can lag the real time by almost one, hence the extra second
  // allowed below.
  double now = static_cast<double>(time(nullptr));
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 86400);
}

}  // namespace
}  // namespace metrics
