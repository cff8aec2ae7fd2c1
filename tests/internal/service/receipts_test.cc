// The receipt tracker against a real redis-server: a receipt that comes
// before its record, a repeat, a receipt for no message, the record's key
// and lifetime, a store that is down, and PDUs that are not receipts; and
// messages in several parts: out of order, repeated, in every id form, by
// their worst part, on two trackers sharing the store, and with a part
// whose receipt comes after the window; thousands of receipts right after
// their records, and a queue full of receipts awaiting a try.
#include "internal/service/receipts.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "tests/pkg/log/log_testing.h"
#include "tests/support/redis_server.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

smpp::PDU Receipt(const std::string& id, const std::string& stat,
                  uint8_t esm_class = smpp::kEsmClassReceipt) {
  smpp::PDU p = smpp::PDU::New(smpp::kDeliverSM);
  p.Set(smpp::Field::kEsmClass, esm_class);
  p.Set(smpp::Field::kShortMessage,
        "id:" + id + " sub:001 dlvrd:001 stat:" + stat + " err:000");
  return p;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  // A tracker counting in registry (else registry_) and logging its info
  // lines to info (else info_).
  std::unique_ptr<ReceiptTracker> Tracker(
      std::chrono::seconds window = 60s, metrics::Registry* registry = nullptr,
      std::shared_ptr<logging_testing::Writes> info = nullptr) {
    redis::Options o;
    o.addr = redis_.address();
    o.pool_size = 2;
    o.dial_timeout = 200ms;
    auto store = std::make_shared<repository::ReceiptRepository>(
        redis::NewClient(o), window);
    logger::Loggers loggers{
        logging::NewKeyValueLogger(
            std::make_unique<logging_testing::RecordingSink>(info ? info
                                                                  : info_),
            logging::Level::kInfo),
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kError)};
    return std::make_unique<ReceiptTracker>(
        store, loggers, metrics::Instruments(registry ? *registry : registry_),
        options_);
  }

  std::string Metrics(metrics::Registry* registry = nullptr) {
    std::string out;
    (registry ? *registry : registry_).WriteText(&out);
    return out;
  }
  bool Has(const std::string& sample, metrics::Registry* registry = nullptr) {
    return Metrics(registry).find("\n" + sample + "\n") != std::string::npos;
  }
  // Waits up to 3 s for the sample line to appear.
  bool WaitFor(const std::string& sample) {
    for (int i = 0; i < 300 && !Has(sample); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return Has(sample);
  }
  int TTL(const std::string& key) {
    int ttl = 0;
    std::string out = redis_.Cli({"ttl", key});
    std::from_chars(out.data(), out.data() + out.size(), ttl);
    return ttl;
  }

  RedisServer redis_;
  // The trackers' options: short retries unless a test sets others.
  ReceiptOptions options_ = [] {
    ReceiptOptions o;
    o.retries = {100ms, 200ms, 300ms};
    return o;
  }();
  metrics::Registry registry_;
  std::shared_ptr<logging_testing::Writes> info_ =
      std::make_shared<logging_testing::Writes>();
};

// The SMSC settled the message before its sender wrote the record: the
// receipt is tried again and matched once the record is there. The same
// receipt again counts nothing.
TEST_F(TrackerTest, ReceiptBeforeItsRecordIsMatchedAndARepeatCountsOnce) {
  auto t = Tracker();
  t->OnPDU(Receipt("00ff", "DELIVRD"));
  std::this_thread::sleep_for(50ms);
  t->Sent("+15550001", "FF");
  ASSERT_TRUE(WaitFor("larkspur_sms_receipts_total{state=\"delivered\"} 1"))
      << Metrics();
  t->OnPDU(Receipt("ff", "DELIVRD"));
  std::this_thread::sleep_for(800ms);  // past every retry
  EXPECT_TRUE(Has("larkspur_sms_receipts_total{state=\"delivered\"} 1"));
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 0"));
  EXPECT_TRUE(Has("larkspur_sms_delivery_seconds_count 1"));
  std::vector<std::string> lines = info_->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "msg=\"Delivery receipt for +15550001: delivered after 0 s\""),
            std::string::npos)
      << lines[0];
  // The record: under a key no number takes, with the window as lifetime,
  // and settled.
  const std::string key = repository::ReceiptKey("ff");
  EXPECT_EQ(key.substr(0, 8), "\xffreceipt");
  const std::string record = redis_.Cli({"get", key});
  EXPECT_EQ(record.rfind("=delivered ", 0), 0u) << record;
  EXPECT_NE(record.find(" +15550001"), std::string::npos) << record;
  EXPECT_GT(TTL(key), 55);
  EXPECT_LE(TTL(key), 60);
}

// No record ever comes, or the PDU names no message: counted unmatched,
// nothing logged. A mobile-originated deliver_sm and other PDUs are not
// receipts and count nowhere.
TEST_F(TrackerTest, UnmatchedUnreadableAndNotReceipts) {
  auto t = Tracker();
  t->OnPDU(Receipt("404", "DELIVRD", 0));  // mobile-originated
  t->OnPDU(smpp::PDU::New(smpp::kEnquireLink));
  t->OnPDU(Receipt("", "DELIVRD"));  // no id: at once
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 1"));
  t->OnPDU(Receipt("404", "EXPIRED"));  // after its tries
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 2"));
  EXPECT_TRUE(Has("larkspur_sms_receipts_total{state=\"expired\"} 0"));
  EXPECT_TRUE(info_->Get().empty());
}

// With the store down, Sent and OnPDU return as ever; the receipt is
// counted unmatched after its tries.
TEST_F(TrackerTest, StoreDownLeavesReceiptsUnmatched) {
  auto t = Tracker();
  redis_.Stop();
  t->Sent("+15550002", "12");
  t->OnPDU(Receipt("12", "DELIVRD"));
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 1")) << Metrics();
  EXPECT_TRUE(info_->Get().empty());
}

// A message in three parts: the receipts come out of order, one twice,
// each naming its part in another form (padded, decimal for hexadecimal,
// upper case). Each part is settled once; the message is logged and
// counted once, when its last part is in, with its worst part's state.
TEST_F(TrackerTest, PartsOutOfOrderAndRepeatedCountOncePerMessage) {
  auto t = Tracker();
  t->Sent("+15550003", std::vector<std::string>{"A1", "A2", "A3"});
  std::this_thread::sleep_for(100ms);  // the records are in
  t->OnPDU(Receipt("000a3", "DELIVRD"));
  t->OnPDU(Receipt("162", "EXPIRED"));  // 0xa2
  t->OnPDU(Receipt("a3", "DELIVRD"));   // a repeat
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Has("larkspur_sms_delivery_seconds_count 0")) << Metrics();
  EXPECT_TRUE(info_->Get().empty());
  const std::string group = repository::ReceiptPartsKey("a1");
  EXPECT_EQ(redis_.Cli({"hlen", group}), "2");
  EXPECT_GT(TTL(group), 55);
  t->OnPDU(Receipt("A1", "DELIVRD"));
  ASSERT_TRUE(WaitFor("larkspur_sms_receipts_total{state=\"expired\"} 1"))
      << Metrics();
  t->OnPDU(Receipt("a1", "DELIVRD"));  // a repeat of the last part
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Has("larkspur_sms_receipts_total{state=\"delivered\"} 0"));
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 0"));
  EXPECT_TRUE(Has("larkspur_sms_delivery_seconds_count 1"));
  std::vector<std::string> lines = info_->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "msg=\"Delivery receipt for +15550003: expired after 0 s\""),
            std::string::npos)
      << lines[0];
  // Each part's record is settled with its own state and names the group.
  EXPECT_EQ(
      redis_.Cli({"get", repository::ReceiptKey("a2")}).rfind("=expired ", 0),
      0u);
  const std::string first = redis_.Cli({"get", repository::ReceiptKey("a1")});
  EXPECT_NE(first.find(":3:2:a1 +15550003"), std::string::npos) << first;
}

// Seven two-part messages, each a pair of neighbours in the order from
// best to worst, the worse part settled first on every other one: each
// message counts under its worse part's state, delivered only when both
// parts are.
TEST_F(TrackerTest, AMessageTakesItsWorstPartsState) {
  const char* order[] = {"DELIVRD", "DELIVRD", "ACCEPTD", "UNKNOWN",
                         "EXPIRED", "DELETED", "UNDELIV", "REJECTD"};
  auto t = Tracker();
  for (int m = 0; m < 7; ++m) {
    const std::string a = std::to_string(100 + 2 * m);
    const std::string b = std::to_string(101 + 2 * m);
    t->Sent("+1555001" + std::to_string(m), std::vector<std::string>{a, b});
  }
  std::this_thread::sleep_for(100ms);
  for (int m = 0; m < 7; ++m) {
    const std::string a = std::to_string(100 + 2 * m);
    const std::string b = std::to_string(101 + 2 * m);
    if (m % 2 == 0) {
      t->OnPDU(Receipt(b, order[m + 1]));
      t->OnPDU(Receipt(a, order[m]));
    } else {
      t->OnPDU(Receipt(a, order[m]));
      t->OnPDU(Receipt(b, order[m + 1]));
    }
  }
  ASSERT_TRUE(WaitFor("larkspur_sms_delivery_seconds_count 7")) << Metrics();
  for (const char* state : {"delivered", "accepted", "unknown", "expired",
                            "deleted", "undeliverable", "rejected"}) {
    EXPECT_TRUE(Has(std::string("larkspur_sms_receipts_total{state=\"") +
                    state + "\"} 1"))
        << state << "\n"
        << Metrics();
  }
  EXPECT_EQ(info_->Get().size(), 7u);
}

// Two trackers share the store; of each two-part message one receives the
// first part's receipt and the other the second's, at the same time. Each
// message is logged and counted once, by one of them.
TEST_F(TrackerTest, PartsSettledOnTwoTrackersCountOnce) {
  metrics::Registry other_registry;
  auto other_info = std::make_shared<logging_testing::Writes>();
  auto a = Tracker();
  auto b = Tracker(60s, &other_registry, other_info);
  constexpr int kMessages = 40;
  for (int m = 0; m < kMessages; ++m) {
    a->Sent("+1555002" + std::to_string(m),
            std::vector<std::string>{"b" + std::to_string(2 * m),
                                     "b" + std::to_string(2 * m + 1)});
  }
  std::this_thread::sleep_for(200ms);
  std::thread first([&] {
    for (int m = 0; m < kMessages; ++m) {
      a->OnPDU(Receipt("b" + std::to_string(2 * m), "DELIVRD"));
    }
  });
  for (int m = 0; m < kMessages; ++m) {
    b->OnPDU(Receipt("b" + std::to_string(2 * m + 1), "DELIVRD"));
  }
  first.join();
  auto delivered = [&](metrics::Registry* r) {
    const std::string text = Metrics(r);
    const std::string series =
        "\nlarkspur_sms_receipts_total{state=\"delivered\"} ";
    size_t at = text.find(series);
    return at == std::string::npos
               ? -1
               : std::atoi(text.c_str() + at + series.size());
  };
  for (int i = 0;
       i < 300 && delivered(nullptr) + delivered(&other_registry) < kMessages;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // no more to come
  EXPECT_EQ(delivered(nullptr) + delivered(&other_registry), kMessages)
      << Metrics() << Metrics(&other_registry);
  EXPECT_EQ(info_->Get().size() + other_info->Get().size(),
            static_cast<size_t>(kMessages));
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 0"));
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 0", &other_registry));
}

// Thousands of messages, their receipts queued right after their records,
// so that the worker's writes grow past 64: with one worker and no retries
// a receipt is matched only if its record went to the store in the same
// write before it, or in an earlier one. Each message keeps its own
// outcome: its state, a repeat counted once, an id in decimal for its
// hexadecimal one (a second candidate, after the write that carried the
// records), messages in two parts, and receipts for no message.
TEST_F(TrackerTest,
       ReceiptsRightAfterTheirRecordsKeepTheirOutcomesInBigWrites) {
  options_.retries = {};
  options_.workers = 1;
  auto t = Tracker();
  constexpr int kMessages = 3000, kPairs = 300, kStrays = 100;
  const char* stats[] = {"DELIVRD", "EXPIRED", "DELETED", "UNDELIV",
                         "ACCEPTD", "UNKNOWN", "REJECTD"};
  const char* names[] = {"delivered", "expired", "deleted", "undeliverable",
                         "accepted",  "unknown", "rejected"};
  int want[7] = {};
  auto hex = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return std::string(buf);
  };
  for (int m = 0; m < kMessages; ++m) {
    const int id = 0x100000 + m;  // some all digits, none a decimal value
    t->Sent("+1555003" + std::to_string(m), hex(id));
    // Every third names its message in decimal; every tenth comes twice,
    // the second time with another state.
    const std::string named = m % 3 == 0 ? std::to_string(id) : hex(id);
    t->OnPDU(Receipt(named, stats[m % 7]));
    if (m % 10 == 0) t->OnPDU(Receipt(named, "REJECTD"));
    ++want[m % 7];
  }
  for (int m = 0; m < kPairs; ++m) {
    const std::string a = "d" + std::to_string(2 * m);
    const std::string b = "d" + std::to_string(2 * m + 1);
    t->Sent("+1555004" + std::to_string(m), std::vector<std::string>{a, b});
    t->OnPDU(Receipt(b, m % 2 ? "DELIVRD" : "EXPIRED"));
    t->OnPDU(Receipt(a, "DELIVRD"));
    ++want[m % 2 ? 0 : 1];
  }
  for (int m = 0; m < kStrays; ++m) t->OnPDU(Receipt("f" + hex(m), "DELIVRD"));
  ASSERT_TRUE(WaitFor("larkspur_sms_delivery_seconds_count " +
                      std::to_string(kMessages + kPairs)))
      << Metrics();
  ASSERT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total " +
                      std::to_string(kStrays)))
      << Metrics();
  std::this_thread::sleep_for(100ms);  // no more to come
  for (int s = 0; s < 7; ++s) {
    EXPECT_TRUE(Has(std::string("larkspur_sms_receipts_total{state=\"") +
                    names[s] + "\"} " + std::to_string(want[s])))
        << names[s] << "\n"
        << Metrics();
  }
  EXPECT_TRUE(Has("larkspur_sms_delivery_seconds_count " +
                  std::to_string(kMessages + kPairs)));
  EXPECT_EQ(info_->Get().size(), static_cast<size_t>(kMessages + kPairs));
}

// Receipts awaiting their next try fill the queue's limit: a record and
// its receipt queued then still go through, and a further receipt that
// finds no record is counted unmatched at once in place of its try.
TEST_F(TrackerTest, ARetryingReceiptNeverTakesARecordsPlace) {
  options_.retries = {1500ms};
  options_.max_queued = 3;
  auto t = Tracker();
  for (const char* id : {"e1", "e2", "e3"}) t->OnPDU(Receipt(id, "DELIVRD"));
  std::this_thread::sleep_for(300ms);  // all three await their try
  t->Sent("+15550005", "77");
  // Its record is in before its receipt comes, which has no try to spare.
  const std::string key = repository::ReceiptKey("77");
  for (int i = 0; i < 300 && !redis_.Cli({"exists", key}).starts_with("1");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(redis_.Cli({"exists", key}).starts_with("1"));
  t->OnPDU(Receipt("77", "DELIVRD"));
  ASSERT_TRUE(WaitFor("larkspur_sms_receipts_total{state=\"delivered\"} 1"))
      << Metrics();
  EXPECT_TRUE(Has("larkspur_sms_receipts_unmatched_total 0"));
  t->OnPDU(Receipt("e4", "DELIVRD"));
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 1")) << Metrics();
  // Then the three after their try.
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 4")) << Metrics();
}

// One part's receipt comes after the window: that receipt is counted
// unmatched after its tries, and the message is never logged nor counted.
TEST_F(TrackerTest, APartAfterTheWindowLeavesItsMessageUncounted) {
  auto t = Tracker(1s);
  t->Sent("+15550004", std::vector<std::string>{"c1", "c2"});
  std::this_thread::sleep_for(100ms);
  t->OnPDU(Receipt("c1", "DELIVRD"));
  std::this_thread::sleep_for(2100ms);  // both records have expired
  t->OnPDU(Receipt("c2", "DELIVRD"));
  EXPECT_TRUE(WaitFor("larkspur_sms_receipts_unmatched_total 1")) << Metrics();
  EXPECT_TRUE(Has("larkspur_sms_receipts_total{state=\"delivered\"} 0"));
  EXPECT_TRUE(Has("larkspur_sms_delivery_seconds_count 0"));
  EXPECT_TRUE(info_->Get().empty());
}

}  // namespace
}  // namespace service
