// The SMSC simulator as a process: flags, output lines, several sessions,
// and a clean exit on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "internal/infrastructure/message.h"
#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/pdu_reader.h"
#include "internal/infrastructure/receipt.h"
#include "internal/infrastructure/smpp.h"
#include "pkg/net/net.h"
#include "tests/internal/infrastructure/sim_process.h"
#include "tools/smsc-sim/simulator.h"

namespace smscsim {
namespace {

using namespace std::chrono_literals;
using simtest::SimProcess;

const std::string kBinary =
    std::string(LARKSPUR_BUILD_DIR) + "/tools/smsc-sim/smsc-sim";

// Runs the binary with args to completion; returns its output and status.
std::pair<std::string, int> RunSim(const std::string& args) {
  std::string cmd = kBinary + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, st};
}

// A client session on raw bytes.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto c = net::Conn::Dial(addr, std::chrono::milliseconds(2000));
    if (c.ok()) conn_ = std::move(*c);
  }
  bool ok() const { return conn_.valid(); }
  errors::Result<smpp::PDU> Call(const smpp::PDU& req) {
    if (errors::Error e = conn_.Write(req.Encode()); !e.ok()) return e;
    return reader_.Read(net::After(2s));
  }
  errors::Error Send(const smpp::PDU& req) { return conn_.Write(req.Encode()); }
  errors::Result<smpp::PDU> Read(std::chrono::milliseconds t = 2s) {
    return reader_.Read(net::After(t));
  }

 private:
  net::Conn conn_;
  smpp::PDUReader reader_{
      [this](char* b, size_t n, smpp::PDUReader::Deadline d) {
        return conn_.Read(b, n, d);
      }};
};

TEST(SmscSim, HelpAndBadFlags) {
  auto [help, st] = RunSim("--help");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(help.rfind("usage: smsc-sim", 0), 0u);
  for (const char* flag :
       {"--port", "--system-id", "--password", "--bind=", "--bind-status",
        "--bind-delay", "--submit=", "--submit-status", "--submit-delay",
        "--send-after-bind", "--send-delay", "--enquire-link-answers",
        "--drop-after", "--brief", "--quiet"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  auto [bad, st2] = RunSim("--bogus=1");
  EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 2);
  EXPECT_EQ(bad.rfind("smsc-sim: unknown flag: --bogus", 0), 0u) << bad;
}

TEST(SmscSim, ParseFlags) {
  bool help = false;
  auto o = ParseFlags(
      {"--port=0", "--bind=refuse", "--bind-status=0x0E", "--bind-delay=300",
       "--submit=status", "--submit-status=88", "--submit-delay=250",
       "--send-after-bind=enquire_link,"
       "deliver_sm,unbind,long_pdu",
       "--enquire-link-answers=0", "--drop-after=3", "--max-rate=20",
       "--window=10", "--brief"},
      &help);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_FALSE(help);
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->bind, BindMode::kRefuse);
  EXPECT_EQ(o->bind_status, 0x0Eu);
  EXPECT_EQ(o->bind_delay, 300ms);
  EXPECT_EQ(o->submit, SubmitMode::kStatus);
  EXPECT_EQ(o->submit_status, 88u);
  EXPECT_EQ(o->submit_delay, 250ms);
  EXPECT_EQ(o->send_after_bind,
            (std::vector<std::string>{"enquire_link", "deliver_sm", "unbind",
                                      "long_pdu"}));
  EXPECT_EQ(o->enquire_link_answers, 0);
  EXPECT_EQ(o->drop_after, 3);
  EXPECT_EQ(o->max_rate, 20);
  EXPECT_EQ(o->window, 10);
  EXPECT_TRUE(o->brief);
  EXPECT_FALSE(o->quiet);
  for (const char* bad : {"--port=70000", "--bind=maybe", "--submit-status=x",
                          "--send-after-bind=enquire_link,nothing",
                          "--bind-delay=-1", "--port", "port=1"}) {
    EXPECT_FALSE(ParseFlags({bad}, &help).ok()) << bad;
  }
}

// The receipt flags, and their defaults: no receipts, decimal ids, the
// text alone, on the submitting session, once each.
TEST(SmscSim, ParsesReceiptFlags) {
  bool help = false;
  auto d = ParseFlags({}, &help);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->receipts);
  EXPECT_EQ(d->receipt_states, std::vector<std::string>{"delivered"});
  EXPECT_FALSE(d->receipt_tlvs);
  EXPECT_FALSE(d->hex_message_ids);
  EXPECT_EQ(d->receipt_ids, ReceiptIDs::kSame);
  EXPECT_EQ(d->receipt_route, ReceiptRoute::kSame);
  EXPECT_EQ(d->receipt_copies, 1);
  auto o =
      ParseFlags({"--receipts=1500", "--receipt-states=expired,garbled",
                  "--receipt-tlvs", "--message-ids=hex", "--receipt-ids=padded",
                  "--receipt-route=other", "--receipt-copies=3"},
                 &help);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->receipts, 1500ms);
  EXPECT_EQ(o->receipt_states,
            (std::vector<std::string>{"expired", "garbled"}));
  EXPECT_TRUE(o->receipt_tlvs);
  EXPECT_TRUE(o->hex_message_ids);
  EXPECT_EQ(o->receipt_ids, ReceiptIDs::kPadded);
  EXPECT_EQ(o->receipt_route, ReceiptRoute::kOther);
  EXPECT_EQ(o->receipt_copies, 3);
  for (const char* bad :
       {"--receipts=x", "--receipt-states=delivered,enroute",
        "--receipt-states=", "--message-ids=octal", "--receipt-ids=hex",
        "--receipt-route=any", "--receipt-copies=0"}) {
    EXPECT_FALSE(ParseFlags({bad}, &help).ok()) << bad;
  }
}

TEST(SmscSim, ServesSeveralSessionsAndPrintsEachSMS) {
  auto sim = SimProcess::Start({"--system-id=otp", "--password=pw"});
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->addr().rfind("127.0.0.1:", 0), 0u);
  // Two sessions at once, then a third after both ended.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) {
      auto c = std::make_unique<Client>(sim->addr());
      ASSERT_TRUE(c->ok());
      auto bound = c->Call(smpp::NewBindTransceiver("otp", "pw"));
      ASSERT_TRUE(bound.ok()) << bound.error().text();
      EXPECT_EQ(bound->command_id(), smpp::kBindTransceiverResp);
      EXPECT_EQ(bound->command_status(), 0u);
      clients.push_back(std::move(c));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string to = "+1555000" + std::to_string(round) + std::to_string(i);
      auto r = clients[i]->Call(smpp::NewSubmitSM("12345", to, "123456"));
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->command_id(), smpp::kSubmitSMResp);
      EXPECT_FALSE(r->String(smpp::Field::kMessageID).value_or("").empty());
      auto line = sim->WaitLine("SMS ", 2s);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->text, "SMS to=" + to + " from=12345 text=123456");
    }
    // unbind is answered and the session closed by the SMSC.
    auto u = clients[0]->Call(smpp::PDU::New(smpp::kUnbind));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->command_id(), smpp::kUnbindResp);
  }
  // A wrong password is refused with 0x0E.
  Client wrong(sim->addr());
  auto r = wrong.Call(smpp::NewBindTransceiver("otp", "nope"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->command_status(), 0x0Eu);
}

// A submit_sm as the service sends a message: coding, and the part's
// header (esm_class 0x40) when index is set, or message_payload.
smpp::PDU Message(const std::string& to, uint8_t coding,
                  const std::string& octets, uint8_t ref = 0, uint8_t total = 0,
                  uint8_t index = 0, bool payload = false) {
  smpp::PDU p =
      smpp::NewSubmitSM("12345", to,
                        payload ? std::string()
                        : index ? smpp::PartHeader(ref, total, index) + octets
                                : octets);
  p.Set(smpp::Field::kDataCoding, coding);
  if (index) p.Set(smpp::Field::kEsmClass, smpp::kEsmClassUDHI);
  if (payload) p.AddTLV(smpp::kTagMessagePayload, octets);
  return p;
}

// Each coding decoded as a phone shows it, line breaks as \n; the parts of
// a message reassembled across sessions and in any order, apart from the
// parts of another message with the same reference to another number.
TEST(SmscSim, DecodesCodingsAndReassemblesParts) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  Client a(sim->addr()), b(sim->addr());
  ASSERT_TRUE(a.Call(smpp::NewBindTransceiver("a", "b")).ok());
  ASSERT_TRUE(b.Call(smpp::NewBindTransceiver("a", "b")).ok());
  auto expect = [&](const std::string& want) {
    auto line = sim->WaitLine("SMS to=", 2s);
    ASSERT_TRUE(line) << want;
    EXPECT_EQ(line->text, want);
  };
  const std::string gsm = *smpp::EncodeGSM("123456 costs 5 € [Acme]\n@x.org");
  ASSERT_TRUE(a.Call(Message("1", 0, gsm)).ok());
  expect("SMS to=1 from=12345 text=123456 costs 5 € [Acme]\\n@x.org");
  ASSERT_TRUE(a.Call(Message("2", 3, "caf\xe9 \\")).ok());
  expect("SMS to=2 from=12345 text=café \\\\");
  const std::string ucs2 = *smpp::EncodeUCS2("код 😀");
  ASSERT_TRUE(a.Call(Message("3", 8, ucs2, 0, 0, 0, true)).ok());
  expect("SMS to=3 from=12345 text=код 😀");

  const std::string whole = *smpp::EncodeUCS2("первая часть, вторая 😀 часть");
  const std::string first = whole.substr(0, 20), second = whole.substr(20);
  ASSERT_TRUE(b.Call(Message("4", 8, second, 7, 2, 2)).ok());
  ASSERT_TRUE(a.Call(Message("5", 8, *smpp::EncodeUCS2("x"), 7, 2, 1)).ok());
  auto part = sim->WaitLine("SMS part ", 2s);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->text, "SMS part to=4 from=12345 ref=7 part=2/2");
  ASSERT_TRUE(a.Call(Message("4", 8, first, 7, 2, 1)).ok());
  expect("SMS to=4 from=12345 text=первая часть, вторая 😀 часть");
}

TEST(SmscSim, DropsAfterKSubmitsAndAnswersEnquireLink) {
  auto sim = SimProcess::Start({"--drop-after=2", "--enquire-link-answers=1"});
  ASSERT_TRUE(sim);
  Client c(sim->addr());
  ASSERT_TRUE(c.Call(smpp::NewBindTransceiver("a", "b")).ok());
  auto el = c.Call(smpp::PDU(smpp::kEnquireLink, 0, 77));
  ASSERT_TRUE(el.ok());
  EXPECT_EQ(el->command_id(), smpp::kEnquireLinkResp);
  EXPECT_EQ(el->sequence_number(), 77u);
  ASSERT_TRUE(c.Call(smpp::NewSubmitSM("1", "2", "3")).ok());
  // The second enquire_link goes unanswered; the second submit is answered
  // and then the connection closes.
  ASSERT_TRUE(c.Call(smpp::NewSubmitSM("1", "2", "3")).ok());
  EXPECT_EQ(c.Read().error().text(), "EOF");
}

// What each level of output shows of one session: bind, enquire_link,
// unsolicited deliver_sm, a submit, then the client's close.
TEST(SmscSim, BriefShowsBindsDropsAndMessagesButNotEveryPDU) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> shown, hidden;  // line prefixes
  } cases[] = {
      {{},
       {"bind ", "recv EnquireLink ", "send deliver_sm ", "SMS ", "session "},
       {}},
      {{"--brief"}, {"bind ", "SMS ", "session "}, {"recv ", "send "}},
      // The summary of a session that ends is printed even when quiet.
      {{"--quiet"}, {"session "}, {"bind ", "recv ", "send ", "SMS "}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> flags = k.flags;
    flags.push_back("--send-after-bind=deliver_sm");
    auto sim = SimProcess::Start(flags);
    ASSERT_TRUE(sim);
    {
      Client c(sim->addr());
      ASSERT_TRUE(c.Call(smpp::NewBindTransceiver("a", "b")).ok());
      ASSERT_TRUE(c.Read().ok());  // the deliver_sm
      ASSERT_TRUE(c.Call(smpp::PDU(smpp::kEnquireLink, 0, 7)).ok());
      ASSERT_TRUE(c.Call(smpp::NewSubmitSM("1", "2", "3")).ok());
    }
    // The session's end is noticed by its own thread: wait for its summary
    // before ending the simulator.
    ASSERT_TRUE(sim->WaitLine("session ", 5s));
    sim->Signal(SIGTERM);
    sim->Wait();  // every line is out
    for (const std::string& prefix : k.shown) {
      EXPECT_EQ(sim->Lines(prefix).size(), 1u) << k.flags.size() << prefix;
    }
    for (const std::string& prefix : k.hidden) {
      EXPECT_TRUE(sim->Lines(prefix).empty()) << k.flags.size() << prefix;
    }
  }
}

// Until its bind has been answered (here 300 ms late), or after a refused
// bind, a session is not bound: every other request is refused with
// ESME_RINVBNDSTS (0x04) in its own response, nothing is texted, and the
// refusal is printed.
TEST(SmscSim, RefusesRequestsBeforeTheBindIsAnswered) {
  auto sim = SimProcess::Start({"--bind-delay=300", "--password=pw"});
  ASSERT_TRUE(sim);
  Client c(sim->addr());
  ASSERT_TRUE(c.ok());
  const smpp::PDU bind = smpp::NewBindTransceiver("otp", "pw");
  const smpp::PDU early = smpp::NewSubmitSM("1", "+15550001", "111111");
  const smpp::PDU ping(smpp::kEnquireLink, 0, 91);
  const smpp::PDU unbind(smpp::kUnbind, 0, 92);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send(bind).ok());  // its answer is read last
  struct Want {
    uint32_t id, status, seq;
  };
  std::vector<Want> got;
  // The answers to the three early requests come first, then the bind's;
  // the early unbind is refused too, so the session stays open.
  for (const smpp::PDU* p : {&early, &ping, &unbind}) {
    errors::Result<smpp::PDU> r = c.Call(*p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    got.push_back({r->command_id(), r->command_status(), r->sequence_number()});
  }
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(resp->command_id(), smpp::kBindTransceiverResp);
  EXPECT_EQ(resp->sequence_number(), bind.sequence_number());
  EXPECT_EQ(resp->command_status(), 0u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, smpp::kSubmitSMResp);
  EXPECT_EQ(got[1].id, smpp::kEnquireLinkResp);
  EXPECT_EQ(got[2].id, smpp::kUnbindResp);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].status, 0x04u) << i;
  EXPECT_EQ(got[0].seq, early.sequence_number());
  EXPECT_EQ(got[1].seq, 91u);
  EXPECT_EQ(got[2].seq, 92u);
  // Bound now: a submit is served.
  auto ok = c.Call(smpp::NewSubmitSM("1", "+15550002", "222222"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->command_status(), 0u);
  ASSERT_TRUE(sim->WaitLine("SMS ", 2s));
  EXPECT_EQ(sim->Lines("SMS ").size(), 1u);
  std::vector<std::string> unbound;
  for (const auto& l : sim->Lines("unbound ")) unbound.push_back(l.text);
  EXPECT_EQ(
      unbound,
      (std::vector<std::string>{
          "unbound SubmitSM seq=" + std::to_string(early.sequence_number()),
          "unbound EnquireLink seq=91", "unbound Unbind seq=92"}));

  // A refused bind leaves the session unbound.
  Client wrong(sim->addr());
  auto refused = wrong.Call(smpp::NewBindTransceiver("otp", "nope"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->command_status(), 0x0Eu);
  auto after = wrong.Call(smpp::NewSubmitSM("1", "2", "3"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->command_id(), smpp::kSubmitSMResp);
  EXPECT_EQ(after->command_status(), 0x04u);
}

// Beyond --max-rate submits (a bucket of that many, refilled each second)
// the answer is ESME_RTHROTTLED; beyond --window unanswered ones it is
// ESME_RMSGQFUL; neither is texted, and each session's summary counts them.
TEST(SmscSim, ThrottlesBeyondTheRateAndTheWindow) {
  auto sim = SimProcess::Start(
      {"--max-rate=2", "--window=1", "--submit-delay=200", "--quiet"});
  ASSERT_TRUE(sim);
  Client c(sim->addr());
  ASSERT_TRUE(c.Call(smpp::NewBindTransceiver("a", "b")).ok());
  std::vector<smpp::PDU> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(smpp::NewSubmitSM("1", "2", "3"));
    ASSERT_TRUE(c.Send(sent.back()).ok());
  }
  // The second finds the first unanswered; the third finds no token.
  std::map<uint32_t, uint32_t> status;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->command_id(), smpp::kSubmitSMResp);
    status[r->sequence_number()] = r->command_status();
  }
  EXPECT_EQ(status,
            (std::map<uint32_t, uint32_t>{{sent[0].sequence_number(), 0},
                                          {sent[1].sequence_number(), 0x14},
                                          {sent[2].sequence_number(), 0x58}}));
  sim->Signal(SIGTERM);
  ASSERT_TRUE(sim->WaitFor(5s).has_value());
  std::vector<std::string> summary;
  for (const auto& l : sim->Lines("session ")) summary.push_back(l.text);
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "session 1 ended: EOF submits=3 texted=1 "
                         "throttled=1 queue_full=1 max_unanswered=1"}));
}

// Receipts that fall due together go out gathered, one write per session:
// each still reaches the session of its route, as many times as asked, in
// the order of its submits, and only for the submits that asked.
TEST(SmscSim, ReceiptsDueTogetherReachTheirSessionsInOrder) {
  for (const char* route : {"same", "other"}) {
    SCOPED_TRACE(route);
    auto sim = SimProcess::Start({"--receipts=100", "--receipt-copies=2",
                                  std::string("--receipt-route=") + route});
    ASSERT_TRUE(sim);
    Client a(sim->addr()), b(sim->addr());
    ASSERT_TRUE(a.ok() && b.ok());
    for (Client* c : {&a, &b}) {
      auto bound = c->Call(smpp::NewBindTransceiver("u", "p"));
      ASSERT_TRUE(bound.ok()) << bound.error().text();
    }
    // Session a submits 6 messages in a row, every other one asking.
    std::vector<std::string> asked;
    for (int i = 0; i < 6; ++i) {
      smpp::PDU p = smpp::NewSubmitSM("1", "+1555000" + std::to_string(i), "1");
      p.Set(smpp::Field::kRegisteredDelivery,
            static_cast<uint8_t>(i % 2 == 0 ? 1 : 0));
      ASSERT_TRUE(a.Send(p).ok());
    }
    for (int i = 0; i < 6; ++i) {
      auto r = a.Read();
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(r->command_id(), smpp::kSubmitSMResp);
      if (i % 2 == 0) {
        std::string id = r->String(smpp::Field::kMessageID).value_or("");
        asked.push_back(id);
        asked.push_back(id);  // two copies each
      }
    }
    Client& to = std::string(route) == "same" ? a : b;
    Client& other = std::string(route) == "same" ? b : a;
    std::vector<std::string> got;
    while (got.size() < asked.size()) {
      auto r = to.Read();
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(r->command_id(), smpp::kDeliverSM);
      errors::Result<smpp::Receipt> receipt = smpp::ReadReceipt(*r);
      ASSERT_TRUE(receipt.ok()) << receipt.error().text();
      got.push_back(receipt->message_id);
    }
    EXPECT_EQ(got, asked);
    // Nothing more, on either session.
    EXPECT_FALSE(to.Read(300ms).ok());
    EXPECT_FALSE(other.Read(10ms).ok());
  }
}

TEST(SmscSim, ExitsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto sim = SimProcess::Start({});
    ASSERT_TRUE(sim);
    Client c(sim->addr());  // a session still open
    ASSERT_TRUE(c.Call(smpp::NewBindTransceiver("a", "b")).ok());
    sim->Signal(sig);
    std::optional<int> st = sim->WaitFor(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    EXPECT_EQ(c.Read().error().text(), "EOF");
  }
}

}  // namespace
}  // namespace smscsim
