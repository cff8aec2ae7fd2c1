// SMPPSession against the SMSC simulator and a scripted in-process SMSC,
// with every interval shortened.
#include "internal/infrastructure/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/smpp.h"
#include "internal/infrastructure/smpp_metrics.h"
#include "tests/internal/infrastructure/fake_smsc.h"
#include "tests/internal/infrastructure/sim_process.h"

namespace smpp {
namespace {

using namespace std::chrono_literals;
using simtest::FakeConn;
using simtest::FakeSMSC;
using simtest::SimProcess;
using Clock = std::chrono::steady_clock;

// A unit of 20 ms for the retry waits: 2, 7, 20, 54 units = 40, 140, 400,
// 1080 ms.
constexpr auto kUnit = 20ms;

SessionOptions Fast() {
  SessionOptions o;
  o.keep_alive_interval = 10s;  // out of the way unless a test wants it
  o.keep_alive_timeout = 30s;
  o.answer_timeout = 2s;
  o.bind_timeout = 300ms;
  o.retry_unit = kUnit;
  o.retry_cap = kUnit * 120;
  return o;
}

std::unique_ptr<SimProcess> Sim(std::vector<std::string> args) {
  auto sim = SimProcess::Start(std::move(args));
  EXPECT_NE(sim, nullptr) << "smsc-sim did not start";
  return sim;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the next status report or fails the test.
StatusReport NextReport(StatusQueue& q,
                        std::chrono::milliseconds timeout = 5s) {
  std::optional<StatusReport> r = q.TakeFor(timeout);
  EXPECT_TRUE(r.has_value()) << "no status report";
  return r.value_or(
      StatusReport{Status::kDisconnected, errors::Error::New("none"), {}});
}

// The integer after "key=" in line, or -1.
long Value(const std::string& line, const std::string& key) {
  size_t p = line.find(key + "=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + key.size() + 1, nullptr, 10);
}

TEST(Session, BindsAndExchanges) {
  auto sim = Sim({"--system-id=otp", "--password=pw"});
  ASSERT_TRUE(sim);
  SMPPSession s(sim->addr(), "otp", "pw", nullptr, Fast());
  StatusReport r = NextReport(s.Open());
  ASSERT_EQ(r.status, Status::kConnected) << r.err.text();
  auto bind = sim->WaitLine("bind ", 2s);
  ASSERT_TRUE(bind);
  EXPECT_NE(bind->text.find("system_id=otp"), std::string::npos);
  EXPECT_EQ(Value(bind->text, "len"), 23 + 3 + 2);

  errors::Result<PDU> answer =
      s.Exchange(NewSubmitSM("12345", "+15551234567", "042042"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->command_id(), kSubmitSMResp);
  EXPECT_EQ(answer->command_status(), 0u);
  auto sms = sim->WaitLine("SMS ", 2s);
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->text, "SMS to=+15551234567 from=12345 text=042042");
}

// The session's threads, by name, and whether each blocks SIGINT and
// SIGTERM (from /proc/self/task/*/status).
std::map<std::string, bool> SessionThreads() {
  std::map<std::string, bool> out;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line, name;
    unsigned long long blocked = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
      if (line.rfind("SigBlk:\t", 0) == 0) {
        blocked = std::strtoull(line.c_str() + 8, nullptr, 16);
      }
    }
    if (name.rfind("smpp-", 0) != 0) continue;
    const unsigned long long want =
        (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    out[name] = (blocked & want) == want;
  }
  return out;
}

TEST(Session, BackgroundThreadsBlockStopSignals) {
  auto sim = Sim({});
  ASSERT_TRUE(sim);
  SMPPSession s(sim->addr(), "u", "p", nullptr, Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);
  EXPECT_EQ(SessionThreads(),
            (std::map<std::string, bool>{{"smpp-dispatch", true},
                                         {"smpp-keepalive", true},
                                         {"smpp-session", true}}));
  // The caller's own mask is left alone.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
  EXPECT_FALSE(sigismember(&mine, SIGTERM));
  s.Stop();
  EXPECT_TRUE(SessionThreads().empty());
}

struct BindCase {
  const char* name;
  std::vector<std::string> flags;
  std::string error;
};

class BindFailure : public testing::TestWithParam<BindCase> {};

TEST_P(BindFailure, ReportsStatusFourWithText) {
  auto sim = Sim(GetParam().flags);
  ASSERT_TRUE(sim);
  SMPPSession s(sim->addr(), "otp", "pw", nullptr, Fast());
  auto start = Clock::now();
  StatusReport r = NextReport(s.Open());
  EXPECT_EQ(r.status, Status::kBindFailed);
  EXPECT_EQ(r.err.text(), GetParam().error);
  if (GetParam().error == "timeout waiting for response") {
    EXPECT_GE(Clock::now() - start, 300ms);  // the shortened bind limit
  }
  s.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BindFailure,
    testing::Values(
        BindCase{"WrongPassword", {"--password=other"}, "invalid password"},
        BindCase{"WrongSystemID", {"--system-id=other"}, "invalid system id"},
        BindCase{"Refused",
                 {"--bind=refuse", "--bind-status=0x05"},
                 "already in bound state"},
        BindCase{"RefusedUnknown",
                 {"--bind=refuse", "--bind-status=0x400"},
                 "unknown status: 1024"},
        BindCase{"Nacked",
                 {"--bind=nack"},
                 "unexpected response for BindTransceiver: GenericNACK"},
        BindCase{"NackedWithStatus",
                 {"--bind=nack", "--bind-status=3"},
                 "invalid command id"},
        BindCase{"Silent", {"--bind=silent"}, "timeout waiting for response"}),
    [](const testing::TestParamInfo<BindCase>& p) {
      return std::string(p.param.name);
    });

TEST(Session, BindAnsweredByHttpPeer) {
  FakeSMSC fake([](FakeConn& c, int) {
    c.Write(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"));
    c.Read();
  });
  ASSERT_TRUE(fake.ok());
  SMPPSession s(fake.addr(), "u", "p", nullptr, Fast());
  StatusReport r = NextReport(s.Open());
  EXPECT_EQ(r.status, Status::kBindFailed);
  EXPECT_EQ(r.err.text(), "PDU too large: 1213486160 > 4096");
}

TEST(Session, ConnectRefusedIsStatusThree) {
  std::string addr;
  {
    FakeSMSC closed([](FakeConn&, int) {});
    addr = closed.addr();
  }
  SMPPSession s(addr, "u", "p", nullptr, Fast());
  StatusReport r = NextReport(s.Open());
  EXPECT_EQ(r.status, Status::kConnectionFailed);
  EXPECT_EQ(r.err.text(), "dial tcp " + addr + ": connect: connection refused");
  // No current connection: requests fail at once.
  auto t0 = Clock::now();
  EXPECT_EQ(s.Exchange(NewSubmitSM("1", "2", "3")).error().text(),
            "not connected");
  EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST(Session, EmptyAddressMeansLocalhost2775) {
  FakeSMSC fake(
      [](FakeConn& c, int) {
        errors::Result<PDU> bind = c.Read();
        if (bind.ok()) c.AnswerBind(*bind);
        while (c.Read(10s).ok()) {
        }
      },
      2775);
  if (!fake.ok()) GTEST_SKIP() << "port 2775 is in use";
  SMPPSession s("", "u", "p", nullptr, Fast());
  EXPECT_EQ(NextReport(s.Open()).status, Status::kConnected);
  EXPECT_EQ(fake.accepted(), 1);
}

// The link drops, then every new connection is refused: the waits follow
// 2, 7, 20 units and then the cap (30 units here). Once the SMSC accepts
// again, every bound period that ends is followed by a 2-unit wait.
//
// A wait is never shorter than its delay, but on a loaded machine the
// session thread may wake, dial and report well after it: each gap is held
// to its delay from below exactly and from above only loosely. The unit is
// large enough that the slack is still smaller than the difference between
// the right delay and a wrong one (a growth of 3 instead of e: 27 units
// instead of 20; no cap: 54 instead of 30; no reset: 30 instead of 2).
TEST(Session, ReconnectDelaysGrowByEAreCappedAndResetAfterBound) {
  constexpr auto kSlowUnit = 50ms;
  constexpr double kSlackMs = 300;
  FakeSMSC first([](FakeConn& c, int) {
    errors::Result<PDU> bind = c.Read();
    if (bind.ok()) c.AnswerBind(*bind);
    c.Read(5s);
  });
  ASSERT_TRUE(first.ok());
  const std::string addr = first.addr();
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());

  SessionOptions o = Fast();
  o.retry_unit = kSlowUnit;
  o.retry_cap = kSlowUnit * 30;
  SMPPSession s(addr, "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);
  first.Close();  // the session is dropped and the port now refuses
  StatusReport lost = NextReport(q);
  EXPECT_EQ(lost.status, Status::kDisconnected);
  EXPECT_EQ(lost.err.text(), "EOF");
  // Measured between the times the reports were made, so the test's own
  // scheduling does not blur them.
  Clock::time_point prev = lost.at;
  for (int units : {2, 7, 20, 30, 30}) {
    StatusReport r = NextReport(q);
    Clock::time_point now = r.at;
    EXPECT_EQ(r.status, Status::kConnectionFailed);
    EXPECT_EQ(r.err.text(),
              "dial tcp " + addr + ": connect: connection refused");
    double want = Ms(kSlowUnit * units);
    EXPECT_GE(Ms(now - prev), want - 1) << units;
    EXPECT_LT(Ms(now - prev), want + kSlackMs) << units;
    prev = now;
  }

  // The SMSC comes back on the same port and drops each bound session
  // after 500 ms: time enough for this thread to take the kConnected report
  // before the kDisconnected one is made (the queue drops a report that
  // finds it full).
  FakeSMSC again(
      [](FakeConn& c, int) {
        errors::Result<PDU> bind = c.Read();
        if (bind.ok()) c.AnswerBind(*bind);
        c.Read(500ms);
      },
      port);
  ASSERT_TRUE(again.ok());
  // The next attempt, 30 units after the last, binds.
  StatusReport up = NextReport(q);
  ASSERT_EQ(up.status, Status::kConnected) << up.err.text();
  for (int i = 0; i < 3; ++i) {
    StatusReport down = NextReport(q);
    ASSERT_EQ(down.status, Status::kDisconnected);
    StatusReport back = NextReport(q);
    ASSERT_EQ(back.status, Status::kConnected) << back.err.text();
    double gap = Ms(back.at - down.at);
    EXPECT_GE(gap, Ms(kSlowUnit * 2) - 1) << i;
    EXPECT_LT(gap, Ms(kSlowUnit * 2) + kSlackMs) << i;
  }
}

TEST(Session, StopEndsARetryWaitAndAttemptsNoMore) {
  FakeSMSC refuse([](FakeConn& c, int) {
    errors::Result<PDU> bind = c.Read();
    if (bind.ok()) c.AnswerBind(*bind, 0x0E);
    c.Read(1s);
  });
  ASSERT_TRUE(refuse.ok());
  SessionOptions o = Fast();
  o.retry_unit = 10s;  // a wait that would last 20 s
  o.retry_cap = 1200s;
  SMPPSession s(refuse.addr(), "u", "p", nullptr, o);
  EXPECT_EQ(NextReport(s.Open()).err.text(), "invalid password");
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  s.Stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refuse.accepted(), 1);
}

// A bind that the SMSC never answers does not hold Stop up for the bind
// time-out: the stop wakes the bind's read at once.
TEST(Session, StopEndsAnUnansweredBind) {
  auto sim = Sim({"--bind=silent"});
  ASSERT_TRUE(sim);
  SessionOptions o = Fast();
  o.bind_timeout = 10s;
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  s.Open();
  ASSERT_TRUE(sim->WaitLine("bind ", 2s));
  auto t0 = Clock::now();
  s.Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(sim->Lines("bind ").size(), 1u);
}

TEST(Session, KeepAliveSendsEnquireLinkAndDropsASilentLink) {
  // Two enquire_link are answered, then none.
  auto sim = Sim({"--enquire-link-answers=2"});
  ASSERT_TRUE(sim);
  SessionOptions o = Fast();
  o.keep_alive_interval = 100ms;
  o.keep_alive_timeout = 300ms;
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);
  auto bound = sim->WaitLine("bind ", 1s);
  ASSERT_TRUE(bound);

  // Submits meanwhile neither delay nor replace the enquire_link.
  std::jthread traffic([&s](std::stop_token st) {
    while (!st.stop_requested()) {
      s.Exchange(NewSubmitSM("1", "2", "3"));
      std::this_thread::sleep_for(20ms);
    }
  });
  Clock::time_point prev = bound->at;
  std::vector<Clock::time_point> ticks;
  for (int i = 0; i < 3; ++i) {
    auto el = sim->WaitLine("recv EnquireLink ", 1s);
    ASSERT_TRUE(el);
    EXPECT_EQ(Value(el->text, "len"), 16);
    double gap = Ms(el->at - prev);
    EXPECT_GT(gap, 100 - 40);  // arrival times of the simulator's lines
    EXPECT_LT(gap, 100 + 80);
    prev = el->at;
    ticks.push_back(el->at);
  }
  // The last answer went out at the second enquire_link; the link is
  // dropped at the first tick at least 300 ms after it.
  auto unbind = sim->WaitLine("recv Unbind ", 2s);
  ASSERT_TRUE(unbind);
  double since_answer = Ms(unbind->at - ticks[1]);
  EXPECT_GE(since_answer, 300 - 40);
  EXPECT_LT(since_answer, 300 + 100 + 60);
  traffic.request_stop();

  StatusReport down = NextReport(q);
  EXPECT_EQ(down.status, Status::kDisconnected);
  // Reconnects 2 units later, with a new connection.
  StatusReport up = NextReport(q);
  EXPECT_EQ(up.status, Status::kConnected);
  double gap = Ms(up.at - down.at);
  EXPECT_GE(gap, Ms(kUnit * 2) - 1);
  EXPECT_LT(gap, Ms(kUnit * 2) + 90);
  EXPECT_TRUE(sim->WaitLine("bind ", 2s));
}

// The session's counters: each bind attempt by its result, re-binds after
// a lost session, and each enquire_link left unanswered.
TEST(Session, CountsBindsReconnectsAndMissedEnquireLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // empty name: nobody listens
    long ok, failed, connect_failed;
  } cases[] = {
      {"accepted", {}, 1, 0, 0},
      {"refused", {"--bind=refuse"}, 0, 1, 0},
      {"unanswered", {"--bind=silent"}, 0, 1, 0},
      {"nobody listens", {}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Registry registry;
    SessionOptions o = Fast();
    o.retry_unit = 10s;  // one attempt only: the next would be 20 s later
    o.retry_cap = 1200s;
    o.counters = NewSessionCounters(registry);
    std::unique_ptr<SimProcess> sim;
    std::string addr = "127.0.0.1:1";
    if (c.connect_failed == 0) {
      sim = Sim(c.flags);
      ASSERT_TRUE(sim);
      addr = sim->addr();
    }
    SMPPSession s(addr, "u", "p", nullptr, o);
    NextReport(s.Open());
    s.Stop();
    EXPECT_EQ(o.counters.binds_ok->Value(), c.ok);
    EXPECT_EQ(o.counters.binds_failed->Value(), c.failed);
    EXPECT_EQ(o.counters.connect_failed->Value(), c.connect_failed);
    EXPECT_EQ(o.counters.reconnects->Value(), 0u);
  }

  // An SMSC that never answers enquire_link: every one sent is missed, and
  // the link is dropped and bound again.
  auto sim = Sim({"--enquire-link-answers=0"});
  ASSERT_TRUE(sim);
  metrics::Registry registry;
  SessionOptions o = Fast();
  o.keep_alive_interval = 50ms;
  o.keep_alive_timeout = 300ms;
  o.retry_unit = 100ms;  // the next session binds 200 ms after the drop
  o.counters = NewSessionCounters(registry);
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);
  ASSERT_EQ(NextReport(q).status, Status::kDisconnected);
  const uint64_t missed = o.counters.enquire_links_missed->Value();
  auto unbind = sim->WaitLine("recv Unbind ", 2s);
  ASSERT_TRUE(unbind);
  // The enquire_links of the first session: those before its unbind.
  uint64_t sent = 0;
  while (auto el = sim->WaitLine("recv EnquireLink ", 0ms)) {
    if (el->at > unbind->at) break;
    ++sent;
  }
  EXPECT_GE(sent, 2u);
  EXPECT_EQ(missed, sent);
  ASSERT_EQ(NextReport(q).status, Status::kConnected);
  EXPECT_EQ(o.counters.binds_ok->Value(), 2u);
  EXPECT_EQ(o.counters.reconnects->Value(), 1u);
  s.Stop();
}

TEST(Session, AnswersEnquireLinkAndDeliverSMButNotUnbind) {
  auto sim = Sim({"--send-after-bind=enquire_link,deliver_sm,unbind"});
  ASSERT_TRUE(sim);
  std::mutex mu;
  std::vector<uint32_t> unsolicited;
  SMPPSession s(
      sim->addr(), "u", "p",
      [&](const PDU& p) {
        std::lock_guard l(mu);
        unsolicited.push_back(p.command_id());
      },
      Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);

  auto sent_el = sim->WaitLine("send enquire_link ", 2s);
  auto sent_dm = sim->WaitLine("send deliver_sm ", 2s);
  ASSERT_TRUE(sent_el && sent_dm);
  auto el_resp = sim->WaitLine("recv EnquireLinkResp ", 2s);
  ASSERT_TRUE(el_resp);
  EXPECT_EQ(Value(el_resp->text, "seq"), Value(sent_el->text, "seq"));
  EXPECT_EQ(Value(el_resp->text, "status"), 0);
  EXPECT_EQ(Value(el_resp->text, "len"), 16);
  auto dm_resp = sim->WaitLine("recv DeliverSMResp ", 2s);
  ASSERT_TRUE(dm_resp);
  EXPECT_EQ(Value(dm_resp->text, "seq"), Value(sent_dm->text, "seq"));
  EXPECT_EQ(Value(dm_resp->text, "status"), 0);
  EXPECT_EQ(Value(dm_resp->text, "len"), 17);

  // The unbind is neither answered nor acted on: still bound.
  ASSERT_TRUE(sim->WaitLine("send unbind ", 2s));
  std::this_thread::sleep_for(100ms);
  errors::Result<PDU> answer = s.Exchange(NewSubmitSM("1", "2", "3"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->command_id(), kSubmitSMResp);
  EXPECT_TRUE(sim->Lines("recv UnbindResp").empty());
  EXPECT_EQ(sim->Lines("bind ").size(), 1u);
  std::lock_guard l(mu);
  EXPECT_EQ(unsolicited, (std::vector<uint32_t>{kDeliverSM, kUnbind}));
}

// The SMSC numbers its own requests from a sequence of its own: a
// deliver_sm that happens to carry the number of a submit still waiting is
// not that submit's answer. It is answered and handed on, and the submit
// gets its own submit_sm_resp.
TEST(Session, RequestFromTheSmscWithAPendingNumberIsNoAnswer) {
  FakeSMSC fake([](FakeConn& c, int) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    errors::Result<PDU> submit = c.Read();
    if (!submit.ok()) return;
    c.Write(PDU(kDeliverSM, 0, submit->sequence_number()));
    errors::Result<PDU> resp = c.Read();  // the deliver_sm_resp
    if (!resp.ok() || resp->command_id() != kDeliverSMResp) return;
    PDU answer = PDU::NewResponse(kSubmitSMResp, submit->sequence_number());
    answer.Set(Field::kMessageID, std::string("m1"));
    c.Write(answer);
    while (c.Read(10s).ok()) {
    }
  });
  ASSERT_TRUE(fake.ok());
  std::promise<uint32_t> handed;
  SMPPSession s(
      fake.addr(), "u", "p",
      [&](const PDU& p) { handed.set_value(p.command_id()); }, Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);
  errors::Result<PDU> answer = s.Exchange(NewSubmitSM("1", "2", "3"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->command_id(), kSubmitSMResp);
  EXPECT_EQ(answer->String(Field::kMessageID).value_or(""), "m1");
  auto f = handed.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), kDeliverSM);
  s.Stop();
}

// Many PDUs in one write from the SMSC, as under receipt traffic: every
// deliver_sm is answered once, in the order of arrival, with its own
// sequence number (the stream of answers byte for byte), the enquire_link
// once (the reader answers it at once, so it may overtake the answer of a
// deliver_sm that the busy dispatcher holds; SMPP matches answers by
// sequence number, not order), and
// the handler sees each PDU that is no answer once, in order, whether the
// reader takes it or hands it on. The handler's first call is slow, so that
// the PDUs behind it meet a busy dispatcher.
TEST(Session, ABurstOfRequestsIsAnsweredInOrderAndHandedOnOnce) {
  constexpr uint32_t kBurst = 40;
  std::promise<std::string> answers;
  FakeSMSC fake([&](FakeConn& c, int) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    errors::Result<PDU> submit = c.Read();
    if (!submit.ok()) return;
    const uint32_t s = submit->sequence_number();
    auto deliver = [](uint32_t seq, const std::string& text) {
      PDU p(kDeliverSM, 0, seq);
      p.Set(Field::kShortMessage, text);
      return p.Encode();
    };
    std::string burst = PDU(kSubmitSMResp, 0, 7777).Encode();  // late
    burst += deliver(s, "r0");  // carries the waiting number: no answer
    burst += PDU(kEnquireLink, 0, 500).Encode();
    PDU resp = PDU::NewResponse(kSubmitSMResp, s);
    resp.Set(Field::kMessageID, std::string("m1"));
    burst += resp.Encode();
    burst += PDU(kUnbind, 0, 501).Encode();
    for (uint32_t i = 1; i <= kBurst; ++i) {
      burst += deliver(1000 + i, "r" + std::to_string(i));
    }
    c.Write(burst);
    // deliver_sm_resp: 17 octets; enquire_link_resp: 16.
    const size_t want = 17 * (kBurst + 1) + 16;
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      errors::Result<size_t> n =
          c.conn().Read(buf, sizeof buf, net::After(std::chrono::seconds(5)));
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    answers.set_value(got);
    while (c.Read(10s).ok()) {
    }
  });
  ASSERT_TRUE(fake.ok());
  std::mutex mu;
  std::vector<std::string> handed;
  std::atomic<int> calls{0};
  SMPPSession s(
      fake.addr(), "u", "p",
      [&](const PDU& p) {
        std::string what = CommandName(p.command_id());
        if (p.command_id() == kDeliverSM) {
          what += " " + p.String(Field::kShortMessage).value_or("?");
        }
        if (calls++ == 0) std::this_thread::sleep_for(50ms);
        std::lock_guard l(mu);
        handed.push_back(what);
      },
      Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);
  errors::Result<PDU> answer = s.Exchange(NewSubmitSM("1", "2", "3"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->String(Field::kMessageID).value_or(""), "m1");

  auto f = answers.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto deliver_resp = [&](uint32_t seq) {
    return be32(17) + be32(kDeliverSMResp) + be32(0) + be32(seq) +
           std::string(1, '\0');
  };
  std::string want = deliver_resp(answer->sequence_number());
  std::vector<std::string> want_handed = {"SubmitSMResp", "DeliverSM r0",
                                          "Unbind"};
  for (uint32_t i = 1; i <= kBurst; ++i) {
    want += deliver_resp(1000 + i);
    want_handed.push_back("DeliverSM r" + std::to_string(i));
  }
  std::string got = f.get();
  const std::string keep_alive =
      be32(16) + be32(kEnquireLinkResp) + be32(0) + be32(500);
  // Answers are whole PDUs of 17 octets before the enquire_link's.
  size_t at = 0;
  while (at < got.size() && got.compare(at, keep_alive.size(), keep_alive))
    at += 17;
  ASSERT_LT(at, got.size()) << "no enquire_link_resp";
  got.erase(at, keep_alive.size());
  EXPECT_EQ(got, want);
  std::lock_guard l(mu);
  EXPECT_EQ(handed, want_handed);
  s.Stop();
}

struct MalformedCase {
  const char* kind;
  std::string error;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// A malformed PDU ends the bound session: pending requests fail with "not
// connected" at once, requests during the wait too, and the session
// connects again 2 units later.
TEST_P(Malformed, EndsTheSessionAndFailsPending) {
  auto sim = Sim({"--submit=silent", "--send-delay=300",
                  std::string("--send-after-bind=") + GetParam().kind});
  ASSERT_TRUE(sim);
  SessionOptions o = Fast();
  o.retry_unit = 100ms;  // a 200 ms wait, long enough to probe
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);

  std::vector<std::future<std::pair<std::string, Clock::duration>>> pending;
  for (int i = 0; i < 2; ++i) {
    pending.push_back(std::async(std::launch::async, [&s] {
      auto t0 = Clock::now();
      errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", "3"));
      return std::make_pair(r.ok() ? std::string("ok") : r.error().text(),
                            Clock::now() - t0);
    }));
  }
  for (auto& f : pending) {
    auto [text, took] = f.get();
    EXPECT_EQ(text, "not connected");
    EXPECT_LT(took, 1s);  // well before the 2 s answer time-out
  }
  StatusReport down = NextReport(q);
  EXPECT_EQ(down.status, Status::kDisconnected);
  EXPECT_EQ(down.err.text(), GetParam().error);
  auto t0 = Clock::now();
  EXPECT_EQ(s.Exchange(NewSubmitSM("1", "2", "3")).error().text(),
            "not connected");
  EXPECT_LT(Clock::now() - t0, 50ms);
  StatusReport up = NextReport(q);
  EXPECT_EQ(up.status, Status::kConnected);
  double gap = Ms(up.at - down.at);
  EXPECT_GE(gap, 200 - 1);
  EXPECT_LT(gap, 200 + 100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    testing::Values(MalformedCase{"data_sm", "PDU not implemented: 0x103"},
                    MalformedCase{"unknown_pdu", "unknown PDU type: 0x1234"},
                    MalformedCase{"short_pdu", "PDU too small: 8 < 16"},
                    MalformedCase{"long_pdu", "PDU too large: 5000 > 4096"}),
    [](const testing::TestParamInfo<MalformedCase>& p) {
      return std::string(p.param.kind);
    });

TEST(Session, TimeoutThenLateAnswerGoesToHandler) {
  auto sim = Sim({"--submit-delay=400"});
  ASSERT_TRUE(sim);
  std::promise<uint32_t> late;
  std::atomic<bool> once{false};
  SessionOptions o = Fast();
  o.answer_timeout = 150ms;
  SMPPSession s(
      sim->addr(), "u", "p",
      [&](const PDU& p) {
        if (!once.exchange(true)) late.set_value(p.sequence_number());
      },
      o);
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);
  PDU req = NewSubmitSM("1", "2", "3");
  auto t0 = Clock::now();
  errors::Result<PDU> r = s.Exchange(req);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.error().text(), "timeout waiting for response");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 400ms);
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), req.sequence_number());
}

// Bound follows the bound period, and PendingRequests counts the requests
// written but not yet answered, failed or timed out.
TEST(Session, SaysWhetherBoundAndHowManyRequestsWait) {
  std::atomic<bool> hang_up{false};
  std::atomic<int> submits{0};
  FakeSMSC fake([&](FakeConn& c, int i) {
    if (i > 0) return;  // later binds fail: the session stays unbound
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    // Read the submits and answer none of them.
    while (submits < 3 && c.Read().ok()) ++submits;
    for (int n = 0; n < 500 && !hang_up; ++n) std::this_thread::sleep_for(10ms);
  });
  ASSERT_TRUE(fake.ok());
  SessionOptions o = Fast();
  o.answer_timeout = 20s;  // the requests end with the link, not a time-out
  SMPPSession s(fake.addr(), "u", "p", nullptr, o);
  EXPECT_FALSE(s.Bound());
  EXPECT_EQ(s.PendingRequests(), 0u);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);
  EXPECT_TRUE(s.Bound());

  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&s] {
      errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", "3"));
      return r.ok() ? std::string("ok") : r.error().text();
    }));
  }
  for (int n = 0; n < 500 && (submits < 3 || s.PendingRequests() < 3); ++n) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.PendingRequests(), 3u);
  EXPECT_TRUE(s.Bound());

  hang_up = true;
  for (auto& f : waiting) EXPECT_EQ(f.get(), "not connected");
  EXPECT_EQ(s.PendingRequests(), 0u);
  EXPECT_EQ(NextReport(q).status, Status::kDisconnected);
  EXPECT_FALSE(s.Bound());
  s.Stop();
  EXPECT_FALSE(s.Bound());
}

struct BindingCase {
  const char* name;
  std::vector<std::string> flags;
  std::string report;  // the bind's outcome: "" for bound, else its error
};

class WhileBinding : public testing::TestWithParam<BindingCase> {};

// While the bind awaits its answer, requests fail at once with "not
// connected" and nothing but the bind reaches the SMSC (which would refuse
// anything else with ESME_RINVBNDSTS, and that refusal would be taken for
// the bind's answer). Once bound, requests go through.
TEST_P(WhileBinding, RequestsFailAtOnceAndReachNoSmsc) {
  auto sim = Sim(GetParam().flags);
  ASSERT_TRUE(sim);
  SessionOptions o = Fast();
  o.bind_timeout = 1500ms;
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_TRUE(sim->WaitLine("bind ", 2s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.Bound());
    auto t0 = Clock::now();
    errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", "3"));
    EXPECT_EQ(r.ok() ? "answered" : r.error().text(), "not connected");
    EXPECT_LT(Clock::now() - t0, 250ms);  // not the bind's wait
  }
  StatusReport r = NextReport(q);
  if (GetParam().report.empty()) {
    ASSERT_EQ(r.status, Status::kConnected) << r.err.text();
    errors::Result<PDU> answer = s.Exchange(NewSubmitSM("1", "2", "3"));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->command_status(), 0u);
    // The simulator's line arrives through a pipe, maybe after the answer.
    EXPECT_TRUE(sim->WaitLine("SMS ", 2s));
    EXPECT_EQ(sim->Lines("SMS ").size(), 1u);
  } else {
    EXPECT_EQ(r.status, Status::kBindFailed);
    EXPECT_EQ(r.err.text(), GetParam().report);
    EXPECT_TRUE(sim->Lines("SMS ").empty());
  }
  EXPECT_TRUE(sim->Lines("unbound ").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhileBinding,
    testing::Values(BindingCase{"LateBind", {"--bind-delay=500"}, ""},
                    BindingCase{"SilentBind",
                                {"--bind=silent"},
                                "timeout waiting for response"}),
    [](const testing::TestParamInfo<BindingCase>& p) {
      return std::string(p.param.name);
    });

// 50 submits at once, answered in reverse order by a scripted SMSC, each
// with a message_id naming its destination; every caller gets its own, and
// a duplicate answer for a full slot is dropped.
// An SMSC that keeps the connection open but stops reading: once the
// socket buffers are full, a write that cannot finish within the write
// time-out fails and drops the link, and the session reconnects, instead of
// every writer (and the keep-alive) blocking for good.
TEST(SessionConcurrent, SmscThatStopsReadingIsDropped) {
  std::atomic<bool> done{false};
  FakeSMSC fake([&](FakeConn& c, int i) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    if (i > 0) return;  // the reconnection: bound, then hung up
    // The first connection: read nothing more until the test ends.
    for (int n = 0; n < 1000 && !done; ++n) std::this_thread::sleep_for(10ms);
  });
  ASSERT_TRUE(fake.ok());
  SessionOptions o = Fast();
  o.answer_timeout = 1ms;
  o.write_timeout = 200ms;
  SMPPSession s(fake.addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  ASSERT_EQ(NextReport(q).status, Status::kConnected);

  // Large submits from many threads fill the socket buffers quickly.
  const std::string text(255, 'x');
  std::atomic<int> timeouts{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 32; ++t) {
    writers.emplace_back([&](std::stop_token st) {
      for (int n = 0; n < 100000 && !st.stop_requested(); ++n) {
        errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", text));
        if (!r.ok() && r.error().text().find("write tcp ") == 0 &&
            net::IsTimeout(r.error())) {
          ++timeouts;
        }
      }
    });
  }
  for (int n = 0; n < 1000 && fake.accepted() < 2; ++n) {
    std::this_thread::sleep_for(10ms);
  }
  const int accepted = fake.accepted();
  // Stopping shuts the connection down, which also frees writers that a
  // missing time-out would have left blocked.
  for (auto& w : writers) w.request_stop();
  s.Stop();
  writers.clear();
  done = true;
  EXPECT_GE(accepted, 2) << "the stalled link was never dropped";
  EXPECT_GE(timeouts.load(), 1);
}

TEST(SessionConcurrent, FiftySubmitsMatchedToTheirOwnAnswers) {
  constexpr int kN = 50;
  FakeSMSC fake([](FakeConn& c, int) {
    errors::Result<PDU> bind = c.Read();
    if (!bind.ok()) return;
    c.AnswerBind(*bind);
    std::vector<PDU> got;
    std::set<uint32_t> seqs;
    while (got.size() < kN) {
      errors::Result<PDU> p = c.Read();
      if (!p.ok()) return;
      if (p->command_id() != kSubmitSM) continue;
      seqs.insert(p->sequence_number());
      got.push_back(std::move(*p));
    }
    if (seqs.size() != kN) return;  // sequence numbers must differ
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      for (const char* tag : {"", "-dup"}) {
        PDU r = PDU::NewResponse(kSubmitSMResp, it->sequence_number());
        r.Set(Field::kMessageID, *it->String(Field::kDestinationAddr) + tag);
        c.Write(r);
      }
    }
    while (c.Read().ok()) {
    }
  });
  ASSERT_TRUE(fake.ok());
  SMPPSession s(fake.addr(), "u", "p", nullptr, Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);

  std::vector<std::string> answers(kN);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kN; ++i) {
      callers.emplace_back([&, i] {
        errors::Result<PDU> r =
            s.Exchange(NewSubmitSM("1", "dest" + std::to_string(i), "x"));
        answers[i] = r.ok() ? r->String(Field::kMessageID).value_or("?")
                            : r.error().text();
      });
    }
  }
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(answers[i], "dest" + std::to_string(i));
  }
}

// Many senders through forced drops, with the SMSC answering each bind
// 300 ms late: every re-bind succeeds at its first attempt, 2 units after
// its drop; the SMSC never receives a request before its bind has been
// answered; and sends succeed again in every bound period.
TEST(SessionConcurrent, ReBindsUnderLoadWithLateBindAnswers) {
  constexpr auto kBindDelay = 300ms;
  constexpr auto kRetryUnit = 100ms;  // the 2-unit wait: 200 ms
  constexpr int kReBinds = 4;
  auto sim = Sim({"--drop-after=40", "--bind-delay=300", "--quiet"});
  ASSERT_TRUE(sim);
  SessionOptions o = Fast();
  o.bind_timeout = 5s;
  o.retry_unit = kRetryUnit;
  o.retry_cap = kRetryUnit * 120;
  SMPPSession s(sim->addr(), "u", "p", nullptr, o);
  StatusQueue& q = s.Open();
  StatusReport first = NextReport(q);
  ASSERT_EQ(first.status, Status::kConnected) << first.err.text();

  std::mutex mu;
  std::vector<Clock::time_point> successes;  // guarded by mu
  std::set<std::string> texts;               // guarded by mu
  std::vector<StatusReport> reports;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 12; ++t) {
      senders.emplace_back([&](std::stop_token st) {
        for (int i = 0; i < 200000 && !st.stop_requested(); ++i) {
          errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", "3"));
          std::lock_guard l(mu);
          if (r.ok() && r->command_status() == 0) {
            successes.push_back(Clock::now());
          } else {
            texts.insert(r.ok() ? CommandStatusText(r->command_status())
                                : r.error().text());
          }
          if (!r.ok()) std::this_thread::sleep_for(1ms);
        }
      });
    }
    // Follow the reports until kReBinds re-binds (or anything else) came.
    const auto end = Clock::now() + 60s;
    int rebinds = 0;
    while (rebinds < kReBinds && Clock::now() < end) {
      std::optional<StatusReport> r = q.TakeFor(1s);
      if (!r) continue;
      reports.push_back(*r);
      if (r->status == Status::kConnected) {
        ++rebinds;
      } else if (r->status != Status::kDisconnected) {
        break;  // a failed attempt: the fault this test is about
      }
    }
  }
  const Clock::time_point stopped = Clock::now();
  s.Stop();

  std::string seen;
  for (const StatusReport& r : reports) {
    seen +=
        std::to_string(static_cast<int>(r.status)) + " " + r.err.text() + "; ";
  }
  ASSERT_EQ(reports.size(), 2u * kReBinds) << seen;
  for (int i = 0; i < kReBinds; ++i) {
    const StatusReport& down = reports[2 * i];
    const StatusReport& up = reports[2 * i + 1];
    EXPECT_EQ(down.status, Status::kDisconnected) << i;
    ASSERT_EQ(up.status, Status::kConnected) << i << ": " << up.err.text();
    double gap = Ms(up.at - down.at);
    EXPECT_GE(gap, Ms(kRetryUnit * 2 + kBindDelay) - 1) << i;
    EXPECT_LT(gap, Ms(kRetryUnit * 2 + kBindDelay) + 700) << i;
    // Sends succeed again once the bind has been answered.
    Clock::time_point until =
        i + 1 < kReBinds ? reports[2 * i + 2].at : stopped;
    std::lock_guard l(mu);
    EXPECT_TRUE(std::any_of(
        successes.begin(), successes.end(),
        [&](Clock::time_point t) { return t > up.at && t <= until; }))
        << "no send succeeded in bound period " << i;
  }
  EXPECT_TRUE(sim->Lines("unbound ").empty())
      << sim->Lines("unbound ").front().text;
  std::lock_guard l(mu);
  for (const std::string& t : texts) {
    EXPECT_TRUE(t == "not connected" || t.rfind("write tcp ", 0) == 0) << t;
  }
}

TEST(SessionConcurrent, ExchangeWhileLinksDropAndStop) {
  // Callers keep submitting while the simulator drops every session after
  // 5 submits; each call ends with an answer or a session error, and Stop
  // ends it all.
  auto sim = Sim({"--drop-after=5", "--quiet"});
  ASSERT_TRUE(sim);
  SMPPSession s(sim->addr(), "u", "p", nullptr, Fast());
  ASSERT_EQ(NextReport(s.Open()).status, Status::kConnected);
  std::atomic<int> ok{0}, failed{0};
  std::mutex mu;
  std::set<std::string> texts;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          errors::Result<PDU> r = s.Exchange(NewSubmitSM("1", "2", "3"));
          if (r.ok()) {
            ok++;
          } else {
            failed++;
            std::lock_guard l(mu);
            texts.insert(r.error().text());
          }
          std::this_thread::sleep_for(2ms);
        }
      });
    }
  }
  s.Stop();
  EXPECT_GT(ok.load(), 0);
  for (const std::string& t : texts) {
    EXPECT_TRUE(t == "not connected" || t.rfind("write tcp ", 0) == 0) << t;
  }
}

}  // namespace
}  // namespace smpp
