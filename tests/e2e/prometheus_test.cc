// The admin listener scraped by a real Prometheus server (Debian's
// package) on loopback: the target is up, the request counter that
// Prometheus stored equals what the test sent, and the operations guide's
// example alerting rules load.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/redis_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char kPhone[] = "+15550002222";

// "%XX" for every byte that is not unreserved, for a query string.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The value of the first sample in an instant-query reply,
// {"status":"success","data":{"resultType":"vector","result":[{"metric":
// {...},"value":[<time>,"<value>"]}]}}, or "" when there is none.
std::string FirstValue(const std::string& body) {
  size_t at = body.find("\"value\":[");
  if (at == std::string::npos) return "";
  size_t open = body.find('"', body.find(',', at));
  size_t close = body.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return body.substr(open + 1, close - open - 1);
}

// The operations guide's example alerting rules: the YAML block that starts
// with "groups:".
std::string GuideRules() {
  std::ifstream in(std::string(LARKSPUR_SOURCE_DIR) + "/docs/operations.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t start = text.find("```yaml\ngroups:");
  if (start == std::string::npos) return "";
  start += 8;
  return text.substr(start, text.find("```", start) - start);
}

TEST(PrometheusScrape, UpAndTheRequestCountAsSent) {
  testsupport::RedisServer redis;
  ASSERT_TRUE(redis.Start().ok());
  Smsc smsc;
  ServiceSettings s;
  s.redis_address = redis.address();
  s.smsc_address = smsc.address();
  s.admin_address = "auto";
  Service svc(s);
  svc.Start();
  ASSERT_TRUE(svc.WaitServing()) << Joined(svc.process().StderrLines());

  constexpr int kSends = 4, kChecks = 3;
  for (int i = 0; i < kSends; ++i) {
    ASSERT_EQ(Post(svc.port(), "/sendOTP", SendBody(kPhone)).status, 200);
  }
  auto code = smsc.CodeFor(kPhone, kSends);
  ASSERT_TRUE(code);
  for (int i = 0; i < kChecks; ++i) {
    ASSERT_EQ(
        Post(svc.port(), "/validateOTP", ValidateBody(kPhone, *code)).status,
        200);
  }

  // Prometheus in its own scratch directory, scraping every second.
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  const int port = testsupport::FreePort();
  {
    std::ofstream rules(dir + "/rules.yml");
    rules << GuideRules();
    std::ofstream config(dir + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           << "rule_files: [\"" << dir << "/rules.yml\"]\n"
           << "scrape_configs:\n  - job_name: larkspur\n"
           << "    static_configs:\n      - targets: [\"127.0.0.1:"
           << svc.admin_port() << "\"]\n";
  }
  testsupport::Process prometheus;
  ASSERT_TRUE(
      prometheus
          .Start({"/usr/bin/prometheus",
                  "--config.file=" + dir + "/prometheus.yml",
                  "--storage.tsdb.path=" + dir + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--log.level=warn"},
                 dir)
          .ok());

  auto query = [&](const std::string& q) {
    return Get(port, "/api/v1/query?query=" + Escape(q));
  };
  const std::string requests =
      "larkspur_http_requests_total{job=\"larkspur\",endpoint=\"sendOTP\","
      "code=\"200\"}";
  std::string up, sent;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    up = FirstValue(query("up{job=\"larkspur\"}").body);
    sent = FirstValue(query(requests).body);
    if (up == "1" && !sent.empty()) break;
    ASSERT_FALSE(prometheus.Wait(0ms)) << Joined(prometheus.StderrLines());
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(up, "1") << Joined(prometheus.StderrLines());
  EXPECT_EQ(sent, std::to_string(kSends));
  EXPECT_EQ(FirstValue(query("larkspur_http_requests_total{job=\"larkspur\","
                             "endpoint=\"validateOTP\",code=\"200\"}")
                           .body),
            std::to_string(kChecks));
  EXPECT_EQ(FirstValue(query("larkspur_smpp_bound").body), "1");

  // The guide's rules loaded, and none fires while all is well.
  Reply rules = Get(port, "/api/v1/rules");
  EXPECT_EQ(rules.status, 200);
  for (const char* alert :
       {"LarkspurSMSCNotBound", "LarkspurSMSCBindsFailing",
        "LarkspurRedisErrors", "LarkspurRedisPoolTimeouts"}) {
    EXPECT_NE(rules.body.find(std::string("\"name\":\"") + alert + "\""),
              std::string::npos)
        << alert << "\n"
        << rules.body;
  }
  EXPECT_EQ(rules.body.find("\"health\":\"err\""), std::string::npos)
      << rules.body;
  EXPECT_EQ(FirstValue(query("count(ALERTS)").body), "");
}

}  // namespace
}  // namespace e2e
