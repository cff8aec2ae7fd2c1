// The Redis OTP repository against a real redis-server, and against a
// recording peer for the exact bytes of its commands.
#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/repository/larkspur-repository.h"
#include "pkg/log/log.h"
#include "pkg/redis/resp.h"
#include "pkg/redis/slot.h"
#include "tests/support/redis_server.h"

namespace repository {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::RespRecorder;

// Keeps every line written to it.
class CaptureSink : public logging::Sink {
 public:
  // Borrows both pointers, so the vector and the mutex must outlive every logger that holds this
  // sink. In the fixture they are members, while the repositories are locals of the test bodies.
  explicit CaptureSink(std::vector<std::string>* lines, std::mutex* mu)
      : lines_(lines), mu_(mu) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(*mu_);
    // Builds a string of its own from the view, so the kept line does not depend on the writer's
    // buffer.
    lines_->emplace_back(line);
  }

 private:
  std::vector<std::string>* lines_;
  std::mutex* mu_;
};

class RepositoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<OTPRepository> Repo(const std::string& address,
                                      int64_t wait_replicas = 0) {
    redis::Options o;
    o.addr = address;
    o.pool_size = 4;
    o.wait_replicas = wait_replicas;
    client_ = redis::NewClient(o);
    logger::Loggers loggers{
        logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                   logging::Level::kInfo),
        logging::NewKeyValueLogger(std::make_unique<CaptureSink>(&lines_, &mu_),
                                   logging::Level::kError)};
    return NewOTPRepository(client_, loggers);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Ttl(RedisServer& server, const std::string& key) {
    std::string out = server.Cli({"ttl", key});
    int n = -100;
    std::from_chars(out.data(), out.data() + out.size(), n);
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::shared_ptr<redis::Client> client_;
};

TEST_F(RepositoryTest, SendsOneCommandPerOperation) {
  RespRecorder peer;
  auto repo = Repo(peer.address());
  // Replies are given in the order of the commands: +OK answers the set, the six-byte string the
  // get.
  peer.Script({"+OK\r\n", "$6\r\n012345\r\n"});
  EXPECT_TRUE(repo->SaveOTP("+1 555 0100", "012345").ok());
  auto code = repo->GetOTP("+1 555 0100");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "012345");
  // The length 11 counts the plus sign and both blanks of the number, which goes out unchanged.
  // The lifetime travels inside the set itself, so a code cannot be left stored without one.
  const std::string want =
      "*5\r\n$3\r\nset\r\n$11\r\n+1 555 0100\r\n$6\r\n012345\r\n"
      "$2\r\nex\r\n$3\r\n300\r\n"
      "*2\r\n$3\r\nget\r\n$11\r\n+1 555 0100\r\n";
  // Compares from the very first byte, so any command sent ahead of the set, for instance while
  // connecting, would show here.
  EXPECT_EQ(peer.Received(0, want.size()), want);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RepositoryTest, GetOTPTimestampSendsNothing) {
  RespRecorder peer;
  auto repo = Repo(peer.address());
  auto ts = repo->GetOTPTimestamp("+15550100");
  ASSERT_FALSE(ts.ok());
  EXPECT_EQ(ts.error().text(), "no time of issue is stored");
  // The error is produced without a connection: the pool has opened none and the peer has seen
  // none.
  EXPECT_EQ(client_->Stats().open, 0);
  EXPECT_EQ(peer.Connections(), 0u);
}

TEST_F(RepositoryTest, StoresUnderTheExactNumberFor300Seconds) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  ASSERT_TRUE(repo->SaveOTP("+1 555 0100", "000123").ok());
  EXPECT_EQ(server.Cli({"get", "+1 555 0100"}), "000123");
  // The digits alone must not be a key, which shows that the number is not normalised on the way.
  EXPECT_EQ(server.Cli({"exists", "15550100"}), "0");
  int ttl = Ttl(server, "+1 555 0100");
  // The lower bound leaves a slow run ten seconds between the save and this look.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // A check changes neither the value nor the lifetime.
  ASSERT_EQ(server.Cli({"expire", "+1 555 0100", "100"}), "1");
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "000123");
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "000123");
  // The lifetime was cut to 100 first, so a check that renewed it to 300 would be noticed.
  EXPECT_LE(Ttl(server, "+1 555 0100"), 100);

  // A second send replaces the code and restarts the lifetime.
  ASSERT_TRUE(repo->SaveOTP("+1 555 0100", "999999").ok());
  EXPECT_EQ(*repo->GetOTP("+1 555 0100"), "999999");
  // Back above 290 after having been at most 100: the save set the lifetime afresh instead of
  // keeping the rest of the old one.
  EXPECT_GT(Ttl(server, "+1 555 0100"), 290);

  EXPECT_EQ(repo->GetOTP("15550100").error().text(), "redis: nil");
  // An empty number is looked up like any other and is simply not found.
  EXPECT_EQ(repo->GetOTP("").error().text(), "redis: nil");
  ASSERT_EQ(server.Cli({"pexpire", "+1 555 0100", "1"}), "1");
  // The key has 1 ms to live; the loop allows up to a second for it to vanish before the final
  // check.
  for (int i = 0; i < 100 && repo->GetOTP("+1 555 0100").ok(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(repo->GetOTP("+1 555 0100").error().text(), "redis: nil");
  EXPECT_TRUE(Lines().empty());  // GetOTP logs nothing, even on failure
}

TEST_F(RepositoryTest, SaveFailuresAreLoggedAndReturned) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  // With a limit of one byte the server refuses commands that may use more memory, while config
  // still works, so the limit can be lifted again with 0.
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "1"}), "OK");
  errors::Error err = repo->SaveOTP("+15550100", "123456");
  const std::string oom =
      "OOM command not allowed when used memory > 'maxmemory'.";
  EXPECT_EQ(err.text(), oom);
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "0"}), "OK");

  ASSERT_TRUE(client_->Close().ok());
  EXPECT_EQ(repo->SaveOTP("+15550100", "123456").text(),
            "redis: client is closed");
  EXPECT_EQ(repo->GetOTP("+15550100").error().text(),
            "redis: client is closed");

  std::vector<std::string> lines = Lines();
  // Three calls failed but only the two saves left a line; the failed GetOTP reports through its
  // result alone.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      " level=ERROR msg=\"Error setting up values into redis: " + oom + "\"\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      " level=ERROR msg=\"Error setting up values into redis: redis: client "
      "is closed\"\n"))
      << lines[1];
}

// --- The guarded operations: one script each, against the server ---

using interfaces::CheckOutcome;
using interfaces::CheckPolicy;
using interfaces::SendPolicy;

TEST_F(RepositoryTest, GuardedOperationsAreOneScriptEach) {
  RespRecorder peer;
  auto repo = Repo(peer.address());
  // The first reply refuses the digest of the check and forces the fallback to eval. The 1 then
  // answers that eval and means a mismatch, and the 0 answers the send and means no wait.
  peer.Script({"-NOSCRIPT No matching script. Please use EVAL.\r\n", ":1\r\n",
               ":0\r\n"});
  auto outcome = repo->CheckOTP("+1 555", "123456", {5, true});
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(*outcome, CheckOutcome::kMismatch);
  auto wait = repo->SaveOTPThrottled("+1 555", "654321", {30, 5, 600});
  ASSERT_TRUE(wait.ok()) << wait.error().text();
  EXPECT_EQ(*wait, 0);

  // evalsha <digest> 2 <number> <attempts key> <code> 5 1 300000; after
  // NOSCRIPT the same with eval and the body; then the send by digest.
  std::string got = peer.Received(0, 1000);
  // Nine parts: evalsha, the digest, the key count, two keys and four arguments.
  const std::string head = "*9\r\n$7\r\nevalsha\r\n$40\r\n";
  ASSERT_TRUE(got.starts_with(head)) << got;
  // The digest is taken from the traffic rather than written down, so the test survives a change
  // to the script's text.
  const std::string sha = got.substr(head.size(), 40);
  const std::string attempts = AttemptsKey("+1 555");
  // The policy {5, true} appears as "5" and "1". The lifetime is passed in milliseconds here,
  // 300000, but in seconds, 300, in the send below.
  const std::string check = redis::EncodeCommand(std::vector<std::string_view>{
      "evalsha", sha, "2", "+1 555", attempts, "123456", "5", "1", "300000"});
  EXPECT_EQ(got.substr(0, check.size()), check);
  size_t eval = got.find("*9\r\n$4\r\neval\r\n$", check.size());
  // The eval must begin exactly where the refused evalsha ends, with no other command in between.
  ASSERT_EQ(eval, check.size()) << got;
  EXPECT_NE(got.find("redis.call('GET', KEYS[1])", eval), std::string::npos);
  size_t at = got.find("*11\r\n$7\r\nevalsha\r\n$40\r\n");
  ASSERT_NE(at, std::string::npos) << got;
  // The digest starts 23 bytes into the match: 5 for "*11", 4 for "$7", 9 for "evalsha" and 5 for
  // "$40", each with its line end. The eleven parts are evalsha, the digest, the key count, three
  // keys and five arguments.
  const std::string send_sha = got.substr(at + 23, 40);
  EXPECT_NE(send_sha, sha);  // the other script
  const std::string send = redis::EncodeCommand(std::vector<std::string_view>{
      "evalsha", send_sha, "3", "+1 555", attempts, SendsKey("+1 555"),
      "654321", "300", "30", "5", "600"});
  // Asks again with the exact length, because the earlier read was limited to 1000 bytes and may
  // stop inside this command.
  EXPECT_EQ(peer.Received(0, at + send.size()).substr(at), send);
  EXPECT_TRUE(Lines().empty());
}

struct WaitCase {
  std::string name;
  bool send;                         // SaveOTPThrottled, else CheckOTP
  CheckPolicy check;                 // for CheckOTP
  std::vector<std::string> replies;  // the peer's, "wait"'s included
  std::string want;  // the value (seconds, or the outcome), or the error
  size_t writes;     // each an evalsha or eval followed by "wait"
};

// With wait_replicas, each script call is followed by "wait" in the same
// write; the wait counts only when the script stored or deleted a code.
TEST_F(RepositoryTest, GuardedWritesWaitForTheReplicas) {
  const std::string few =
      "redis: wait_replicas: 0 of 1 replicas acknowledged the write within "
      "1000 ms";
  const std::string noscript =
      "-NOSCRIPT No matching script. Please use EVAL.\r\n";
  const WaitCase cases[] = {
      {"stored, acknowledged", true, {}, {":0\r\n", ":1\r\n"}, "0", 1},
      {"stored, too few replicas", true, {}, {":0\r\n", ":0\r\n"}, few, 1},
      {"stored, the wait broken", true, {}, {":0\r\n", "<close>"}, "EOF", 1},
      {"stored, the wait refused",
       true,
       {},
       {":0\r\n", "-ERR WAIT cannot be used\r\n"},
       "ERR WAIT cannot be used",
       1},
      {"refused: nothing stored", true, {}, {":30\r\n", ":0\r\n"}, "30", 1},
      {"the script's error", true, {}, {"-ERR x\r\n", ":1\r\n"}, "ERR x", 1},
      {"unknown script: eval waits too",
       true,
       {},
       {noscript, ":1\r\n", ":0\r\n", ":0\r\n"},
       few,
       2},
      {"single-use match deletes",
       false,
       {0, true},
       {":0\r\n", ":0\r\n"},
       few,
       1},
      {"reusable match", false, {5, false}, {":0\r\n", ":0\r\n"}, "0", 1},
      {"exhausted deletes", false, {5, false}, {":3\r\n", ":0\r\n"}, few, 1},
      {"exhausted, acknowledged",
       false,
       {5, true},
       {":3\r\n", ":1\r\n"},
       "3",
       1},
      {"mismatch", false, {5, true}, {":1\r\n", ":0\r\n"}, "1", 1},
      {"not found", false, {5, true}, {":2\r\n", ":0\r\n"}, "2", 1},
  };
  const std::string wait =
      redis::EncodeCommand(std::vector<std::string_view>{"wait", "1", "1000"});
  for (const WaitCase& c : cases) {
    RespRecorder peer;
    auto repo = Repo(peer.address(), 1);
    peer.Script(c.replies);
    std::string got;
    bool ok = false;
    if (c.send) {
      auto r = repo->SaveOTPThrottled("+1 555", "654321", {30, 0, 0});
      ok = r.ok();
      got = ok ? std::to_string(*r) : r.error().text();
    } else {
      auto r = repo->CheckOTP("+1 555", "123456", c.check);
      ok = r.ok();
      got = ok ? std::to_string(static_cast<int>(*r)) : r.error().text();
    }
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<std::string> chunks = peer.Chunks(0, c.writes * 100);
    ASSERT_EQ(chunks.size(), c.writes) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::string head =
          i == 0 ? "$7\r\nevalsha\r\n$40\r\n" : "$4\r\neval\r\n$";
      EXPECT_TRUE(chunks[i].substr(chunks[i].find('\n') + 1).starts_with(head))
          << c.name << ": " << chunks[i];
      EXPECT_TRUE(chunks[i].ends_with(wait)) << c.name << ": " << chunks[i];
      EXPECT_EQ(chunks[i].find(wait), chunks[i].size() - wait.size())
          << c.name;  // one wait, last
    }
    // A failed send logs as SaveOTP does; a check logs nothing.
    EXPECT_EQ(Lines().size(), c.send && !ok ? 1u : 0u) << c.name;
    std::lock_guard lock(mu_);
    lines_.clear();
  }
}

struct CheckStep {
  std::string op;  // "save" code, or "check" code
  std::string code;
  // Read for "check" steps only; a "save" step leaves it at its default and must just succeed.
  CheckOutcome want = CheckOutcome::kMatch;
};

// A script of steps for one number. The policy holds the number of wrong codes allowed, where 0
// means no limit, and whether a match uses the code up.
struct CheckCase {
  std::string name;
  CheckPolicy policy;
  std::vector<CheckStep> steps;
  bool code_left;  // whether the code key exists at the end
};

TEST_F(RepositoryTest, CheckCountsWrongCodesPerCode) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  using enum CheckOutcome;
  // Only wrong codes use up the allowance, and a match does not give it back. In the {3, false}
  // row the misses are 000000, 000001 and the empty code, with a match in between; the next check
  // is kExhausted even with the right code and deletes it, so the one after that is kNotFound.
  const CheckCase cases[] = {
      {"unlimited, reusable",
       {0, false},
       {{"check", "111111", kNotFound},
        {"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "000000", kMismatch},
        {"check", "000000", kMismatch},
        {"check", "111111", kMatch},
        {"check", "111111", kMatch}},
       true},
      {"the check after the allowance compares nothing and deletes",
       {3, false},
       {{"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "111111", kMatch},
        {"check", "000001", kMismatch},
        {"check", "", kMismatch},
        {"check", "111111", kExhausted},
        {"check", "111111", kNotFound}},
       false},
      {"wrong guesses after exhaustion find nothing",
       {1, false},
       {{"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "000000", kExhausted},
        {"check", "000000", kNotFound}},
       false},
      {"a new code has a fresh allowance",
       {2, false},
       {{"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "000000", kMismatch},
        {"save", "222222"},
        {"check", "000000", kMismatch},
        {"check", "222222", kMatch},
        {"check", "000000", kMismatch},
        {"check", "222222", kExhausted}},
       false},
      {"single use",
       {0, true},
       {{"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "111111", kMatch},
        {"check", "111111", kNotFound}},
       false},
      {"single use with a limit",
       {2, true},
       {{"save", "111111"},
        {"check", "000000", kMismatch},
        {"check", "111111", kMatch},
        {"save", "222222"},
        {"check", "000000", kMismatch},
        {"check", "000000", kMismatch},
        {"check", "222222", kExhausted}},
       false},
  };
  for (const CheckCase& c : cases) {
    // All cases share one server, so the case name becomes part of the number to keep their keys
    // apart.
    const std::string phone = "+1555 " + c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const CheckStep& step = c.steps[i];
      if (step.op == "save") {
        ASSERT_TRUE(repo->SaveOTP(phone, step.code).ok()) << c.name;
        continue;
      }
      auto got = repo->CheckOTP(phone, step.code, c.policy);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, step.want) << c.name << ", step " << i;
    }
    EXPECT_EQ(server.Cli({"exists", phone}), c.code_left ? "1" : "0") << c.name;
    // When the code goes, by use or by exhaustion, its count of wrong codes must go with it. Where
    // the code stays, a count may rightly remain, so nothing is checked.
    if (!c.code_left) {
      EXPECT_EQ(server.Cli({"exists", AttemptsKey(phone)}), "0") << c.name;
    }
  }
  EXPECT_TRUE(Lines().empty());
}

// The server's clock in milliseconds.
int64_t ServerMillis(redis::Client& client) {
  // TIME answers with seconds and microseconds: 5 and 250000 give 5 * 1000 + 250 = 5250. Asking
  // the server keeps the send times planted by the tests independent of this process's clock.
  auto seconds = client.Do({"eval",
                            "local t = redis.call('TIME') "
                            "return t[1] * 1000 + math.floor(t[2] / 1000)",
                            "0"});
  int64_t ms = 0;
  std::from_chars(seconds->data(), seconds->data() + seconds->size(), ms);
  return ms;
}

struct SendCase {
  std::string name;
  // Given in the order resend_after, max_sends, send_window; 0 switches a limit off.
  SendPolicy policy;
  std::vector<int64_t> ago;  // earlier sends, seconds before now, newest first
  // The bounds lie a second apart because time passes between planting the earlier sends and
  // trying the new one.
  int64_t wait_min, wait_max;  // 0, 0: the send goes through
};

TEST_F(RepositoryTest, SendsAreThrottled) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  // With {30, 3, 600} and sends 40, 100 and 200 s ago, the third newest leaves the window in 600 -
  // 200 = 400 s. With {300, 3, 600} and 10, 20 and 580, resend_after asks for 290 s and the window
  // for 20, so 290 wins. A send dated 1000 s in the future makes the wait 30 s, not 1030. With
  // max_sends 2 and 40, 601 and 1, the second newest counts and has left the window, so the third
  // entry is not looked at.
  const SendCase cases[] = {
      {"first send", {30, 5, 600}, {}, 0, 0},
      {"within resend_after", {30, 5, 600}, {0}, 29, 30},
      {"resend_after passed", {30, 5, 600}, {31}, 0, 0},
      {"no wait between sends", {0, 2, 600}, {0}, 0, 0},
      {"max_sends within the window", {30, 3, 600}, {40, 100, 200}, 399, 400},
      {"both: the longer wait", {300, 3, 600}, {10, 20, 580}, 289, 290},
      {"the oldest send left the window", {30, 3, 600}, {40, 100, 601}, 0, 0},
      {"sends beyond max_sends are not kept", {30, 2, 600}, {40, 601, 1}, 0, 0},
      {"no window: max_sends is not applied", {30, 1, 0}, {40}, 0, 0},
      {"unlimited", {0, 0, 0}, {0, 0, 0}, 0, 0},
      {"a clock that stepped back", {30, 0, 0}, {-1000}, 30, 30},
      {"huge values, first send", {INT64_MAX, INT64_MAX, INT64_MAX}, {}, 0, 0},
      {"huge values count as 10^9 s",
       {INT64_MAX, INT64_MAX, INT64_MAX},
       {0},
       999'999'999,
       1'000'000'000},
  };
  for (const SendCase& c : cases) {
    const std::string phone = "+1555 " + c.name;
    const std::string sends = SendsKey(phone);
    // Plants a known code, so that the value found later tells a refused send from one that went
    // through.
    ASSERT_TRUE(repo->SaveOTP(phone, "111111").ok());
    int64_t now = ServerMillis(*client_);
    for (int64_t ago : c.ago) {
      // Pushes at the tail in the order of ago, so the newest send stands at the head of the list,
      // each as milliseconds on the server's clock.
      ASSERT_TRUE(
          client_->Do({"rpush", sends, std::to_string(now - ago * 1000)}).ok());
    }
    auto wait = repo->SaveOTPThrottled(phone, "222222", c.policy);
    ASSERT_TRUE(wait.ok()) << c.name << ": " << wait.error().text();
    EXPECT_GE(*wait, c.wait_min) << c.name;
    EXPECT_LE(*wait, c.wait_max) << c.name;
    // A refused send stores nothing; one that goes through stores the code
    // with its lifetime, records itself and keeps no more sends than needed.
    EXPECT_EQ(server.Cli({"get", phone}), *wait > 0 ? "111111" : "222222")
        << c.name;
    // With neither resend_after nor a window there is no limit that needs a record, so the row
    // without limits is exempt from these checks.
    if (*wait == 0 && (c.policy.resend_after > 0 || c.policy.send_window > 0)) {
      EXPECT_GT(Ttl(server, phone), 290);
      std::string kept = server.Cli({"llen", sends});
      // The record needs max_sends entries when there is a window and otherwise just the latest
      // one. With {30, 5, 600} and one earlier send, min(5, 1 + 1) = 2 are kept; with {30, 2, 600}
      // and three earlier ones, min(2, 4) = 2.
      int64_t want = std::max<int64_t>(
          c.policy.send_window > 0 ? c.policy.max_sends : 1, 1);
      EXPECT_EQ(kept, std::to_string(std::min<int64_t>(
                          want, static_cast<int64_t>(c.ago.size()) + 1)))
          << c.name;
      int ttl = Ttl(server, sends);
      EXPECT_GT(ttl, 0) << c.name;
      // Past the longer of the two limits the record can no longer delay a send, so it must not
      // live beyond that.
      EXPECT_LE(ttl, std::max(c.policy.resend_after, c.policy.send_window))
          << c.name;
    }
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RepositoryTest, ASendResetsTheAllowance) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  const std::string phone = "+15550100";
  ASSERT_EQ(*repo->SaveOTPThrottled(phone, "111111", {1, 0, 0}), 0);
  EXPECT_EQ(*repo->CheckOTP(phone, "000000", {1, false}),
            CheckOutcome::kMismatch);
  // Removing the record of sends lifts the one-second wait without sleeping. The answer 1 also
  // shows that there was a record to remove.
  ASSERT_EQ(server.Cli({"del", SendsKey(phone)}), "1");
  // The same code drawn again still starts from zero.
  ASSERT_EQ(*repo->SaveOTPThrottled(phone, "111111", {1, 0, 0}), 0);
  EXPECT_EQ(server.Cli({"exists", AttemptsKey(phone)}), "0");
  // The allowance is a single wrong code and was used up before the second send, so kMismatch
  // instead of kExhausted shows that the count began again.
  EXPECT_EQ(*repo->CheckOTP(phone, "000000", {1, false}),
            CheckOutcome::kMismatch);
}

TEST_F(RepositoryTest, EveryRecordExpires) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  ASSERT_EQ(*repo->SaveOTPThrottled("+1", "111111", {30, 5, 600}), 0);
  ASSERT_EQ(*repo->CheckOTP("+1", "000000", {5, true}),
            CheckOutcome::kMismatch);
  // A code stored without a lifetime (by someone else): its record still
  // gets the code's usual one.
  ASSERT_EQ(server.Cli({"set", "+2", "111111"}), "OK");
  ASSERT_EQ(*repo->CheckOTP("+2", "000000", {5, true}),
            CheckOutcome::kMismatch);
  // persist answers 0 for a key without expiry, so the check has not given the code itself a
  // lifetime.
  ASSERT_EQ(server.Cli({"persist", "+2"}), "0");  // had none
  EXPECT_GT(Ttl(server, AttemptsKey("+2")), 290);
  // A count that outlived its code could be charged to a later one.
  EXPECT_LE(Ttl(server, AttemptsKey("+1")), Ttl(server, "+1"));
  EXPECT_LE(Ttl(server, SendsKey("+1")), 600);
  // Code, attempts and sends for "+1", and code and attempts for "+2", which was never sent
  // through the repository.
  EXPECT_EQ(server.Cli({"dbsize"}), "5");
  for (const std::string& key :
       {AttemptsKey("+1"), SendsKey("+1"), AttemptsKey("+2")}) {
    EXPECT_GT(Ttl(server, key), 0) << key;
  }
}

// Numbers that look like record keys, or hold braces, keep codes and
// records of their own.
TEST_F(RepositoryTest, RecordKeysNeverMeetCodeKeys) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  const std::string base = "+15550100";
  // Braces matter because a cluster hashes only the part of a key between them. The list has
  // unmatched, empty, reversed and nested-looking pairs, besides the empty number.
  std::vector<std::string> phones = {base,          "",   "{",   "}",
                                     "{}",          "}{", "a}b", "{+15550100}",
                                     "+1{555}0100", "{}}"};
  for (const std::string& key : {AttemptsKey(base), SendsKey(base)}) {
    // Drops the first byte of a record key; the two lines after it put a different character in
    // its place. These are the numbers that come closest to being record keys themselves.
    phones.push_back(key.substr(1));                   // without the 0xFF
    phones.push_back("\xef\xbf\xbd" + key.substr(1));  // U+FFFD in its place
    phones.push_back("\xc3\xbf" + key.substr(1));      // U+00FF in its place
  }
  std::set<std::string> keys;
  for (const std::string& p : phones) {
    keys.insert(p);
    keys.insert(AttemptsKey(p));
    keys.insert(SendsKey(p));
    // Both records must hash to the slot of the bare number, or a cluster would refuse the scripts
    // that touch them together.
    EXPECT_EQ(redis::KeySlot(AttemptsKey(p)), redis::KeySlot(p)) << p;
    EXPECT_EQ(redis::KeySlot(SendsKey(p)), redis::KeySlot(p)) << p;
  }
  // The set drops duplicates, so 3 keys for each of the 16 numbers, 48 in all, means that no two
  // of them coincide.
  EXPECT_EQ(keys.size(), 3 * phones.size());

  for (size_t i = 0; i < phones.size(); ++i) {
    // Every number gets a code of its own, so reading another number's code would show up as a
    // mismatch.
    std::string code = std::to_string(100000 + i);
    ASSERT_EQ(*repo->SaveOTPThrottled(phones[i], code, {30, 5, 600}), 0);
  }
  // Runs after all the sends and before any right code is tried, so a key overwritten by another
  // number is already damaged when the next loop looks.
  for (const std::string& p : phones) {
    EXPECT_EQ(*repo->CheckOTP(p, "000000", {2, false}),
              CheckOutcome::kMismatch);
  }
  for (size_t i = 0; i < phones.size(); ++i) {
    std::string code = std::to_string(100000 + i);
    // With an allowance of 2 and one miss each, a count shared by two numbers would have reached
    // the limit and given kExhausted here.
    EXPECT_EQ(*repo->CheckOTP(phones[i], code, {2, false}),
              CheckOutcome::kMatch)
        << phones[i];
    // Each number's own send is still on record, so a new one has to wait nearly the full 30 s.
    EXPECT_GE(*repo->SaveOTPThrottled(phones[i], "999999", {30, 5, 600}), 29)
        << phones[i];
  }
  // The server holds as many keys as were computed above, so the scripts created none under other
  // names.
  EXPECT_EQ(server.Cli({"dbsize"}), std::to_string(keys.size()));
}

// A server in cluster mode serves a script only when all its keys share a
// slot; every number's keys do.
TEST_F(RepositoryTest, KeysOfANumberShareAClusterSlot) {
  RedisServer server(
      {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"});
  ASSERT_TRUE(server.Start().ok()) << server.dir();
  // Hands all 16384 slots to this one node, since a cluster with unassigned slots does not serve
  // keys by default.
  ASSERT_EQ(server.Cli({"cluster", "addslotsrange", "0", "16383"}), "OK");
  // The state turns to ok some time after the slots are assigned; this waits up to 100 times 100
  // ms, about ten seconds.
  for (int i = 0; i < 100; ++i) {
    if (server.Cli({"cluster", "info"}).find("cluster_state:ok") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto repo = Repo(server.address());
  // The server does refuse keys from two slots.
  auto cross = client_->Do({"eval", "return 1", "2", "a", "b"});
  // The control for this test: if the server accepted keys from two slots, the successes below
  // would prove nothing.
  ASSERT_FALSE(cross.ok());
  EXPECT_TRUE(cross.error().text().starts_with("CROSSSLOT"))
      << cross.error().text();

  // The hash covers what lies between the first opening brace and the next closing one, or the
  // whole key if that is empty or missing: "x{y}z}" hashes "y", "{{}" hashes "{", and "{}" hashes
  // as a whole.
  for (const std::string& p :
       {std::string("+15550100"), std::string(""), std::string("{"),
        std::string("}"), std::string("{}"), std::string("}{x"),
        std::string("a}b{c"), std::string("{+1}555"), std::string("+1{555}"),
        std::string("{}}"), std::string("{{}"), std::string("x{y}z}")}) {
    // The send touches three keys in one script and the check below two, so either would be
    // refused if the slots differed.
    auto wait = repo->SaveOTPThrottled(p, "123456", {30, 5, 600});
    ASSERT_TRUE(wait.ok()) << p << ": " << wait.error().text();
    EXPECT_EQ(*wait, 0) << p;
    auto outcome = repo->CheckOTP(p, "000000", {5, true});
    ASSERT_TRUE(outcome.ok()) << p << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, CheckOutcome::kMismatch) << p;
    // One wrong code out of five has been counted, so the right one still matches, and the
    // single-use policy makes the script delete as well.
    EXPECT_EQ(*repo->CheckOTP(p, "123456", {5, true}), CheckOutcome::kMatch);
  }
}

TEST_F(RepositoryTest, GuardedFailuresAreReturned) {
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto repo = Repo(server.address());
  ASSERT_EQ(server.Cli({"set", "+1", "111111"}), "OK");
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "1"}), "OK");
  auto wait = repo->SaveOTPThrottled("+1", "123456", {30, 5, 600});
  ASSERT_FALSE(wait.ok());
  EXPECT_TRUE(wait.error().text().starts_with("OOM command not allowed"))
      << wait.error().text();
  // The check fails under the memory limit too, and the caller gets the server's error, not an
  // outcome that could pass for a wrong code.
  auto outcome = repo->CheckOTP("+1", "000000", {5, false});
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().text().starts_with("OOM command not allowed"))
      << outcome.error().text();
  ASSERT_EQ(server.Cli({"config", "set", "maxmemory", "0"}), "OK");
  // The refused send has left the earlier code in place.
  EXPECT_EQ(server.Cli({"get", "+1"}), "111111");

  // A key of another type under the number.
  ASSERT_EQ(server.Cli({"rpush", "+2", "x"}), "1");
  // A list stored under the number cannot be read as a code, and the server's WRONGTYPE error is
  // passed on instead of being taken for a missing code.
  outcome = repo->CheckOTP("+2", "000000", {5, false});
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().text().starts_with("WRONGTYPE"))
      << outcome.error().text();

  ASSERT_TRUE(client_->Close().ok());
  EXPECT_EQ(repo->SaveOTPThrottled("+1", "1", {30, 5, 600}).error().text(),
            "redis: client is closed");
  EXPECT_EQ(repo->CheckOTP("+1", "1", {5, true}).error().text(),
            "redis: client is closed");
  // Only the send logs, with the line of SaveOTP.
  std::vector<std::string> lines = Lines();
  // Five calls failed, two sends and three checks, and two lines were logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(
                "msg=\"Error setting up values into redis: OOM command not"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "msg=\"Error setting up values into redis: redis: client is closed\"\n"))
      << lines[1];
}

// The shared allowances: the total first, the key's second, each a fixed
// window that opens with its first code; a refusal counts nothing, and a
// code given back returns to the window it was taken from, if still open.
TEST_F(RepositoryTest, QuotasAreSharedFixedWindows) {
  using Limit = interfaces::QuotaGrant::Limit;
  RedisServer server;
  ASSERT_TRUE(server.Start().ok());
  auto one = Repo(server.address());
  auto other = Repo(server.address());  // a second instance's client
  const interfaces::QuotaPolicy a{3, 600, "a", 2, 60};
  const interfaces::QuotaPolicy b{3, 600, "b", 0, 0};
  struct Step {
    std::shared_ptr<OTPRepository> repo;
    const interfaces::QuotaPolicy* policy;
    Limit want;
    bool first;
    int64_t max_wait;
  };
  const Step steps[] = {
      {one, &a, Limit::kNone, false, 0},
      {other, &a, Limit::kNone, false, 0},
      {one, &a, Limit::kKey, true, 60},
      {other, &a, Limit::kKey, false, 60},
      {one, &b, Limit::kNone, false, 0},
      {other, &b, Limit::kTotal, true, 600},
      {one, &a, Limit::kTotal, false, 600},
      {one, &b, Limit::kTotal, false, 600},
  };
  interfaces::QuotaGrant last;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    auto g = s.repo->TakeQuota(*s.policy);
    ASSERT_TRUE(g.ok()) << i << ": " << g.error().text();
    EXPECT_EQ(g->refused_by, s.want) << i;
    EXPECT_EQ(g->first, s.first) << i;
    if (s.want == Limit::kNone) {
      EXPECT_FALSE(g->total_window_id.empty()) << i;
      EXPECT_EQ(g->key_window_id.empty(), s.policy->key_max == 0) << i;
      last = *g;
    } else {
      EXPECT_GE(g->retry_after, s.max_wait - 5) << i;
      EXPECT_LE(g->retry_after, s.max_wait) << i;
    }
  }
  EXPECT_EQ(server.Cli({"hget", TotalQuotaKey(), "n"}), "3");
  EXPECT_EQ(server.Cli({"hget", KeyQuotaKey("a"), "n"}), "2");
  EXPECT_EQ(server.Cli({"hget", TotalQuotaKey(), "refused"}), "3");
  EXPECT_EQ(server.Cli({"dbsize"}), "2");  // b's allowance is not kept
  EXPECT_LE(Ttl(server, TotalQuotaKey()), 600);
  EXPECT_LE(Ttl(server, KeyQuotaKey("a")), 60);

  // b's code given back: one more for b, none for a (its own is used up).
  ASSERT_TRUE(one->ReturnQuota(b, last).ok());
  EXPECT_EQ(server.Cli({"hget", TotalQuotaKey(), "n"}), "2");
  EXPECT_EQ(other->TakeQuota(a)->refused_by, Limit::kKey);
  EXPECT_EQ(other->TakeQuota(b)->refused_by, Limit::kNone);

  // Once the window ends, a new one opens; a code of the old one given
  // back changes nothing in it.
  ASSERT_EQ(server.Cli({"pexpire", KeyQuotaKey("a"), "1"}), "1");
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.Cli({"del", TotalQuotaKey()}), "1");
  auto fresh = one->TakeQuota(a);
  ASSERT_EQ(fresh->refused_by, Limit::kNone);
  EXPECT_NE(fresh->key_window_id, last.key_window_id);
  interfaces::QuotaGrant stale = last;
  stale.key_window_id = "1";
  ASSERT_TRUE(one->ReturnQuota(a, stale).ok());
  EXPECT_EQ(server.Cli({"hget", KeyQuotaKey("a"), "n"}), "1");
  // Nothing applied: no record at all.
  ASSERT_EQ(server.Cli({"flushall"}), "OK");
  EXPECT_EQ(one->TakeQuota({0, 0, "a", 0, 0})->refused_by, Limit::kNone);
  EXPECT_EQ(server.Cli({"dbsize"}), "0");
}

// The records belong to no number: they start with 0xFF, which no code
// key does, and sit in one slot whatever the key's name.
TEST_F(RepositoryTest, QuotaKeysAreNoNumbersAndShareASlot) {
  EXPECT_EQ(TotalQuotaKey(),
            "\xff"
            "total{quota}");
  EXPECT_EQ(KeyQuotaKey("web-login"),
            "\xff"
            "key{quota}web-login");
  for (std::string_view name : {"", "a", "{x}", "}{", "web.login"}) {
    EXPECT_EQ(redis::KeySlot(KeyQuotaKey(name)),
              redis::KeySlot(TotalQuotaKey()))
        << name;
  }
  std::set<std::string> records = {TotalQuotaKey(), KeyQuotaKey("")};
  for (std::string_view p : {"+1", "total{quota}", "key{quota}"}) {
    EXPECT_EQ(records.count(AttemptsKey(p)) + records.count(SendsKey(p)), 0u);
  }
}

// With wait_replicas, a grant waits for the replicas like a stored code;
// a refusal ignores the wait.
TEST_F(RepositoryTest, QuotaGrantsWaitForTheReplicas) {
  using Limit = interfaces::QuotaGrant::Limit;
  const std::string few =
      "redis: wait_replicas: 0 of 1 replicas acknowledged the write within "
      "1000 ms";
  struct Case {
    std::string reply, wait, want;
  };
  const Case cases[] = {
      {"$11\r\n0 1700000 -\r\n", ":1\r\n", "granted 1700000"},
      {"$11\r\n0 1700000 -\r\n", ":0\r\n", few},
      {"$6\r\n1 30 1\r\n", ":0\r\n", "refused 1 30 1"},
      {"$6\r\n2 30 0\r\n", ":0\r\n", "refused 2 30 0"},
      {"$5\r\n3 1 0\r\n", ":1\r\n", "redis: unexpected script reply 3 1 0"},
      {"$3\r\n0 1\r\n", ":1\r\n", "redis: unexpected script reply 0 1"},
  };
  for (const Case& c : cases) {
    RespRecorder peer;
    auto repo = Repo(peer.address(), 1);
    peer.Script({c.reply, c.wait});
    auto g = repo->TakeQuota({5, 60, "k", 0, 0});
    std::string got;
    if (!g.ok()) {
      got = g.error().text();
    } else if (g->refused_by == Limit::kNone) {
      got = "granted " + g->total_window_id + g->key_window_id;
    } else {
      got = "refused " + std::to_string(static_cast<int>(g->refused_by)) + " " +
            std::to_string(g->retry_after) + " " + (g->first ? "1" : "0");
    }
    EXPECT_EQ(got, c.want) << c.reply;
    EXPECT_TRUE(peer.Received(0, 100).ends_with(redis::EncodeCommand(
        std::vector<std::string_view>{"wait", "1", "1000"})));
  }
}

}  // namespace
}  // namespace repository
