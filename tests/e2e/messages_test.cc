// The sms section end to end: the real binary, a real redis-server and the
// SMSC simulator, which prints each message as the phone shows it. The
// template by prefix, by the request's locale and by default, a UCS-2
// message in two parts, message_payload, the start-up log lines, and a
// template that cannot be sent ending start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char kSection[] =
    "sms:\n"
    "  template: \"{code} is your {brand} code. It expires in {minutes} "
    "minutes.\"\n"
    "  brand: Acme\n"
    "  templates:\n"
    "    fr: \"{code} est votre code {brand}.\"\n"
    "    ru: \"{code} — ваш код {brand}. Он действует {minutes} минут. "
    "Никому его не сообщайте, даже если вам звонят от имени банка.\"\n"
    "  locale_by_prefix: {\"+33\": fr}\n"
    "  domain: example.com\n";

class SmsSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  std::unique_ptr<Service> Make(const Smsc& smsc, const std::string& yaml) {
    ServiceSettings s;
    s.redis_address = redis_.address();
    s.smsc_address = smsc.address();
    s.extra_yaml = yaml;
    return std::make_unique<Service>(s);
  }

  // Sends with body and returns the text the simulator showed for phone
  // (its n-th message).
  std::string Texted(Service& svc, Smsc& smsc, const std::string& phone,
                     const std::string& body, size_t n = 1) {
    Reply r = Post(svc.port(), "/sendOTP", body);
    EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
    EXPECT_EQ(r.body, "");
    return smsc.CodeFor(phone, n).value_or("");
  }

  testsupport::RedisServer redis_;
};

// The code of a text that starts with it.
std::string CodeOf(const std::string& text) { return text.substr(0, 6); }

TEST_F(SmsSectionTest, EachTemplateReachesThePhone) {
  Smsc smsc;
  auto svc = Make(smsc, kSection);
  svc->Start();
  ASSERT_TRUE(svc->WaitServing());

  std::string en = Texted(*svc, smsc, "+15551234567", SendBody("+15551234567"));
  const std::string code = CodeOf(en);
  EXPECT_EQ(en, code + " is your Acme code. It expires in 5 minutes.\\n" +
                    "@example.com #" + code);
  Reply ok =
      Post(svc->port(), "/validateOTP", ValidateBody("+15551234567", code));
  EXPECT_EQ(ok.status, 200) << ok.body;

  std::string fr = Texted(*svc, smsc, "+33612345678", SendBody("+33612345678"));
  EXPECT_EQ(fr,
            CodeOf(fr) + " est votre code Acme.\\n@example.com #" + CodeOf(fr));

  // By the request's locale, in two UCS-2 parts.
  std::string ru =
      Texted(*svc, smsc, "+15551234567",
             R"({"phone_number":"+15551234567","locale":"ru"})", 2);
  EXPECT_EQ(ru, CodeOf(ru) +
                    " — ваш код Acme. Он действует 5 минут. Никому его не "
                    "сообщайте, даже если вам звонят от имени банка.\\n"
                    "@example.com #" +
                    CodeOf(ru));
  EXPECT_TRUE(smsc.process().WaitFor("SMS part to=+15551234567 ", 2s));
  // An unknown locale falls back to the prefix, then the default.
  std::string de =
      Texted(*svc, smsc, "+33612345678",
             R"({"phone_number":"+33612345678","locale":"de"})", 2);
  EXPECT_EQ(de.substr(6, 21), " est votre code Acme.");

  std::string info = svc->Log("Info.log");
  for (const char* line :
       {"SMS template sms.template: gsm (data_coding 0), 1 part",
        "SMS template sms.templates.fr: gsm (data_coding 0), 1 part",
        "SMS template sms.templates.ru: ucs2 (data_coding 8), 2 parts"}) {
    EXPECT_NE(info.find(std::string("msg=\"") + line + "\""), std::string::npos)
        << line << "\n"
        << info;
  }
  EXPECT_EQ(info.find(code), std::string::npos) << "a code was logged";
}

TEST_F(SmsSectionTest, PayloadCarriesTheWholeText) {
  // 6 + 1 + 76 UCS-2 units: two parts' worth, in one submit_sm.
  std::string tail;
  for (int i = 0; i < 76; ++i) tail += "Ж";
  Smsc smsc;
  auto svc = Make(
      smsc, "sms:\n  template: \"{code} " + tail + "\"\n  long: payload\n");
  svc->Start();
  ASSERT_TRUE(svc->WaitServing());
  std::string text = Texted(*svc, smsc, "+1555", SendBody("+1555"));
  EXPECT_EQ(text, CodeOf(text) + " " + tail);
  EXPECT_FALSE(smsc.process().WaitFor("SMS part ", 300ms));
}

TEST_F(SmsSectionTest, ATemplateThatCannotBeSentEndsStartUp) {
  Smsc smsc;
  auto svc = Make(smsc,
                  "sms:\n  template: \"{code}\"\n  templates:\n"
                  "    fr: \"{code} {marque}\"\n");
  svc->Start();
  auto status = svc->process().Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << testsupport::DescribeStatus(*status);
  const std::string want =
      "Invalid SMS settings: sms.templates.fr: unknown placeholder {marque}";
  EXPECT_TRUE(svc->process().WaitFor(want, 5s, /*from_stderr=*/true));
  EXPECT_NE(svc->Log("Error.log").find("msg=\"" + want + "\""),
            std::string::npos)
      << svc->Log("Error.log");
  EXPECT_LT(Dial(svc->port()), 0) << "the listener opened";
}

}  // namespace
}  // namespace e2e
