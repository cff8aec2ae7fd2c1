// The limits section end to end: the real binary, a real redis-server and
// the SMSC simulator. Guess limits and single use under concurrent checks
// through two instances, send throttling, a stalled Redis, numbers shaped
// like the record keys, and the section absent or empty changing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

const char kPhone[] = "+15551234567";
const char kLimits[] =
    "limits:\n"
    "  max_attempts: 5\n"
    "  single_use: true\n"
    "  resend_after: 30\n"
    "  max_sends: 5\n"
    "  send_window: 600\n";

std::string ErrorBody(int status, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message +
         "\"}\n";
}

// The reply head without its Date value.
std::string MaskDate(const std::string& head) {
  return std::regex_replace(head, std::regex("Date: [^\r]*"), "Date: <date>");
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  std::unique_ptr<Service> Up(const Smsc& smsc, const std::string& yaml,
                              const std::string& database_extra = "") {
    ServiceSettings s;
    s.redis_address = redis_.address();
    s.smsc_address = smsc.address();
    s.database_extra = database_extra;
    s.extra_yaml = yaml;
    auto svc = std::make_unique<Service>(s);
    svc->Start();
    EXPECT_TRUE(svc->WaitServing());
    return svc;
  }

  // Sends a code to phone through svc and returns it as the SMSC saw it.
  std::string SendCode(Service& svc, Smsc& smsc, const std::string& phone,
                       size_t n = 1) {
    Reply r = Post(svc.port(), "/sendOTP", SendBody(phone));
    EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
    return smsc.CodeFor(phone, n).value_or("");
  }

  // Runs each of `bodies` as its own /validateOTP request, all released at
  // once, each on its own connection, spread over the ports; returns the
  // replies' status and body, counted.
  std::map<std::string, int> Storm(const std::vector<int>& ports,
                                   const std::vector<std::string>& bodies) {
    std::atomic<bool> go{false};
    std::vector<Reply> replies(bodies.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        replies[i] = Post(ports[i % ports.size()], "/validateOTP", bodies[i]);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::map<std::string, int> count;
    for (const Reply& r : replies) {
      ++count[std::to_string(r.status) + " " + r.body];
    }
    return count;
  }

  RedisServer redis_;
};

TEST_F(LimitsTest, HundredsOfWrongChecksCompareAtMostMaxAttempts) {
  Smsc smsc;
  auto a = Up(smsc, kLimits);
  auto b = Up(smsc, kLimits);
  std::string code = SendCode(*a, smsc, kPhone);
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code == "000000" ? "000001" : "000000";
  std::vector<std::string> bodies(300, ValidateBody(kPhone, wrong));
  auto count = Storm({a->port(), b->port()}, bodies);
  EXPECT_EQ(count["400 " + ErrorBody(400, "OTP does not match")], 5);
  EXPECT_EQ(count["429 " + ErrorBody(429, "Too many attempts")], 1);
  EXPECT_EQ(count["400 " + ErrorBody(400, "OTP not found or expired")], 294);
  EXPECT_EQ(count.size(), 3u);
  // The right code no longer validates.
  Reply late = Post(b->port(), "/validateOTP", ValidateBody(kPhone, code));
  EXPECT_EQ(late.body, ErrorBody(400, "OTP not found or expired"));
  EXPECT_EQ(redis_.Cli({"dbsize"}), "1");  // only the sends record is left

  // The refusal is in the info log of the instance that refused it, with
  // the number and without a code.
  std::string info = a->Log("Info.log") + b->Log("Info.log");
  EXPECT_NE(info.find("level=INFO msg=\"Too many attempts for +15551234567: "
                      "code deleted\""),
            std::string::npos)
      << info;
  EXPECT_EQ(info.find(code), std::string::npos) << info;
  EXPECT_EQ(a->Log("Error.log") + b->Log("Error.log"), "");
}

TEST_F(LimitsTest, TheRightCodeValidatesOnceUnderARace) {
  Smsc smsc;
  auto a = Up(smsc, kLimits);
  auto b = Up(smsc, kLimits);
  std::string code = SendCode(*a, smsc, kPhone);
  ASSERT_EQ(code.size(), 6u);
  std::vector<std::string> bodies(100, ValidateBody(kPhone, code));
  auto count = Storm({a->port(), b->port()}, bodies);
  EXPECT_EQ(count["200 \"OTP validated successfully\"\n"], 1);
  EXPECT_EQ(count["400 " + ErrorBody(400, "OTP not found or expired")], 99);
}

TEST_F(LimitsTest, SendsAreThrottledWithRetryAfter) {
  Smsc smsc;
  auto a = Up(smsc, kLimits);
  auto b = Up(smsc, kLimits);
  std::string code = SendCode(*a, smsc, kPhone);
  ASSERT_EQ(code.size(), 6u);
  Reply again = Post(b->port(), "/sendOTP", SendBody(kPhone));
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, ErrorBody(429, "Too many requests"));
  std::string body_length =
      std::to_string(ErrorBody(429, "Too many requests").size());
  std::smatch m;
  std::string head = MaskDate(again.head);
  ASSERT_TRUE(std::regex_match(
      head, m,
      std::regex("HTTP/1.1 429 Too Many Requests\r\nContent-Type: "
                 "application/json\r\nRetry-After: ([0-9]+)\r\nDate: "
                 "<date>\r\nContent-Length: " +
                 body_length + "\r\nConnection: close")))
      << head;
  int retry = std::stoi(m[1]);
  EXPECT_GE(retry, 29);
  EXPECT_LE(retry, 30);
  // Nothing was stored or sent: the first code still validates.
  EXPECT_EQ(redis_.Cli({"get", kPhone}), code);
  EXPECT_EQ(Post(a->port(), "/validateOTP", ValidateBody(kPhone, code)).status,
            200);
  EXPECT_NE(
      b->Log("Info.log")
          .find("msg=\"Too many requests for +15551234567: no code sent, retry "
                "after "),
      std::string::npos);
  // Another number is not held back.
  EXPECT_EQ(Post(b->port(), "/sendOTP", SendBody("+15550000")).status, 200);
}

TEST_F(LimitsTest, AStalledRedisFailsClosed) {
  Smsc smsc;
  auto svc = Up(smsc, kLimits);
  redis_.Pause();
  Reply send = Post(svc->port(), "/sendOTP", SendBody(kPhone));
  Reply check =
      Post(svc->port(), "/validateOTP", ValidateBody(kPhone, "123456"));
  redis_.Resume();
  EXPECT_EQ(send.status, 500);
  EXPECT_NE(send.body.find("i/o timeout"), std::string::npos) << send.body;
  EXPECT_EQ(check.status, 400);
  EXPECT_NE(check.body.find("i/o timeout"), std::string::npos) << check.body;
  std::string errors = svc->Log("Error.log");
  EXPECT_NE(errors.find("msg=\"Error saving OTP to repository: read tcp"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("msg=\"Error retrieving OTP from repository: read tcp"),
            std::string::npos)
      << errors;
  // The script ran once the server resumed, but no message went out.
  EXPECT_FALSE(smsc.CodeFor(kPhone, 1).has_value());
}

// The lines of a log without their time stamps.
std::string Untimed(const std::string& log) {
  return std::regex_replace(log, std::regex("(^|\n)time=[^ ]* "), "$1");
}

// With wait_replicas, the throttled send and the deleting checks wait for
// the replicas as a plain send does: with the only replica stalled, a send
// fails before anything is texted, in the same way with or without the
// limits section, and a check that deletes the code fails as a store
// failure does.
TEST_F(LimitsTest, WritesOfCodesWaitForTheReplicas) {
  RedisServer replica(
      {"--replicaof", "127.0.0.1", std::to_string(redis_.port())});
  ASSERT_TRUE(replica.Start().ok()) << replica.dir();
  auto linked = [&] {
    return replica.Cli({"info", "replication"}).find("master_link_status:up") !=
               std::string::npos &&
           redis_.Cli({"info", "replication"}).find("connected_slaves:1") !=
               std::string::npos;
  };
  for (int i = 0; i < 200 && !linked(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(linked()) << redis_.Cli({"info", "replication"});

  Smsc smsc;
  const std::string wait = "  wait_replicas: 1\n";
  auto plain = Up(smsc, "", wait);
  auto limited =
      Up(smsc, "limits:\n  resend_after: 30\n  single_use: true\n", wait);
  // Both write and wait while the replica answers.
  std::string code = SendCode(*limited, smsc, kPhone);
  ASSERT_EQ(code.size(), 6u);

  replica.Pause();
  Reply sends[] = {Post(plain->port(), "/sendOTP", SendBody("+15550001")),
                   Post(limited->port(), "/sendOTP", SendBody("+15550002"))};
  Reply check =
      Post(limited->port(), "/validateOTP", ValidateBody(kPhone, code));
  replica.Resume();

  const std::string failure =
      "redis: wait_replicas: 0 of 1 replicas acknowledged the write within "
      "1000 ms";
  for (const Reply& r : sends) {
    EXPECT_EQ(r.status, 500) << r.head << "\n" << r.body;
    EXPECT_EQ(r.body, ErrorBody(500, failure));
  }
  EXPECT_EQ(MaskDate(sends[1].head), MaskDate(sends[0].head));
  const std::string send_log =
      "level=ERROR msg=\"Error setting up values into redis: " + failure +
      "\"\nlevel=ERROR msg=\"Error saving OTP to repository: " + failure +
      "\"\n";
  EXPECT_EQ(Untimed(plain->Log("Error.log")), send_log);
  // The simulator got no submit_sm for either number.
  for (const std::string& line : smsc.process().StdoutLines()) {
    EXPECT_FALSE(line.starts_with("SMS to=+155500")) << line;
  }

  // The single-use check deleted the code on the primary, but the replica
  // may still hold it: the check fails as any store failure does.
  EXPECT_EQ(check.status, 400) << check.head << "\n" << check.body;
  EXPECT_EQ(check.body, ErrorBody(400, failure));
  EXPECT_EQ(Untimed(limited->Log("Error.log")),
            send_log +
                "level=ERROR msg=\"Error retrieving OTP from "
                "repository: " +
                failure + "\"\n");
  EXPECT_EQ(redis_.Cli({"exists", kPhone}), "0");
}

// Numbers shaped like the record keys are numbers of their own: as the
// request decoder turns them into keys, none meets another's code or
// records.
TEST_F(LimitsTest, NumbersShapedLikeRecordKeys) {
  Smsc smsc;
  auto svc = Up(smsc,
                "limits: {max_attempts: 2, resend_after: 30, max_sends: 5, "
                "send_window: 600}\n");
  const std::pair<std::string, std::string> numbers[] = {
      // (as sent in the JSON string, as the service uses it)
      {"+15550100", "+15550100"},
      {"\xff"
       "attempts{x}+15550100",
       "\xef\xbf\xbd"
       "attempts{x}+15550100"},
      {"\\u00ffsends{x}+15550100",
       "\xc3\xbf"
       "sends{x}+15550100"},
      {"attempts{+15550100}", "attempts{+15550100}"},
      {"{+15550100}", "{+15550100}"},
      {"}{", "}{"},
  };
  std::map<std::string, std::string> codes;
  for (const auto& [sent, used] : numbers) {
    ASSERT_EQ(Post(svc->port(), "/sendOTP", SendBody(sent)).status, 200);
    codes[used] = smsc.CodeFor(used).value_or("");
    ASSERT_EQ(codes[used].size(), 6u) << used;
  }
  for (const auto& [sent, used] : numbers) {
    std::string wrong = codes[used] == "000000" ? "000001" : "000000";
    EXPECT_EQ(
        Post(svc->port(), "/validateOTP", ValidateBody(sent, wrong)).status,
        400);
    EXPECT_EQ(Post(svc->port(), "/sendOTP", SendBody(sent)).status, 429);
  }
  for (const auto& [sent, used] : numbers) {
    EXPECT_EQ(Post(svc->port(), "/validateOTP", ValidateBody(sent, codes[used]))
                  .status,
              200)
        << used;
    EXPECT_EQ(redis_.Cli({"get", used}), codes[used]);
  }
  // A code, an attempts record and a sends record for each.
  EXPECT_EQ(redis_.Cli({"dbsize"}), std::to_string(3 * std::size(numbers)));
}

// Without the section, or with it empty or all zero, the replies are those
// of today byte for byte (Date aside) and Redis sees only "set" and "get".
TEST_F(LimitsTest, AbsentOrEmptySectionChangesNothing) {
  Smsc smsc;
  const std::string configs[] = {
      "",
      "limits:\n",
      "limits: {}\n",
      "limits: {max_attempts: 0, single_use: false, resend_after: 0, "
      "max_sends: 0, send_window: 0}\n",
  };
  std::vector<std::string> transcripts;
  for (size_t i = 0; i < std::size(configs); ++i) {
    auto svc = Up(smsc, configs[i]);
    const std::string phone = "+1555000" + std::to_string(i);
    ASSERT_EQ(redis_.Cli({"config", "resetstat"}), "OK");
    std::string transcript;
    auto record = [&](const Reply& r) {
      transcript += MaskDate(r.head) + "\r\n\r\n" + r.body + "\n--\n";
    };
    record(Post(svc->port(), "/sendOTP", SendBody(phone)));
    std::string code = smsc.CodeFor(phone).value_or("");
    ASSERT_EQ(code.size(), 6u);
    record(Post(svc->port(), "/sendOTP", SendBody(phone)));
    code = smsc.CodeFor(phone, 2).value_or("");
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int k = 0; k < 7; ++k) {
      record(Post(svc->port(), "/validateOTP", ValidateBody(phone, wrong)));
    }
    record(Post(svc->port(), "/validateOTP", ValidateBody(phone, code)));
    record(Post(svc->port(), "/validateOTP", ValidateBody(phone, code)));
    record(Post(svc->port(), "/validateOTP", ValidateBody("+1999", code)));
    transcripts.push_back(transcript);
    std::string stats = redis_.Cli({"info", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_set:calls=2,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_get:calls=10,"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("cmdstat_eval"), std::string::npos) << stats;
    EXPECT_EQ(svc->Log("Info.log").find("Too many"), std::string::npos);
  }
  for (size_t i = 1; i < transcripts.size(); ++i) {
    EXPECT_EQ(transcripts[i], transcripts[0]) << configs[i];
  }
  EXPECT_EQ(redis_.Cli({"dbsize"}), std::to_string(std::size(configs)));
}

}  // namespace
}  // namespace e2e
