// The receipt tracker against a real redis-server: a receipt that comes
// before its record, a repeat, a receipt for no message, the record's key
// and lifetime, a store that is down, and PDUs that are not receipts.
#include "internal/service/receipts.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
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

  std::unique_ptr<ReceiptTracker> Tracker(std::chrono::seconds window = 60s) {
    redis::Options o;
    o.addr = redis_.address();
    o.pool_size = 2;
    o.dial_timeout = 200ms;
    auto store = std::make_shared<repository::ReceiptRepository>(
        redis::NewClient(o), window);
    logger::Loggers loggers{
        logging::NewKeyValueLogger(
            std::make_unique<logging_testing::RecordingSink>(info_),
            logging::Level::kInfo),
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kError)};
    ReceiptOptions options;
    options.retries = {100ms, 200ms, 300ms};
    return std::make_unique<ReceiptTracker>(
        store, loggers, metrics::Instruments(registry_), options);
  }

  std::string Metrics() {
    std::string out;
    registry_.WriteText(&out);
    return out;
  }
  bool Has(const std::string& sample) {
    return Metrics().find("\n" + sample + "\n") != std::string::npos;
  }
  // Waits up to 3 s for the sample line to appear.
  bool WaitFor(const std::string& sample) {
    for (int i = 0; i < 300 && !Has(sample); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return Has(sample);
  }

  RedisServer redis_;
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
  int ttl = 0;
  std::string out = redis_.Cli({"ttl", key});
  std::from_chars(out.data(), out.data() + out.size(), ttl);
  EXPECT_GT(ttl, 55);
  EXPECT_LE(ttl, 60);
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

}  // namespace
}  // namespace service
