// NewSMPPClient, SendSMS and SendCode against the SMSC simulator and a
// scripted SMSC: start-up retries with their log lines, every error text of
// SendSMS, its process-log lines, the submits of a message's parts; and the
// same over TLS.
#include "internal/infrastructure/smpp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/message.h"
#include "tests/internal/infrastructure/fake_smsc.h"
#include "tests/internal/infrastructure/sim_process.h"
#include "tests/support/pki.h"

namespace smpp {
namespace {

using namespace std::chrono_literals;
using simtest::FakeConn;
using simtest::FakeSMSC;
using simtest::SimProcess;
using testsupport::CertFiles;
using testsupport::IssueOptions;
using testsupport::TestCA;
using Clock = std::chrono::steady_clock;

// Redirects standard error (fd 2) to a file while alive.
class StderrCapture {
 public:
  // Points fd 2 at a fresh temporary file until Stop. The redirection works on the descriptor, so
  // it catches whatever the whole process writes to standard error, from other threads too; two
  // captures must not overlap unless the inner one stops first.
  StderrCapture() {
    char path[] = "/tmp/smpp-stderr-XXXXXX";
    // mkstemp replaces the X's inside path itself, which is why path_ is copied only after the
    // call.
    fd_ = ::mkstemp(path);
    path_ = path;
    // Keeps a second descriptor for the real standard error. The dup2 that follows closes whatever
    // fd 2 referred to, so without this copy Stop would have nothing to switch back to.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  // Puts standard error back when an ASSERT leaves the test early. After an explicit Stop it
  // changes nothing.
  ~StderrCapture() { Stop(); }
  // Restores standard error and returns what was written meanwhile.
  std::string Stop() {
    // saved_ doubles as the flag for a running capture. The first call restores, reads and
    // unlinks; a later one finds -1 and returns the text already read.
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      ::close(fd_);
      // Opens the file anew by its path, so reading starts at offset 0. The offset of fd_ is
      // shared with fd 2 and stands behind the last byte written.
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      text_ = ss.str();
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// A file that cannot be opened reads as an empty string, so RetriesUntilBoundAndLogs can poll for
// a log that does not exist yet.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The source number set here is the one the tests expect back as source_addr in the log and as
// from= in the simulator's output. Tests that look for files under logs/ change Env to
// "development" first.
config::Config TestConfig(const std::string& addr) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = addr;
  cfg.SMPP.User = "otp";
  cfg.SMPP.Pass = "pw";
  cfg.SMPP.Src_Phone_Number = "12345";
  return cfg;
}

// Short waits that the tests measure against: answer_timeout lies below the 500 ms delay of the
// LateAnswer row, and startup_pause is the least gap RetriesUntilBoundAndLogs accepts between two
// attempts.
ClientOptions Fast() {
  ClientOptions o;
  o.startup_pause = 200ms;
  o.session.answer_timeout = 300ms;
  o.session.bind_timeout = 300ms;
  o.session.retry_unit = 100ms;
  o.session.retry_cap = 12s;
  return o;
}

std::shared_ptr<SMPPClient> Connect(const std::string& addr,
                                    const ClientOptions& o = Fast()) {
  config::Config cfg = TestConfig(addr);
  errors::Result<std::shared_ptr<SMPPClient>> c =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// One row of the table. The error text and the counted label are separate because they need not
// match: status 0x400 reads "unknown status: 1024" to the caller but is counted under "unknown".
struct SendCase {
  const char* name;
  std::vector<std::string> flags;
  std::string error;    // empty: success
  std::string counted;  // the status label the submit is counted under
};

// The value of one series line in a scrape, or "" when absent.
std::string Series(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The blank added to the name stops a series from matching a longer one that begins the same
    // way. For the line "x_count 1" and the series "x_count", the value starts at size() + 1 and
    // is "1".
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

class SendSMSResult : public testing::TestWithParam<SendCase> {};

// Each row starts its own simulator, client and registry, so the counters begin at zero and a
// value of 1 can only come from the single send below.
TEST_P(SendSMSResult, ErrorTextAndLogLine) {
  const SendCase& c = GetParam();
  auto sim = SimProcess::Start(c.flags);
  ASSERT_TRUE(sim);
  auto client = Connect(sim->addr());
  ASSERT_TRUE(client);
  config::Config cfg = TestConfig(sim->addr());
  metrics::Registry registry;
  client->metrics = std::make_shared<SubmitMetrics>(registry);

  // The capture begins after the client has connected, so start-up output cannot add to the one
  // line counted at the end.
  StderrCapture cap;
  errors::Error err = client->SendSMS(cfg, "+15551234567", "654321");
  std::string logged = cap.Stop();
  // Holds for the refused, nacked and silent rows too: the message did reach the simulator, so the
  // error comes from its answer or from the lack of one, not from a submit that was never sent.
  ASSERT_TRUE(sim->WaitLine("SMS ", 2s));
  std::string scraped;
  registry.WriteText(&scraped);
  EXPECT_EQ(Series(scraped,
                   "larkspur_smpp_submits_total{status=\"" + c.counted + "\"}"),
            "1")
      << scraped;
  // The duration is observed once whatever the outcome, timeouts included.
  EXPECT_EQ(Series(scraped, "larkspur_smpp_submit_duration_seconds_count"),
            "1");
  if (c.error.empty()) {
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_NE(logged.find(" SMS sent successfully, response: {service_type: "
                          "source_addr_ton:0 source_addr_npi:0 "
                          "source_addr:12345 dest_addr_ton:0 dest_addr_npi:0 "
                          "destination_addr:+15551234567 "),
              std::string::npos)
        << logged;
    // The code itself never reaches the log.
    EXPECT_EQ(logged.find("654321"), std::string::npos) << logged;
  } else {
    EXPECT_EQ(err.text(), c.error);
    EXPECT_NE(logged.find(" Failed to send SMS: " + c.error + "\n"),
              std::string::npos)
        << logged;
  }
  // One line, behind the "YYYY/MM/DD HH:MM:SS " header.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  // In the header, index 4 is the first slash and index 19 the blank after the seconds (10
  // characters of date, a blank, 8 of time). The size check keeps substr from throwing when the
  // log is too short.
  EXPECT_EQ(logged.size() > 20 ? logged.substr(4, 1) + logged.substr(19, 1)
                               : std::string(),
            "/ ");
}

// LateAnswer differs from Silent in that an answer does come, but 500 ms after the submit, when
// the 300 ms of answer_timeout have run out; both must look the same to the caller.
INSTANTIATE_TEST_SUITE_P(
    Table, SendSMSResult,
    testing::Values(SendCase{"Accepted", {}, "", "0x00000000"},
                    SendCase{"Throttled",
                             {"--submit=status", "--submit-status=0x58"},
                             "throttling error",
                             "0x00000058"},
                    SendCase{"QueueFull",
                             {"--submit=status", "--submit-status=0x14"},
                             "message queue full",
                             "0x00000014"},
                    SendCase{"BadDestination",
                             {"--submit=status", "--submit-status=0x0B"},
                             "invalid destination address",
                             "0x0000000B"},
                    SendCase{"SystemError",
                             {"--submit=status"},
                             "system error",
                             "0x00000008"},
                    SendCase{"UnknownStatus",
                             {"--submit=status", "--submit-status=0x400"},
                             "unknown status: 1024",
                             "unknown"},
                    SendCase{"Nacked",
                             {"--submit=nack", "--submit-status=3"},
                             "unexpected PDU ID: GenericNACK",
                             "error"},
                    SendCase{"Silent",
                             {"--submit=silent"},
                             "timeout waiting for response",
                             "timeout"},
                    SendCase{"LateAnswer",
                             {"--submit-delay=500"},
                             "timeout waiting for response",
                             "timeout"}),
    [](const testing::TestParamInfo<SendCase>& p) {
      // GoogleTest accepts only letters, digits and underscores here and needs the names to be
      // unique, so a new row has to follow that.
      return std::string(p.param.name);
    });

TEST(SendSMS, SubmitSMOnTheWire) {
  // The simulator prints what it received: addresses and text unchanged.
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  auto client = Connect(sim->addr());
  ASSERT_TRUE(client);
  config::Config cfg = TestConfig(sim->addr());
  // An empty source must arrive empty, printed as "from=" with nothing behind it, rather than be
  // filled with a default.
  cfg.SMPP.Src_Phone_Number = "";
  StderrCapture cap;
  // The plus sign and the leading zeros would be lost if the number or the code were ever handled
  // as an integer.
  EXPECT_TRUE(client->SendSMS(cfg, "+4915112345678", "000123").ok());
  cap.Stop();
  auto sms = sim->WaitLine("SMS ", 2s);
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->text, "SMS to=+4915112345678 from= text=000123");
}

TEST(SendSMS, TextLongerThan255OctetsIsRefusedUnsent) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  auto client = Connect(sim->addr());
  ASSERT_TRUE(client);
  config::Config cfg = TestConfig(sim->addr());
  StderrCapture cap;
  // 256 is the smallest length refused and 255, sent next, the largest accepted.
  EXPECT_EQ(client->SendSMS(cfg, "1", std::string(256, 'x')).text(),
            "short message too long: 256 > 255");
  EXPECT_TRUE(client->SendSMS(cfg, "1", std::string(255, 'y')).ok());
  std::string logged = cap.Stop();
  EXPECT_NE(
      logged.find(" Failed to send SMS: short message too long: 256 > 255\n"),
      std::string::npos)
      << logged;
  // WaitLine hands out matching lines in order of arrival, so getting the y text first shows that
  // the 256 octets never reached the simulator.
  auto sms = sim->WaitLine("SMS ", 2s);
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->text, "SMS to=1 from=12345 text=" + std::string(255, 'y'));
}

TEST(SendSMS, ConnectionClosedWhileTwoCallsWait) {
  // The second submit makes the simulator hang up without answering.
  auto sim = SimProcess::Start({"--submit=silent", "--drop-after=2"});
  ASSERT_TRUE(sim);
  ClientOptions o = Fast();
  // Longer than the 1 s allowed below, so a call that merely timed out would miss both the
  // expected text and the time limit.
  o.session.answer_timeout = 2s;
  auto client = Connect(sim->addr(), o);
  ASSERT_TRUE(client);
  config::Config cfg = TestConfig(sim->addr());
  StderrCapture cap;
  auto call = [&] {
    auto t0 = Clock::now();
    errors::Error e = client->SendSMS(cfg, "1", "111111");
    return std::make_pair(e.text(), Clock::now() - t0);
  };
  auto a = std::async(std::launch::async, call);
  // The second call starts only once the first message has arrived. That makes it the second
  // submit, the one that triggers the hang-up while both calls are waiting.
  ASSERT_TRUE(sim->WaitLine("SMS ", 2s));
  auto b = std::async(std::launch::async, call);
  for (auto* f : {&a, &b}) {
    auto [text, took] = f->get();
    EXPECT_EQ(text, "not connected");
    EXPECT_LT(took, 1s);
  }
  // Within the wait before reconnecting, calls fail at once.
  auto [text, took] = call();
  EXPECT_EQ(text, "not connected");
  EXPECT_LT(took, 50ms);
  std::string logged = cap.Stop();
  size_t lines = 0;
  for (size_t p = logged.find("Failed to send SMS: not connected");
       p != std::string::npos;
       p = logged.find("Failed to send SMS: not connected", p + 1)) {
    ++lines;
  }
  // Two calls that were waiting plus the one made afterwards: each failure is logged once.
  EXPECT_EQ(lines, 3u) << logged;
}

TEST(SendSMS, NotConnectedOnceTheSMSCIsGone) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  auto client = Connect(sim->addr());
  ASSERT_TRUE(client);
  sim->Signal(SIGKILL);
  // Once the process has ended its listening port is closed as well, so a reconnect cannot succeed
  // during the loop below.
  sim->Wait();
  config::Config cfg = TestConfig(sim->addr());
  StderrCapture cap;
  // The first call may still meet the dying connection: a write error or
  // "not connected"; after that, only "not connected".
  std::string last;
  // Gives the client up to 50 rounds of 10 ms, about half a second, to notice the loss. An empty
  // text, meaning a successful send, would fail the prefix check.
  for (int i = 0; i < 50; ++i) {
    last = client->SendSMS(cfg, "1", "111111").text();
    if (last == "not connected") break;
    EXPECT_EQ(last.rfind("write tcp ", 0), 0u) << last;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last, "not connected");
}

// Each bind's SMSC has a delivery receipt queued, which it sends right after
// the bind: every bind hands its receipt to the client's hook and answers
// it with a deliver_sm_resp of its sequence number. A caller that asks gets
// the submit_sm_resp's message_id; a refused submit leaves it alone.
TEST(SendSMS, ReceiptsReachTheHookAndTheMessageIDTheCaller) {
  std::mutex mu;
  std::map<int, uint32_t> receipt_seq, answer_seq;  // by connection; mu
  std::vector<std::string> hooked;                  // receipts' texts; mu
  std::condition_variable cv;
  auto receipt = [](int index) {
    return "id:m" + std::to_string(index) +
           " sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 "
           "stat:DELIVRD err:000 text:";
  };
  FakeSMSC fake([&](FakeConn& c, int index) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    PDU dm = PDU::New(kDeliverSM);
    dm.Set(Field::kSourceAddr, std::string("+15551234567"));
    dm.Set(Field::kDestinationAddr, std::string("12345"));
    dm.Set(Field::kEsmClass, uint8_t{0x04});  // a delivery receipt
    dm.Set(Field::kShortMessage, receipt(index));
    {
      std::lock_guard l(mu);
      receipt_seq[index] = dm.sequence_number();
    }
    c.Write(dm);
    for (errors::Result<PDU> p = c.Read(); p.ok(); p = c.Read()) {
      if (p->command_id() == kDeliverSMResp) {
        std::lock_guard l(mu);
        answer_seq[index] = p->sequence_number();
        cv.notify_all();
      } else if (p->command_id() == kSubmitSM) {
        PDU r = PDU::NewResponse(kSubmitSMResp, p->sequence_number());
        if (p->String(Field::kDestinationAddr) == "refuse") {
          r.set_command_status(0x0B);
        }
        r.Set(Field::kMessageID, "m" + std::to_string(index));
        c.Write(r);
      }
    }
  });
  ASSERT_TRUE(fake.ok());
  ClientOptions o = Fast();
  o.on_unsolicited = [&](const PDU& p) {
    std::lock_guard l(mu);
    if (p.command_id() == kDeliverSM) {
      hooked.push_back(p.String(Field::kShortMessage).value_or("?"));
    }
    cv.notify_all();
  };
  config::Config cfg = TestConfig(fake.addr());
  cfg.SMPP.Binds = 2;
  errors::Result<std::shared_ptr<SMPPClient>> made =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<SMPPClient> client = *made;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(
        l, 5s, [&] { return hooked.size() == 2 && answer_seq.size() == 2; }));
    std::sort(hooked.begin(), hooked.end());
    EXPECT_EQ(hooked, (std::vector<std::string>{receipt(0), receipt(1)}));
    EXPECT_EQ(answer_seq, receipt_seq);
  }

  StderrCapture cap;
  std::string id = "unset";
  EXPECT_EQ(client->SendSMS(cfg, "refuse", "123456", &id).text(),
            "invalid destination address");
  EXPECT_EQ(id, "unset");
  ASSERT_TRUE(client->SendSMS(cfg, "+15551234567", "123456", &id).ok());
  EXPECT_TRUE(id == "m0" || id == "m1") << id;
}

// Start-up: a refused connection, then a refused bind, then success; each
// failure logs its three lines and the next attempt is a new connection
// made no sooner than the pause after it.
TEST(NewSMPPClient, RetriesUntilBoundAndLogs) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/smpp-client-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path old = fs::current_path();
  fs::current_path(dir);

  std::string addr;
  int port = 0;
  {
    FakeSMSC probe([](FakeConn&, int) {});
    addr = probe.addr();
    port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }
  config::Config cfg = TestConfig(addr);
  cfg.Env = "development";

  std::atomic<int> first_closed{0};
  std::vector<Clock::time_point> bind_at(2);
  StderrCapture cap;
  const logger::Loggers log = *logger::SetupLogger(cfg.Env);
  auto started = Clock::now();
  auto fut = std::async(std::launch::async,
                        [&] { return NewSMPPClient(cfg, log, Fast()); });

  // Wait for the first failure in the error log, then let the SMSC in. The
  // failure was logged after the last look that found the log empty, and
  // the pause began after that; when this thread is late to look, only the
  // time it noticed the failure would be late.
  const fs::path error_log = dir / "logs" / "Error.log";
  Clock::time_point before_failure = started;
  for (int i = 0; i < 200; ++i) {
    Clock::time_point look = Clock::now();
    if (!ReadFile(error_log).empty()) break;
    before_failure = look;
    std::this_thread::sleep_for(5ms);
  }
  FakeSMSC fake(
      [&](FakeConn& c, int index) {
        errors::Result<PDU> bind = c.Read();
        if (!bind.ok() || index > 1) return;
        bind_at[static_cast<size_t>(index)] = Clock::now();
        c.AnswerBind(*bind, index == 0 ? 0x0E : 0);
        errors::Result<PDU> next = c.Read(3s);
        if (index == 0 && !next.ok() && next.error().text() == "EOF") {
          first_closed = 1;  // the failed session hung up by itself
        }
        if (index == 1) {
          while (c.Read(5s).ok()) {
          }
        }
      },
      port);
  ASSERT_TRUE(fake.ok());

  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  errors::Result<std::shared_ptr<SMPPClient>> client = fut.get();
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(*client);
  std::string logged = cap.Stop();
  std::this_thread::sleep_for(300ms);  // time for a stray retry to show
  EXPECT_EQ(fake.accepted(), 2);
  EXPECT_EQ(first_closed.load(), 1);
  EXPECT_GE(bind_at[0] - before_failure, 200ms);
  EXPECT_GE(bind_at[1] - bind_at[0], 200ms);
  EXPECT_GE(Clock::now() - started, 400ms);

  const std::string refused =
      "dial tcp " + addr + ": connect: connection refused";
  std::string errors_log = ReadFile(error_log);
  EXPECT_NE(errors_log.find(" level=ERROR msg=\"Failed to connect: " + refused +
                            "\"\n"),
            std::string::npos)
      << errors_log;
  EXPECT_NE(errors_log.find(
                " level=ERROR msg=\"Failed to connect: invalid password\"\n"),
            std::string::npos)
      << errors_log;
  std::string info_log = ReadFile(dir / "logs" / "Info.log");
  size_t retry1 = info_log.find("msg=\"Retrying in 5 seconds...\"");
  size_t retry2 = info_log.find("msg=\"Retrying in 5 seconds...\"", retry1 + 1);
  size_t connected = info_log.find("msg=\"Connected to SMPP server.\"");
  EXPECT_NE(retry2, std::string::npos) << info_log;
  EXPECT_NE(connected, std::string::npos) << info_log;
  EXPECT_LT(retry2, connected);

  EXPECT_NE(logged.find(
                " ERROR Failed to establish OTP connection: " + refused + "\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(
      logged.find(
          " ERROR Failed to establish OTP connection: invalid password\n"),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" INFO Connected to SMPP server.\n"), std::string::npos)
      << logged;

  client->reset();
  fake.Close();
  fs::current_path(old);
  fs::remove_all(dir);
}

// SendCode: what each submit_sm of a message carries (coding, esm_class,
// the parts' headers and references, or message_payload), the parts'
// message ids, a refused part stopping the rest, and the bare code without
// templates.

// An SMSC that keeps every submit_sm and answers it with message_id
// "m<N>" (N counting from 1), or with ESME_RINVDSTADR for the submit
// numbered refuse_at.
class RecordingSMSC {
 public:
  explicit RecordingSMSC(int refuse_at = 0)
      : fake_([this, refuse_at](FakeConn& c, int) {
          errors::Result<PDU> bind = c.Read();
          if (!bind.ok()) return;
          c.AnswerBind(*bind);
          for (errors::Result<PDU> p = c.Read(); p.ok(); p = c.Read()) {
            if (p->command_id() != kSubmitSM) continue;
            PDU r = PDU::NewResponse(kSubmitSMResp, p->sequence_number());
            std::lock_guard l(mu_);
            submits_.push_back(*p);
            const int n = static_cast<int>(submits_.size());
            if (n == refuse_at) r.set_command_status(0x0B);
            r.Set(Field::kMessageID, "m" + std::to_string(n));
            c.Write(r);
            cv_.notify_all();
          }
        }) {}

  std::string addr() const { return fake_.addr(); }
  bool ok() const { return fake_.ok(); }

  // The submits received so far, after waiting up to `wait` for at least n.
  std::vector<PDU> Submits(size_t n, std::chrono::milliseconds wait = 2s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return submits_.size() >= n; });
    return submits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PDU> submits_;  // guarded by mu_
  FakeSMSC fake_;
};

// A client with the given messages (null: none).
std::shared_ptr<SMPPClient> ConnectWith(
    const config::Config& cfg, std::shared_ptr<const Messages> messages) {
  ClientOptions o = Fast();
  o.messages = std::move(messages);
  return Connect(cfg.SMPP.Addr, o);
}

// The messages of a section with only template (and long), normalised.
std::shared_ptr<const Messages> Compile(const std::string& tmpl,
                                        const std::string& long_mode = "") {
  config::Config c;
  c.SMS.Template = tmpl;
  c.SMS.Long = long_mode;
  const config::SMS sms = config::Normalize(c).SMS;
  errors::Result<Messages> m = Messages::New(sms, 5);
  EXPECT_TRUE(m.ok()) << m.error().text();
  return std::make_shared<const Messages>(std::move(*m));
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 6 + 1 + 100 = 107 UCS-2 units: two parts of 67 and 40 units.
const std::string kTwoPartUCS2 = "{code} " + Repeat("Ж", 100);

TEST(SendCode, PartsCarryHeadersAndReferences) {
  RecordingSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  config::Config cfg = TestConfig(smsc.addr());
  auto client = ConnectWith(cfg, Compile(kTwoPartUCS2));
  ASSERT_TRUE(client);
  std::vector<std::string> ids = {"unset"};
  ASSERT_TRUE(client->SendCode(cfg, "+7900", "123456", "", &ids).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(client->SendCode(cfg, "+7900", "654321", "").ok());

  std::vector<PDU> got = smsc.Submits(4);
  ASSERT_EQ(got.size(), 4u);
  const std::string want[] = {"123456 " + Repeat("Ж", 100),
                              "654321 " + Repeat("Ж", 100)};
  uint8_t refs[2] = {};
  for (int msg = 0; msg < 2; ++msg) {
    std::string body;
    for (int part = 0; part < 2; ++part) {
      const PDU& p = got[static_cast<size_t>(msg * 2 + part)];
      EXPECT_EQ(p.Octet(Field::kEsmClass), kEsmClassUDHI);
      EXPECT_EQ(p.Octet(Field::kDataCoding), kDataCodingUCS2);
      EXPECT_EQ(p.String(Field::kSourceAddr), "12345");
      std::string sm = p.String(Field::kShortMessage).value_or("");
      ASSERT_GT(sm.size(), 6u);
      EXPECT_EQ(sm.substr(0, 3), std::string("\x05\x00\x03", 3));
      if (part == 0) refs[msg] = static_cast<uint8_t>(sm[3]);
      EXPECT_EQ(static_cast<uint8_t>(sm[3]), refs[msg]) << "one reference";
      EXPECT_EQ(sm[4], 2);
      EXPECT_EQ(sm[5], part + 1);
      EXPECT_EQ(sm.size() - 6, part == 0 ? 134u : 80u);
      body += sm.substr(6);
    }
    EXPECT_EQ(DecodeUCS2(body), want[msg]);
  }
  EXPECT_NE(refs[0], refs[1]) << "consecutive messages share a reference";
}

TEST(SendCode, OneMessageAndPayload) {
  RecordingSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  config::Config cfg = TestConfig(smsc.addr());
  // With payload too, a text that fits one message is its short_message.
  auto gsm = ConnectWith(cfg, Compile("{code} [Acme]", "payload"));
  ASSERT_TRUE(gsm);
  ASSERT_TRUE(gsm->SendCode(cfg, "1", "123456", "").ok());
  auto payload = ConnectWith(cfg, Compile(kTwoPartUCS2, "payload"));
  ASSERT_TRUE(payload);
  std::vector<std::string> ids;
  ASSERT_TRUE(payload->SendCode(cfg, "1", "123456", "", &ids).ok());
  EXPECT_EQ(ids, std::vector<std::string>{"m2"});

  std::vector<PDU> got = smsc.Submits(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Octet(Field::kEsmClass).value_or(0), 0);
  EXPECT_EQ(got[0].Octet(Field::kDataCoding), kDataCodingDefault);
  EXPECT_EQ(got[0].String(Field::kShortMessage), "123456 \x1b<Acme\x1b>");
  EXPECT_TRUE(got[0].tlvs().empty());

  EXPECT_EQ(got[1].Octet(Field::kEsmClass).value_or(0), 0);
  EXPECT_EQ(got[1].Octet(Field::kDataCoding), kDataCodingUCS2);
  EXPECT_EQ(got[1].Octet(Field::kSmLength), 0);
  EXPECT_EQ(got[1].String(Field::kShortMessage).value_or(""), "");
  ASSERT_EQ(got[1].tlvs().size(), 1u);
  EXPECT_EQ(got[1].tlvs()[0].tag, kTagMessagePayload);
  EXPECT_EQ(got[1].tlvs()[0].value, *EncodeUCS2("123456 " + Repeat("Ж", 100)));
}

TEST(SendCode, ARefusedPartFailsTheSendAndStopsTheRest) {
  RecordingSMSC smsc(/*refuse_at=*/2);
  ASSERT_TRUE(smsc.ok());
  config::Config cfg = TestConfig(smsc.addr());
  // 6 + 1 + 300 septets: three parts.
  auto client = ConnectWith(cfg, Compile("{code} " + Repeat("a", 300)));
  ASSERT_TRUE(client);
  std::vector<std::string> ids = {"unset"};
  EXPECT_EQ(client->SendCode(cfg, "1", "123456", "", &ids).text(),
            "invalid destination address");
  EXPECT_EQ(ids, std::vector<std::string>{"unset"});
  EXPECT_EQ(smsc.Submits(3, 300ms).size(), 2u);
}

TEST(SendCode, WithoutTemplatesTheBareCode) {
  RecordingSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  config::Config cfg = TestConfig(smsc.addr());
  auto client = ConnectWith(cfg, nullptr);
  ASSERT_TRUE(client);
  std::vector<std::string> ids;
  ASSERT_TRUE(client->SendCode(cfg, "+15551234567", "042042", "fr", &ids).ok());
  EXPECT_EQ(ids, std::vector<std::string>{"m1"});
  std::vector<PDU> got = smsc.Submits(1);
  ASSERT_EQ(got.size(), 1u);
  PDU want = NewSubmitSM("12345", "+15551234567", "042042");
  EXPECT_EQ(got[0].Encode().substr(kHeaderLength),
            want.Encode().substr(kHeaderLength));
}

// Over TLS, against the simulator's TLS listener.
std::vector<std::string> SimFlags(const CertFiles& cert,
                                  const std::string& client_ca = "") {
  std::vector<std::string> flags = {"--tls-cert=" + cert.cert,
                                    "--tls-key=" + cert.key};
  if (!client_ca.empty()) flags.push_back("--tls-client-ca=" + client_ca);
  return flags;
}

TEST(SMPPOverTLS, SendsOverTLSAndMutualTLS) {
  TestCA ca;
  CertFiles server = ca.Issue("smsc");
  CertFiles client = ca.Issue("client");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    config::TLS tls;
  };
  const Case cases[] = {
      {"tls", SimFlags(server), {ca.cert_file(), "", "", "", ""}},
      {"by name", SimFlags(server), {ca.cert_file(), "", "", "localhost", ""}},
      {"mutual",
       SimFlags(server, ca.cert_file()),
       {ca.cert_file(), client.cert, client.key, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = SimProcess::Start(c.flags);
    ASSERT_TRUE(sim);
    config::Config cfg = TestConfig(sim->addr());
    cfg.SMPP.TLS = c.tls;
    auto got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
    ASSERT_TRUE(got.ok()) << got.error().text();
    errors::Error err = (*got)->SendSMS(cfg, "+15551234567", "654321");
    EXPECT_TRUE(err.ok()) << err.text();
    auto line = sim->WaitLine("SMS ", 2s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find("text=654321"), std::string::npos) << line->text;
    for (auto& bind : (*got)->Binds) bind->Stop();
  }
}

TEST(SMPPOverTLS, FailedHandshakeIsLoggedAndRetried) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/smpp-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path old = fs::current_path();
  fs::current_path(dir);

  TestCA ca;
  CertFiles expired =
      ca.Issue("expired", IssueOptions{.from_days = -30, .to_days = -1});
  auto bad = SimProcess::Start(SimFlags(expired));
  ASSERT_TRUE(bad);
  const std::string addr = bad->addr();
  config::Config cfg = TestConfig(addr);
  cfg.SMPP.TLS = {ca.cert_file(), "", "", "", ""};
  cfg.Env = "development";
  const logger::Loggers log = *logger::SetupLogger(cfg.Env);
  auto fut = std::async(std::launch::async,
                        [&] { return NewSMPPClient(cfg, log, Fast()); });

  const std::string want =
      " level=ERROR msg=\"Failed to connect: tls: certificate verify failed: "
      "certificate has expired\"\n";
  const fs::path error_log = dir / "logs" / "Error.log";
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    logged = ReadFile(error_log).find(want) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged) << ReadFile(error_log);

  // A renewed certificate on the same port: the next retry binds.
  bad.reset();
  CertFiles renewed = ca.Issue("renewed");
  auto good = SimProcess::Start({"--port=" + addr.substr(addr.rfind(':') + 1),
                                 "--tls-cert=" + renewed.cert,
                                 "--tls-key=" + renewed.key});
  if (good) {
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto got = fut.get();
    ASSERT_TRUE(got.ok());
    for (auto& bind : (*got)->Binds) bind->Stop();
  }
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_TRUE(good);
}

TEST(SMPPOverTLS, UnloadableFileEndsStartUp) {
  config::Config cfg = TestConfig("127.0.0.1:1");
  cfg.SMPP.TLS = {"/nonexistent/ca.pem", "", "", "", ""};
  auto got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "smpp.tls.ca_file /nonexistent/ca.pem: no such file or directory");
  cfg.SMPP.TLS = {"", "", "", "", "/x.pem"};
  got = NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), Fast());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "smpp.tls.client_ca_file: not a client setting");
}

}  // namespace
}  // namespace smpp
