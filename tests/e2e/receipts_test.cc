// Delivery receipts end to end: the real binary, a real redis-server and
// the SMSC simulator sending receipts. Ids in every form the simulator
// writes them, every final state, repeats and malformed receipts, a receipt
// reaching another instance, one after a re-bind and one after the window;
// the counts and the histogram on /metrics; a message in two parts counted
// once; and with smpp.receipts absent, no receipt asked for and no receipt
// metric.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

const char kReceiptsOn[] = "  receipts: true\n";

// The value of one sample of the exposition text; -1 when absent.
double Value(const std::string& text, const std::string& series) {
  const std::string needle = "\n" + series + " ";
  size_t at = ("\n" + text).find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + needle.size() - 1, nullptr);
}

// The info log lines that report a receipt.
std::vector<std::string> ReceiptLines(const Service& svc) {
  std::vector<std::string> out;
  std::istringstream in(svc.Log("Info.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Delivery receipt for ") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Waits up to `limit` for n receipt lines in svc's info log.
std::vector<std::string> WaitReceiptLines(const Service& svc, size_t n,
                                          std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines = ReceiptLines(svc);
  while (lines.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    lines = ReceiptLines(svc);
  }
  return lines;
}

// Waits up to `limit` for the series to reach want on svc's /metrics, and
// returns the last scrape.
std::string WaitMetric(const Service& svc, const std::string& series,
                       double want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string body = Get(svc.admin_port(), "/metrics").body;
  while (Value(body, series) < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    body = Get(svc.admin_port(), "/metrics").body;
  }
  return body;
}

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  std::unique_ptr<Service> Up(const Smsc& smsc,
                              const std::string& smpp = kReceiptsOn,
                              const std::string& dir = "",
                              const std::string& yaml = "") {
    ServiceSettings s;
    s.redis_address = redis_.address();
    s.smsc_address = smsc.address();
    s.admin_address = "auto";
    s.smpp_extra = smpp;
    s.extra_yaml = yaml;
    auto svc = dir.empty() ? std::make_unique<Service>(s)
                           : std::make_unique<Service>(s, dir);
    svc->Start();
    EXPECT_TRUE(svc->WaitServing());
    return svc;
  }

  void Send(Service& svc, Smsc& smsc, const std::string& phone) {
    Reply r = Post(svc.port(), "/sendOTP", SendBody(phone));
    ASSERT_EQ(r.status, 200) << r.head << "\n" << r.body;
    ASSERT_TRUE(smsc.CodeFor(phone));
  }

  RedisServer redis_;
};

struct IDCase {
  const char* name;
  std::vector<std::string> flags;
};

class ReceiptIDForms : public ReceiptsTest,
                       public ::testing::WithParamInterface<IDCase> {};

// However the SMSC writes the id in its receipt, and whether it carries the
// TLVs or the text alone, the receipt finds its message: one log line with
// the number and the state (never the code), one count, one observation.
TEST_P(ReceiptIDForms, MatchTheirMessage) {
  std::vector<std::string> flags = {"--receipts=100"};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  Smsc smsc(flags);
  auto svc = Up(smsc);
  Send(*svc, smsc, "+15550000001");
  std::vector<std::string> lines = WaitReceiptLines(*svc, 1, 5s);
  ASSERT_EQ(lines.size(), 1u) << Joined(smsc.process().StdoutLines());
  EXPECT_NE(lines[0].find("Delivery receipt for +15550000001: delivered "
                          "after 0 s"),
            std::string::npos)
      << lines[0];
  std::string m =
      WaitMetric(*svc, "larkspur_sms_delivery_seconds_count", 1, 2s);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"delivered\"}"), 1);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"expired\"}"), 0);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_unmatched_total"), 0);
  EXPECT_EQ(Value(m, "larkspur_sms_delivery_seconds_count"), 1);
  EXPECT_EQ(Value(m, "larkspur_sms_delivery_seconds_bucket{le=\"1\"}"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptIDForms,
    ::testing::Values(IDCase{"TextDecimal", {}},
                      IDCase{"WithTLVs", {"--receipt-tlvs"}},
                      IDCase{"PaddedDecimal", {"--receipt-ids=padded"}},
                      IDCase{"Hex", {"--message-ids=hex"}},
                      IDCase{"HexAnsweredDecimalInReceipt",
                             {"--message-ids=hex", "--receipt-ids=decimal"}},
                      IDCase{"HexPaddedWithTLVs",
                             {"--message-ids=hex", "--receipt-ids=padded",
                              "--receipt-tlvs"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Every final state is counted under its name; each receipt comes twice
// and counts once; a receipt that names neither id nor state is counted
// unmatched (once per copy) and logs nothing; a mobile-originated
// deliver_sm is answered and counted nowhere.
TEST_F(ReceiptsTest, StatesRepeatsMalformedAndMobileOriginated) {
  Smsc smsc({"--receipts=50", "--receipt-copies=2",
             "--receipt-states=delivered,expired,rejected,undeliverable,"
             "garbled",
             "--send-after-bind=deliver_sm"});
  auto svc = Up(smsc);
  ASSERT_TRUE(smsc.process().WaitFor("recv DeliverSMResp", 5s));
  for (int i = 1; i <= 5; ++i) {
    Send(*svc, smsc, "+1555000010" + std::to_string(i));
  }
  std::string m =
      WaitMetric(*svc, "larkspur_sms_receipts_unmatched_total", 2, 5s);
  m = WaitMetric(*svc, "larkspur_sms_delivery_seconds_count", 4, 5s);
  // Repeats have had time to be (not) counted.
  std::this_thread::sleep_for(300ms);
  m = Get(svc->admin_port(), "/metrics").body;
  for (const char* state :
       {"delivered", "expired", "rejected", "undeliverable"}) {
    EXPECT_EQ(Value(m, std::string("larkspur_sms_receipts_total{state=\"") +
                           state + "\"}"),
              1)
        << state;
  }
  for (const char* state : {"deleted", "accepted", "unknown"}) {
    EXPECT_EQ(Value(m, std::string("larkspur_sms_receipts_total{state=\"") +
                           state + "\"}"),
              0)
        << state;
  }
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_unmatched_total"), 2);
  EXPECT_EQ(Value(m, "larkspur_sms_delivery_seconds_count"), 4);
  std::vector<std::string> lines = ReceiptLines(*svc);
  ASSERT_EQ(lines.size(), 4u) << Joined(lines);
  // Two workers settle receipts: the lines come in any order.
  EXPECT_NE(Joined(lines).find("Delivery receipt for +15550000102: expired "
                               "after 0 s"),
            std::string::npos)
      << Joined(lines);
}

// Two instances share the store; the SMSC sends each receipt on the other
// instance's bind. The other instance matches it and logs it; the sender
// logs nothing.
TEST_F(ReceiptsTest, AnotherInstanceMatchesTheReceipt) {
  Smsc smsc({"--receipts=300", "--receipt-route=other"});
  auto a = Up(smsc);
  auto b = Up(smsc);
  ASSERT_TRUE(smsc.process().WaitFor("session 2", 0ms) ||
              smsc.process().WaitFor("bind system_id=otp", 5s));
  Send(*a, smsc, "+15550000201");
  std::vector<std::string> lines = WaitReceiptLines(*b, 1, 5s);
  ASSERT_EQ(lines.size(), 1u) << Joined(smsc.process().StdoutLines());
  EXPECT_NE(lines[0].find("+15550000201: delivered"), std::string::npos);
  EXPECT_TRUE(ReceiptLines(*a).empty());
  std::string m = Get(b->admin_port(), "/metrics").body;
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"delivered\"}"), 1);
}

// The SMSC drops the session right after answering the submit; the
// receipt comes on the new bind and is matched all the same.
TEST_F(ReceiptsTest, MatchedAfterARebind) {
  Smsc smsc({"--receipts=4000", "--drop-after=1"});
  auto svc = Up(smsc);
  Send(*svc, smsc, "+15550000301");
  std::vector<std::string> lines = WaitReceiptLines(*svc, 1, 10s);
  ASSERT_EQ(lines.size(), 1u) << Joined(smsc.process().StdoutLines());
  // The simulator's 4 s run from just before its answer, the service's
  // from just after it: whole seconds of 3 or 4.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex("for \\+15550000301: delivered after [34] s\"")))
      << lines[0];
  EXPECT_TRUE(smsc.process().WaitFor("session=2", 0ms))
      << Joined(smsc.process().StdoutLines());
}

// A receipt that comes after the record's window finds nothing: after its
// tries it is counted unmatched, and nothing is logged.
TEST_F(ReceiptsTest, AfterTheWindowUnmatched) {
  Smsc smsc({"--receipts=2200"});
  auto svc = Up(smsc, std::string(kReceiptsOn) + "  receipt_window: 1\n");
  Send(*svc, smsc, "+15550000401");
  std::string m =
      WaitMetric(*svc, "larkspur_sms_receipts_unmatched_total", 1, 10s);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_unmatched_total"), 1);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"delivered\"}"), 0);
  EXPECT_EQ(Value(m, "larkspur_sms_delivery_seconds_count"), 0);
  EXPECT_TRUE(ReceiptLines(*svc).empty());
}

// A template sent in two parts: the simulator settles the first delivered
// and the second expired. The message is logged and counted once, as
// expired, its worse part's state.
TEST_F(ReceiptsTest, AMessageInTwoPartsCountsOnce) {
  Smsc smsc({"--receipts=100", "--receipt-states=delivered,expired"});
  std::string tail;
  for (int i = 0; i < 170; ++i) tail += "x";
  auto svc =
      Up(smsc, kReceiptsOn, "", "sms:\n  template: \"{code} " + tail + "\"\n");
  Send(*svc, smsc, "+15550000601");
  ASSERT_TRUE(smsc.process().WaitFor("SMS part to=+15550000601 ", 0ms));
  std::vector<std::string> lines = WaitReceiptLines(*svc, 1, 5s);
  ASSERT_EQ(lines.size(), 1u) << Joined(smsc.process().StdoutLines());
  EXPECT_NE(lines[0].find("Delivery receipt for +15550000601: expired "
                          "after 0 s"),
            std::string::npos)
      << lines[0];
  std::this_thread::sleep_for(300ms);  // no second line, no second count
  EXPECT_EQ(ReceiptLines(*svc).size(), 1u);
  EXPECT_TRUE(smsc.process().WaitFor("state=expired", 0ms));
  std::string m = Get(svc->admin_port(), "/metrics").body;
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"expired\"}"), 1);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_total{state=\"delivered\"}"), 0);
  EXPECT_EQ(Value(m, "larkspur_sms_receipts_unmatched_total"), 0);
  EXPECT_EQ(Value(m, "larkspur_sms_delivery_seconds_count"), 1);
}

// With smpp.receipts absent, no receipt is asked for (the simulator, which
// sends them only when asked, sends none), and no receipt metric exists.
TEST_F(ReceiptsTest, AbsentAsksForNone) {
  Smsc smsc({"--receipts=0"});
  auto svc = Up(smsc, "");
  Send(*svc, smsc, "+15550000501");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(smsc.process().WaitFor("receipt to=", 0ms));
  std::string m = Get(svc->admin_port(), "/metrics").body;
  EXPECT_EQ(m.find("larkspur_sms_receipts"), std::string::npos);
  EXPECT_EQ(m.find("larkspur_sms_delivery_seconds"), std::string::npos);
  EXPECT_TRUE(ReceiptLines(*svc).empty());
}

// The operations guide's delivery alert (the YAML block of the group
// larkspur-delivery), under promtool's rule tests: quiet while nine in ten
// codes are delivered, firing once a third fail for 15 minutes, and firing
// too where nothing is delivered at all (no delivered series).
TEST(DeliveryAlert, FiresWhenTheDeliveredShareDrops) {
  std::ifstream in(std::string(LARKSPUR_SOURCE_DIR) + "/docs/operations.md");
  std::stringstream guide;
  guide << in.rdbuf();
  const std::string text = guide.str();
  const std::string open = "```yaml\ngroups:\n  - name: larkspur-delivery\n";
  size_t start = text.find(open);
  ASSERT_NE(start, std::string::npos);
  start += 8;
  ScratchDir dir;
  std::ofstream(dir.path() + "/rules.yml")
      << text.substr(start, text.find("```", start) - start);
  std::ofstream(dir.path() + "/test.yml") << R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'larkspur_sms_receipts_total{state="delivered",instance="a"}'
        values: '0+10x120'
      - series: 'larkspur_sms_receipts_total{state="expired",instance="a"}'
        values: '0+0x60 0+5x60'
      - series: 'larkspur_sms_receipts_total{state="rejected",instance="a"}'
        values: '0+0x120'
    alert_rule_test:
      - eval_time: 55m
        alertname: LarkspurDeliveredShareDropping
        exp_alerts: []
      - eval_time: 70m
        alertname: LarkspurDeliveredShareDropping
        exp_alerts: []
      - eval_time: 110m
        alertname: LarkspurDeliveredShareDropping
        exp_alerts: &firing
          - exp_labels:
              severity: page
            exp_annotations:
              summary: "Fewer than 90% of texted codes reach phones"
  - interval: 1m
    input_series:
      - series: 'larkspur_sms_receipts_total{state="expired",instance="a"}'
        values: '0+0x30 0+1x60'
    alert_rule_test:
      - eval_time: 80m
        alertname: LarkspurDeliveredShareDropping
        exp_alerts: *firing
)";
  const std::string cmd =
      "cd '" + dir.path() + "' && promtool test rules test.yml > out.txt 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream out(dir.path() + "/out.txt");
  std::stringstream findings;
  findings << out.rdbuf();
  EXPECT_EQ(status, 0) << findings.str();
}

}  // namespace
}  // namespace e2e
