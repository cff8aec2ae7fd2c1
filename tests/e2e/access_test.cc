// API keys, one form per number, destination prefixes and the ceiling, end
// to end: the real binary, twice, sharing one real redis-server for the
// counters, and the SMSC simulator. A table per check, and an attack run
// of one key against a denied range and many spellings of one number.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "tests/e2e/drill_clients.h"
#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

// printf %s alpha-key-1 | sha256sum, and beta~key/2== (written in upper
// case in the configuration).
const char kWebKey[] = "alpha-key-1";
const char kAppKey[] = "beta~key/2==";
const char kKeys[] =
    "api:\n"
    "  keys:\n"
    "    - name: web\n"
    "      sha256: "
    "43b55e4e8bedb56b2b27b73ae0cdbc9ff724dd55b1af0bd7e67d7e5c919c3d29\n"
    "      max_sends: 3\n"
    "      send_window: 600\n"
    "    - name: app\n"
    "      sha256: "
    "27847784EB5651B95810C46FCDA36D8293D7A580C115C324EFE98E29DC56C1F7\n";
const char kRules[] =
    "limits:\n"
    "  max_attempts: 2\n"
    "  resend_after: 30\n"
    "  phone_format: e164\n"
    "  allowed_prefixes: [\"+1\", \"+44\"]\n"
    "  denied_prefixes: [\"+1900\", \"+44870\"]\n"
    "  max_sends_total: 5\n"
    "  total_window: 3600\n";

std::string ErrorBody(int status, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message +
         "\"}\n";
}

std::string Bearer(const std::string& key) {
  return "Authorization: Bearer " + key + "\r\n";
}

// POSTs body with the header lines `headers` and Connection: close.
Reply Call(int port, const std::string& path, const std::string& body,
           const std::string& headers) {
  std::string req = PostRequest(path, body, /*close=*/true);
  req.insert(req.find("\r\n") + 2, headers);
  return RoundTrip(port, req);
}

// The value of one series in a Prometheus exposition; 0 when absent (a
// labelled child appears once counted).
double Metric(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

// The Retry-After of a reply head; -1 when it has none.
int RetryAfter(const std::string& head) {
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("\r\nRetry-After: ([0-9]+)"))) {
    return -1;
  }
  return std::stoi(m[1]);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos;
       at += needle.size()) {
    ++n;
  }
  return n;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start().ok()); }

  // Two instances over the same Redis and SMSC, each with an admin
  // listener.
  void Up(const std::string& yaml) {
    for (auto* svc : {&a_, &b_}) {
      ServiceSettings s;
      s.redis_address = redis_.address();
      s.smsc_address = smsc_.address();
      s.admin_address = "auto";
      s.extra_yaml = yaml;
      *svc = std::make_unique<Service>(s);
      (*svc)->Start();
      ASSERT_TRUE((*svc)->WaitServing());
    }
  }

  // The destinations of every message the simulator received, once it has
  // received at least `at_least` of them (waiting up to 5 s).
  std::vector<std::string> Texted(size_t at_least) {
    const std::string needle = "SMS to=";
    size_t seen = 0;
    smsc_.process().WaitLineIndex(
        [&](size_t i, const testsupport::Line& l) {
          if (i == 0) seen = 0;
          return l.text.rfind(needle, 0) == 0 && ++seen >= at_least;
        },
        at_least == 0 ? 200ms : 5000ms);
    std::vector<std::string> to;
    for (const std::string& line : smsc_.process().StdoutLines()) {
      if (line.rfind(needle, 0) != 0) continue;
      to.push_back(line.substr(needle.size(),
                               line.find(' ', needle.size()) - needle.size()));
    }
    return to;
  }

  std::string Metrics(Service& svc) {
    return Get(svc.admin_port(), "/metrics").body;
  }
  // Both instances' info logs, without their start-up lines.
  std::string InfoLogs() {
    std::string all = a_->Log("Info.log") + b_->Log("Info.log"), kept;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (line.find("Server is up and running") != std::string::npos ||
          line.find("Connected to SMPP server.") != std::string::npos) {
        continue;
      }
      kept += line + "\n";
    }
    return kept;
  }
  std::string ErrorLogs() {
    return a_->Log("Error.log") + b_->Log("Error.log");
  }

  RedisServer redis_;
  Smsc smsc_;
  std::unique_ptr<Service> a_, b_;
};

TEST_F(AccessTest, KeysAreCheckedBeforeTheBody) {
  Up(std::string(kKeys) + kRules);
  const std::string unauthorized = ErrorBody(401, "Unauthorized");
  struct Case {
    const char* name;
    std::string headers;
    const char* path;
    std::string body;
    int want;
  };
  const std::string send = SendBody("+15551234567");
  const Case cases[] = {
      {"absent", "", "/sendOTP", send, 401},
      {"absent, check", "", "/validateOTP",
       ValidateBody("+15551234567", "000000"), 401},
      // The body is not read: a body that does not decode is never seen.
      {"absent, bad body", "", "/sendOTP", "{not json", 401},
      {"another scheme", "Authorization: Basic YWxwaGEta2V5LTE=\r\n",
       "/sendOTP", send, 401},
      {"no token", "Authorization: Bearer\r\n", "/sendOTP", send, 401},
      {"two tokens", Bearer("alpha-key-1 alpha-key-1"), "/sendOTP", send, 401},
      {"two fields", Bearer(kWebKey) + Bearer(kWebKey), "/sendOTP", send, 401},
      {"wrong key", Bearer("alpha-key-2"), "/sendOTP", send, 401},
      {"wrong key, check", Bearer("alpha-key-2"), "/validateOTP",
       ValidateBody("+15551234567", "000000"), 401},
      {"the digest as key",
       Bearer(
           "43b55e4e8bedb56b2b27b73ae0cdbc9ff724dd55b1af0bd7e67d7e5c919c3d29"),
       "/sendOTP", send, 401},
      {"right key", Bearer(kWebKey), "/sendOTP", send, 200},
      {"right key, other case of scheme",
       "Authorization: bearer " + std::string(kAppKey) + "\r\n", "/validateOTP",
       ValidateBody("+15551234567", "x"), 400},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Reply r = Call((i % 2 ? b_ : a_)->port(), c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.want) << c.name << "\n" << r.head;
    if (c.want == 401) {
      EXPECT_EQ(r.body, unauthorized) << c.name;
      EXPECT_NE(r.head.find("\r\nWww-Authenticate: Bearer\r\n"),
                std::string::npos)
          << c.name << "\n"
          << r.head;
    }
  }
  // On a kept-alive connection the unread body of a 401 is passed over,
  // and the next request is served.
  HttpClient client(a_->port());
  EXPECT_EQ(client.Send("+15551234567").status, 401);
  EXPECT_EQ(client.Validate("+15551234567", "000000").status, 401);
  client.SetHeaders(Bearer(kAppKey));
  Exchange mismatch = client.Validate("+15551234567", "x");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, ErrorBody(400, "OTP does not match"));

  // Only the right key's send was stored and texted.
  EXPECT_EQ(Texted(1), std::vector<std::string>{"+15551234567"});
  EXPECT_EQ(redis_.Cli({"exists", "+15551234567"}), "1");

  // Counted, not logged.
  std::string info = InfoLogs();
  EXPECT_EQ(info.find("nauthorized"), std::string::npos) << info;
  EXPECT_EQ(ErrorLogs(), "");
  double missing = 0, malformed = 0, unknown = 0, web200 = 0, denied = 0;
  for (Service* svc : {a_.get(), b_.get()}) {
    std::string m = Metrics(*svc);
    missing += Metric(m, "larkspur_api_unauthorized_total{reason=\"missing\"}");
    malformed +=
        Metric(m, "larkspur_api_unauthorized_total{reason=\"malformed\"}");
    unknown += Metric(m, "larkspur_api_unauthorized_total{reason=\"unknown\"}");
    web200 += Metric(m,
                     "larkspur_http_requests_total{endpoint=\"sendOTP\",key="
                     "\"web\",code=\"200\"}");
    denied += Metric(m,
                     "larkspur_http_requests_total{endpoint=\"sendOTP\",key="
                     "\"\",code=\"401\"}");
  }
  EXPECT_EQ(missing, 5);
  EXPECT_EQ(malformed, 4);
  EXPECT_EQ(unknown, 3);
  EXPECT_EQ(web200, 1);
  EXPECT_EQ(denied, 9);
  std::string m = Metrics(*b_);
  EXPECT_NE(m.find("\nlarkspur_http_requests_total{endpoint=\"validateOTP\","
                   "key=\"app\",code=\"400\"} 1\n"),
            std::string::npos)
      << m;
}

TEST_F(AccessTest, SpellingsOfANumberAreOneNumber) {
  Up(std::string(kKeys) + kRules);
  const std::string key = Bearer(kAppKey);
  const std::string invalid = ErrorBody(400, "invalid phone number");
  struct Case {
    const char* phone;
    int want;
  };
  const Case sends[] = {
      {"+1 555 123 4567", 200},
      {"+1-555-123-4567", 429},  // the same number: its resend wait
      {"+1 (555) 123.4567", 429},
      {"+15551234567", 429},
      {"15551234567", 400},
      {"+1 234 567", 400},  // 7 digits
      {"+0 555 123 4567", 400},
      {"+1 555 123 456a", 400},
      {"+1/555/123/4567", 400},
      {"++1 555 123 4567", 400},
  };
  for (size_t i = 0; i < std::size(sends); ++i) {
    const Case& c = sends[i];
    Reply r =
        Call((i % 2 ? b_ : a_)->port(), "/sendOTP", SendBody(c.phone), key);
    int want = c.want;
    EXPECT_EQ(r.status, want) << c.phone << "\n" << r.body;
    if (want == 400) {
      EXPECT_EQ(r.body, invalid) << c.phone;
    }
    if (want == 429) {
      EXPECT_GE(RetryAfter(r.head), 28) << c.phone;
      EXPECT_LE(RetryAfter(r.head), 30) << c.phone;
    }
  }
  EXPECT_EQ(Texted(1), std::vector<std::string>{"+15551234567"});

  // Checks refused for their key or their form consume no guess: with two
  // wrong checks allowed, after six refusals and one wrong code the right
  // code, spelled another way, still validates.
  auto code = smsc_.CodeFor("+15551234567");
  ASSERT_TRUE(code.has_value());
  const std::string wrong = *code == "000000" ? "000001" : "000000";
  struct Check {
    std::string headers, phone, code;
    int want;
    std::string body;
  };
  const Check checks[] = {
      {"", "+15551234567", *code, 401, ErrorBody(401, "Unauthorized")},
      {Bearer("nope"), "+15551234567", wrong, 401,
       ErrorBody(401, "Unauthorized")},
      {"Authorization: Token x\r\n", "+15551234567", wrong, 401,
       ErrorBody(401, "Unauthorized")},
      {key, "15551234567", *code, 400, invalid},
      {key, "+1 555 123 4567 ext", wrong, 400, invalid},
      {key, "", wrong, 400, invalid},
      {key, "+1.555.123.4567", wrong, 400,
       ErrorBody(400, "OTP does not match")},
      {key, "(+1) 555-123-4567", *code, 200,
       "\"OTP validated successfully\"\n"},
  };
  for (size_t i = 0; i < std::size(checks); ++i) {
    const Check& c = checks[i];
    Reply r = Call((i % 2 ? a_ : b_)->port(), "/validateOTP",
                   ValidateBody(c.phone, c.code), c.headers);
    EXPECT_EQ(r.status, c.want) << i << " " << c.phone;
    EXPECT_EQ(r.body, c.body) << i << " " << c.phone;
  }
  // Stored under the one form only.
  EXPECT_EQ(redis_.Cli({"exists", "+1 555 123 4567"}), "0");
  double invalid_sends = 0, invalid_checks = 0;
  for (Service* svc : {a_.get(), b_.get()}) {
    std::string m = Metrics(*svc);
    invalid_sends +=
        Metric(m, "larkspur_otp_sends_total{result=\"invalid_number\"}");
    invalid_checks +=
        Metric(m, "larkspur_otp_checks_total{result=\"invalid_number\"}");
  }
  EXPECT_EQ(invalid_sends, 6);
  EXPECT_EQ(invalid_checks, 3);
  EXPECT_EQ(ErrorLogs(), "");
}

TEST_F(AccessTest, DestinationsByPrefix) {
  Up(std::string(kKeys) + kRules);
  const std::string key = Bearer(kAppKey);
  struct Case {
    const char* phone;
    int want;
  };
  const Case cases[] = {
      {"+15550000001", 200},       // allowed
      {"+442079460958", 200},      // allowed
      {"+19005550000", 403},       // denied inside allowed
      {"+1 900 555 0001", 403},    // the same range, spelled otherwise
      {"+4487012345678", 403},     // denied inside allowed
      {"+4915112345678", 403},     // outside every allowed prefix
      {"+33 1 23 45 67 89", 403},  // outside
  };
  for (const Case& c : cases) {
    Reply r = Call(a_->port(), "/sendOTP", SendBody(c.phone), key);
    EXPECT_EQ(r.status, c.want) << c.phone;
    if (c.want == 403) {
      EXPECT_EQ(r.body, ErrorBody(403, "Destination not allowed")) << c.phone;
      EXPECT_EQ(RetryAfter(r.head), -1);
    }
  }
  EXPECT_EQ(Texted(2),
            (std::vector<std::string>{"+15550000001", "+442079460958"}));
  // Nothing stored for a refused destination, nor counted against the
  // allowances: only the two codes, their sends records and the total's
  // record.
  EXPECT_EQ(redis_.Cli({"dbsize"}), "5");
  EXPECT_EQ(redis_.Cli({"hget",
                        "\xff"
                        "total{quota}",
                        "n"}),
            "2");
  std::string m = Metrics(*a_);
  EXPECT_EQ(
      Metric(m, "larkspur_otp_destinations_refused_total{rule=\"+1900\"}"), 2);
  EXPECT_EQ(
      Metric(m, "larkspur_otp_destinations_refused_total{rule=\"+44870\"}"), 1);
  EXPECT_EQ(Metric(m,
                   "larkspur_otp_destinations_refused_total{rule=\"not_"
                   "allowed\"}"),
            2);
  EXPECT_EQ(InfoLogs(), "");  // counted, not logged
}

TEST_F(AccessTest, CeilingAndKeyQuotaAcrossInstances) {
  Up(std::string(kKeys) + kRules);
  struct Step {
    Service* svc;
    const char* key;
    const char* phone;
    int want;
    int max_retry;  // for a 429: the window it waits out
  };
  const Step steps[] = {
      {a_.get(), kWebKey, "+15550000001", 200, 0},
      {b_.get(), kWebKey, "+15550000002", 200, 0},
      // The per-number wait refuses, and gives back what it took.
      {a_.get(), kWebKey, "+1 555 000 0001", 429, 30},
      {b_.get(), kWebKey, "+15550000003", 200, 0},
      {a_.get(), kWebKey, "+15550000004", 429, 600},  // web's 3 are used
      {b_.get(), kAppKey, "+15550000005", 200, 0},
      {a_.get(), kAppKey, "+15550000006", 200, 0},  // the 5th code in all
      {b_.get(), kAppKey, "+15550000007", 429, 3600},
      {a_.get(), kWebKey, "+15550000008", 429, 3600},  // the ceiling first
      {b_.get(), kAppKey, "+15550000009", 429, 3600},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    Reply r = Call(s.svc->port(), "/sendOTP", SendBody(s.phone), Bearer(s.key));
    EXPECT_EQ(r.status, s.want) << "step " << i << "\n" << r.body;
    if (s.want == 429) {
      EXPECT_EQ(r.body, ErrorBody(429, "Too many requests")) << "step " << i;
      EXPECT_GE(RetryAfter(r.head), s.max_retry - 10) << "step " << i;
      EXPECT_LE(RetryAfter(r.head), s.max_retry) << "step " << i;
    }
  }
  EXPECT_EQ(Texted(5).size(), 5u);
  EXPECT_EQ(redis_.Cli({"hget",
                        "\xff"
                        "total{quota}",
                        "n"}),
            "5");
  EXPECT_EQ(redis_.Cli({"hget",
                        "\xff"
                        "key{quota}web",
                        "n"}),
            "3");
  // One line per used-up allowance and window, whichever instance met it.
  std::string info = InfoLogs();
  EXPECT_EQ(Count(info,
                  "msg=\"Send ceiling reached: 5 codes per 3600 s; no "
                  "code sent for "),
            1u)
      << info;
  EXPECT_EQ(Count(info,
                  "msg=\"Key web reached its quota: 3 codes per 600 s; "
                  "no code sent with it for "),
            1u)
      << info;
  EXPECT_EQ(Count(info,
                  "msg=\"Too many requests for +15550000001: no code "
                  "sent, retry after "),
            1u)
      << info;
  EXPECT_EQ(Count(info, "\n"), 3u) << info;
  EXPECT_EQ(ErrorLogs(), "");
}

// One key pumping a denied range and flooding one phone under many
// spellings, then spreading over fresh numbers of an allowed range: what
// is texted is exactly what the rules allow, and no more.
TEST_F(AccessTest, AttackTextsNothingBeyondTheRules) {
  Up(std::string(kKeys) +
     "limits:\n"
     "  phone_format: e164\n"
     "  allowed_prefixes: [\"+1\"]\n"
     "  denied_prefixes: [\"+1900\"]\n"
     "  max_sends: 2\n"
     "  send_window: 600\n"
     "  max_sends_total: 60\n"
     "  total_window: 3600\n");
  constexpr int kPerPart = 10000, kFresh = 200, kThreads = 4;
  // Every request of the run, in order: the denied range, the spellings,
  // the fresh numbers.
  std::vector<std::string> phones;
  for (int i = 0; i < kPerPart; ++i) {
    phones.push_back("+1900" + std::to_string(5550000 + i));  // 7 digits
  }
  const std::string digits = "15551234567";
  const char seps[] = {' ', '-', '.', '(', ')'};
  uint32_t seed = 12345;
  for (int i = 0; i < kPerPart; ++i) {
    std::string p = "+";
    for (char d : digits) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) p += seps[(seed >> 20) % 5];
      p += d;
    }
    phones.push_back(p);
  }
  for (int i = 0; i < kFresh; ++i) {
    phones.push_back("+1555" + std::to_string(2000000 + i));
  }
  std::map<int, int> by_status[3];  // per part
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client((t % 2 ? b_ : a_)->port());
      client.SetHeaders(Bearer(kAppKey));
      std::map<int, int> mine[3];
      for (size_t i = static_cast<size_t>(t); i < phones.size();
           i += kThreads) {
        Exchange x = client.Send(phones[i]);
        ++mine[i < kPerPart ? 0 : i < 2 * kPerPart ? 1 : 2][x.status];
      }
      std::lock_guard lock(mu);
      for (int p = 0; p < 3; ++p) {
        for (auto [status, n] : mine[p]) by_status[p][status] += n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(by_status[0], (std::map<int, int>{{403, kPerPart}}));
  EXPECT_EQ(by_status[1], (std::map<int, int>{{200, 2}, {429, kPerPart - 2}}));
  // The ceiling holds what is left of 60 after the two.
  EXPECT_EQ(by_status[2], (std::map<int, int>{{200, 58}, {429, kFresh - 58}}));

  std::vector<std::string> to = Texted(60);
  EXPECT_EQ(to.size(), 60u);
  std::map<std::string, int> per_number;
  for (const std::string& n : to) ++per_number[n];
  EXPECT_EQ(per_number["+15551234567"], 2);
  EXPECT_EQ(per_number.size(), 59u);
  for (const auto& [n, count] : per_number) {
    EXPECT_FALSE(n.starts_with("+1900")) << n;
    EXPECT_TRUE(n == "+15551234567" || count == 1) << n;
  }
  double refused = 0;
  for (Service* svc : {a_.get(), b_.get()}) {
    refused +=
        Metric(Metrics(*svc),
               "larkspur_otp_destinations_refused_total{rule=\"+1900\"}");
  }
  EXPECT_EQ(refused, kPerPart);
  EXPECT_EQ(Count(InfoLogs(), "Send ceiling reached"), 1u);
  EXPECT_EQ(ErrorLogs(), "");
}

}  // namespace
}  // namespace e2e
