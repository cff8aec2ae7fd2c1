// SendCode against a scripted SMSC: what each submit_sm of a message
// carries (coding, esm_class, the parts' headers and references, or
// message_payload), the parts' message ids, a refused part stopping the
// rest, and the bare code without templates.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infrastructure/message.h"
#include "internal/infrastructure/smpp.h"
#include "tests/internal/infrastructure/fake_smsc.h"

namespace smpp {
namespace {

using namespace std::chrono_literals;
using simtest::FakeConn;
using simtest::FakeSMSC;

config::Config TestConfig(const std::string& addr) {
  config::Config cfg;
  cfg.Env = "test";
  cfg.SMPP.Addr = addr;
  cfg.SMPP.User = "otp";
  cfg.SMPP.Pass = "pw";
  cfg.SMPP.Src_Phone_Number = "12345";
  return cfg;
}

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

std::shared_ptr<SMPPClient> Connect(const config::Config& cfg,
                                    std::shared_ptr<const Messages> messages) {
  ClientOptions o;
  o.session.answer_timeout = 1s;
  o.messages = std::move(messages);
  errors::Result<std::shared_ptr<SMPPClient>> c =
      NewSMPPClient(cfg, *logger::SetupLogger(cfg.Env), o);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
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
  auto client = Connect(cfg, Compile(kTwoPartUCS2));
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
  auto gsm = Connect(cfg, Compile("{code} [Acme]"));
  ASSERT_TRUE(gsm);
  ASSERT_TRUE(gsm->SendCode(cfg, "1", "123456", "").ok());
  auto payload = Connect(cfg, Compile(kTwoPartUCS2, "payload"));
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
  auto client = Connect(cfg, Compile("{code} " + Repeat("a", 300)));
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
  auto client = Connect(cfg, nullptr);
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

}  // namespace
}  // namespace smpp
