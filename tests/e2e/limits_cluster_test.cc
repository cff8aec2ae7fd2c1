// The limits section on a real Redis Cluster (3 primaries): every number's
// code and records land on one node, braces in the number or not, so each
// script is served where it is sent, with no CROSSSLOT refusal.
#include <gtest/gtest.h>

#include <string>

#include "internal/repository/larkspur-repository.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/redis_topology.h"

namespace e2e {
namespace {

std::string ErrorBody(int status, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message +
         "\"}\n";
}

TEST(LimitsClusterTest, EveryNumbersKeysShareANode) {
  testsupport::RedisCluster cluster(3, 0);
  errors::Error e = cluster.Start();
  ASSERT_TRUE(e.ok()) << e.text();
  Smsc smsc;
  ASSERT_GT(smsc.port(), 0);
  ServiceSettings s;
  s.smsc_address = smsc.address();
  s.database_extra = "  cluster: [";
  for (const std::string& a : cluster.Addresses()) s.database_extra += a + ", ";
  s.database_extra.resize(s.database_extra.size() - 2);
  s.database_extra += "]\n";
  s.extra_yaml =
      "limits: {max_attempts: 2, single_use: true, resend_after: 30, "
      "max_sends: 5, send_window: 600}\n";
  Service svc(s);
  svc.Start();
  ASSERT_TRUE(svc.WaitServing());

  const std::string numbers[] = {"+15550100",   "+1{555}0100", "{+15550101}",
                                 "+1}555{0102", "}{",          "{}x}",
                                 "a{b",         "{{}",         "\\u00ff}"};
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    Reply sent = Post(svc.port(), "/sendOTP", SendBody(n));
    ASSERT_EQ(sent.status, 200) << sent.body;
    std::string used = n == "\\u00ff}" ? "\xc3\xbf}" : n;
    std::string code = smsc.CodeFor(used).value_or("");
    ASSERT_EQ(code.size(), 6u);
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Post(svc.port(), "/validateOTP", ValidateBody(n, wrong)).body,
                ErrorBody(400, "OTP does not match"));
    }
    EXPECT_EQ(Post(svc.port(), "/validateOTP", ValidateBody(n, code)).body,
              ErrorBody(429, "Too many attempts"));
    EXPECT_EQ(Post(svc.port(), "/sendOTP", SendBody(n)).status, 429);
    // The sends record is on the node of the number's slot; the code and
    // its attempts record are gone from it.
    int node = cluster.PrimaryOf(cluster.KeySlot(used));
    ASSERT_GE(node, 0);
    auto at = static_cast<size_t>(node);
    EXPECT_EQ(cluster.KeySlot(repository::SendsKey(used)),
              cluster.KeySlot(used));
    EXPECT_EQ(cluster.Cli(at, {"exists", repository::SendsKey(used)}), "1");
    EXPECT_EQ(cluster.Cli(at, {"exists", used, repository::AttemptsKey(used)}),
              "0");
  }
  std::string errors = svc.Log("Error.log");
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace e2e
