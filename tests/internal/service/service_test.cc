#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/service/larkspur-service.h"
#include "pkg/log/log.h"
#include "tests/pkg/log/log_testing.h"
#include "tests/support/fakes.h"

namespace {

using logging_testing::FixedClock;
using logging_testing::LocalInstant;

const char kPhone[] = "+15550100";
// This is how the loggers print the instant held by clock_ below, with the space that separates it
// from the level field. The two must be changed together.
const char kTime[] = "time=2024-03-05T14:09:12.250+03:00 ";

// Leading zeros count as digits, so "000000" passes, while "42917" fails on its length before any
// character is looked at.
bool IsCode(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TEST(GenerateOTPTest, SixDigitsCoveringEveryDigitInEveryPlace) {
  // 20 000 draws: each of the 60 (place, digit) pairs is missed with
  // probability 0.9^20000, and codes below 100000 (leading zero) turn up
  // about 2 000 times.
  std::set<char> seen[6];
  std::set<std::string> distinct;
  for (int i = 0; i < 20000; ++i) {
    std::string code = service::GenerateOTP();
    // Stops the test at the first malformed code, because the next line indexes code[0] to code[5]
    // and needs six characters there.
    ASSERT_TRUE(IsCode(code)) << "\"" << code << "\"";
    for (int p = 0; p < 6; ++p) seen[p].insert(code[p]);
    distinct.insert(code);
  }
  // IsCode has already limited the characters to '0' to '9', so a set of ten means that every
  // digit occurred in this place.
  for (int p = 0; p < 6; ++p) EXPECT_EQ(seen[p].size(), 10u) << "place " << p;
  // A birthday bound: 20 000 uniform draws from a million repeat about 200
  // times; a weak or stuck source repeats far more.
  EXPECT_GT(distinct.size(), 19000u);
}

// A service over the in-memory store and sender, with both loggers on
// temporary files and a fixed clock, so logged lines can be compared whole.
class OTPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.SMPP.Src_Phone_Number = "LARKSPUR";
    info_fd_ = TempFile();
    error_fd_ = TempFile();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a log
    // file that could not be opened.
    ASSERT_GE(info_fd_, 0);
    ASSERT_GE(error_fd_, 0);
    logger::Loggers loggers{
        logging::NewKeyValueLogger(logging::NewFdSink(info_fd_, false),
                                   logging::Level::kInfo, clock_),
        logging::NewKeyValueLogger(logging::NewFdSink(error_fd_, false),
                                   logging::Level::kError, clock_)};
    // The service keeps the address of cfg_, not a copy, so the limits tests can fill in
    // cfg_.Limits after this call and still have it apply.
    svc_ = service::NewOTPService(repo_, loggers, cfg_, sender_);
  }
  void TearDown() override {
    // The info log is used only for refusals by the limits.
    if (!limited_) {
      // Runs after each test on this fixture, so an unexpected info line fails even a test that
      // never looks at that log. Tests that expect refusals set limited_ and compare the log
      // themselves.
      EXPECT_EQ(ReadAll(info_fd_), "");
    }
    close(info_fd_);
    close(error_fd_);
  }

  // Returns a descriptor to a file that no longer has a name, or -1 on failure, which SetUp
  // asserts against. The path is a writable array because mkstemp replaces the X's in place.
  // Unlinking at once means the file vanishes when its descriptor is closed, even if the test
  // crashes.
  static int TempFile() {
    char path[] = "/tmp/service_test.XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
  }
  // Reads from offset 0 with pread, which leaves the descriptor's own position alone. A log can
  // therefore be read in the middle of a test and again in TearDown without disturbing where the
  // logger writes next. The loop ends when pread returns 0 at the end of the file, or a negative
  // value.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string ErrorLog() { return ReadAll(error_fd_); }
  std::string InfoLog() { return ReadAll(info_fd_); }

  // Sends to kPhone and returns the code that went out.
  std::string Send() {
    // EXPECT rather than ASSERT, since the fatal form only compiles in functions returning void.
    // If nothing was sent, the caller gets an empty string instead of a read past the end of the
    // list.
    EXPECT_TRUE(svc_.SaveAndSendOTP(kPhone).ok());
    auto sent = sender_->Sent();
    return sent.empty() ? "" : sent.back().text;
  }

  // 250000000 is the nanosecond part, which kTime shows as .250, and 3 * 3600 is the zone offset
  // in seconds, shown as +03:00.
  FixedClock clock_{LocalInstant(2024, 3, 5, 14, 9, 12, 250000000, 3 * 3600),
                    3 * 3600};
  // Declared before svc_ on purpose: members are destroyed in reverse order, so the config
  // outlives the service that points to it.
  config::Config cfg_;
  std::shared_ptr<testsupport::MemoryRepository> repo_ =
      std::make_shared<testsupport::MemoryRepository>();
  std::shared_ptr<testsupport::MemorySender> sender_ =
      std::make_shared<testsupport::MemorySender>();
  int info_fd_ = -1, error_fd_ = -1;
  service::OTPService svc_;
  bool limited_ = false;  // the test sets cfg_.Limits
};

// These compare identity, not contents. A service that copied its config would behave the same
// here at first, but would miss limits set later.
TEST_F(OTPServiceTest, NewOTPServiceKeepsItsArguments) {
  EXPECT_EQ(svc_.repository, repo_);
  EXPECT_EQ(svc_.cfg, &cfg_);
  EXPECT_EQ(svc_.smppClient, sender_);
  EXPECT_NE(svc_.logger.ErrorLogger, nullptr);
}

TEST_F(OTPServiceTest, SendStoresThenTextsTheBareCode) {
  ASSERT_TRUE(svc_.SaveAndSendOTP(kPhone).ok());
  auto codes = repo_->Codes();
  ASSERT_EQ(codes.size(), 1u);
  // If the code had been stored under another key, operator[] would yield an empty string here and
  // the IsCode check below would fail.
  const std::string code = codes[kPhone];
  EXPECT_TRUE(IsCode(code)) << code;
  auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "LARKSPUR");
  EXPECT_EQ(sent[0].destination, kPhone);
  EXPECT_EQ(sent[0].text, code);
  EXPECT_TRUE(svc_.ValidateOTP(kPhone, code).ok());
  EXPECT_EQ(ErrorLog(), "");
}

// The template's locale: the request's when it has a template, else the
// longest prefix's, else the default ("").
TEST(ChooseLocaleTest, FieldThenLongestPrefixThenDefault) {
  config::SMS sms;
  sms.Template = "{code}";
  sms.Templates = {{"fr", "{code}"}, {"ru", "{code}"}, {"kz", "{code}"}};
  sms.LocaleByPrefix = {{"+7", "ru"}, {"+33", "fr"}, {"+77", "kz"}};
  struct {
    const char* phone;
    const char* requested;
    const char* want;
  } cases[] = {
      {"+33612345678", "", "fr"},   {"+79001234567", "", "ru"},
      {"+77011234567", "", "kz"},   {"+15551234567", "", ""},
      {"+15551234567", "ru", "ru"}, {"+33612345678", "ru", "ru"},
      {"+33612345678", "de", "fr"}, {"+15551234567", "de", ""},
      {"+15551234567", "FR", ""},   {"+3", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::ChooseLocale(sms, c.phone, c.requested), c.want)
        << c.phone << " " << c.requested;
  }
  EXPECT_EQ(service::ChooseLocale(config::SMS{}, "+33612345678", "fr"), "");
}

TEST_F(OTPServiceTest, SendTextsInTheChosenLocale) {
  cfg_.SMS.Template = "{code}";
  cfg_.SMS.Templates = {{"fr", "{code}"}};
  cfg_.SMS.LocaleByPrefix = {{"+33", "fr"}};
  ASSERT_TRUE(svc_.SaveAndSendOTP("+33612345678").ok());
  ASSERT_TRUE(svc_.SaveAndSendOTP(kPhone, nullptr, "fr").ok());
  ASSERT_TRUE(svc_.SaveAndSendOTP(kPhone, nullptr, "de").ok());
  EXPECT_EQ(sender_->Locales(), (std::vector<std::string>{"fr", "fr", ""}));
  // The code stored is the code texted, whatever the template.
  EXPECT_EQ(sender_->Sent().back().text, repo_->Codes()[kPhone]);
}

// The rows run in order against a single stored code. The leading zero in 042917 matters: as a
// number it equals 42917, so that row fails only if codes are compared as text. An unknown phone
// gets the "not found" answer even when the code would have been right for kPhone.
TEST_F(OTPServiceTest, ValidationComparesExactBytes) {
  repo_->Put(kPhone, "042917");
  struct Case {
    const char* phone;
    const char* code;
    const char* error;  // nullptr for success
  };
  const Case cases[] = {
      {kPhone, "042917", nullptr},
      {kPhone, "042917", nullptr},  // a check does not use the code up
      {kPhone, "", "OTP does not match"},
      {kPhone, "042917 ", "OTP does not match"},
      {kPhone, " 042917", "OTP does not match"},
      {kPhone, "04291", "OTP does not match"},
      {kPhone, "0429170", "OTP does not match"},
      {kPhone, "42917", "OTP does not match"},
      {kPhone, "042918", "OTP does not match"},
      {"+15550101", "042917", "OTP not found or expired"},
      {"+15550100 ", "042917", "OTP not found or expired"},  // never trimmed
      {"", "042917", "OTP not found or expired"},
  };
  for (const Case& c : cases) {
    errors::Error err = svc_.ValidateOTP(c.phone, c.code);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << c.code << ": " << err.text();
    } else {
      // The quotes in the message make leading and trailing spaces visible when a row fails.
      EXPECT_EQ(err.text(), c.error)
          << "\"" << c.phone << "\" \"" << c.code << "\"";
    }
  }
  EXPECT_EQ(repo_->Codes().at(kPhone), "042917");  // checks change nothing
  EXPECT_EQ(ErrorLog(), "");                       // and log nothing
}

TEST_F(OTPServiceTest, SecondSendReplacesTheFirstCode) {
  std::string first = Send();
  std::string second = Send();
  // Two draws are equal once in a million; draw again rather than flake.
  for (int i = 0; i < 5 && second == first; ++i) second = Send();
  // Fails by chance only if the second send and all five redraws gave the first code again.
  ASSERT_NE(first, second);
  EXPECT_EQ(svc_.ValidateOTP(kPhone, first).text(), "OTP does not match");
  EXPECT_TRUE(svc_.ValidateOTP(kPhone, second).ok());
}

// Every row of the service's failure table: what goes wrong, what comes
// back and what the error log then holds.
struct FailureCase {
  const char* name;
  // An empty optional injects nothing, so that part of the fakes works normally.
  std::optional<errors::Error> save, get, send;  // injected failures
  bool validate;  // check a stored code after sending; else just send
  const char* returned;
  // Starts at "level=" and includes the final line feed; an empty string means that nothing may be
  // logged.
  const char* logged;  // whole error-log text after the time field
};

class OTPServiceFailureTest
    : public OTPServiceTest,
      public ::testing::WithParamInterface<FailureCase> {};

// Injects the row's failure, runs one send or one check, then compares the returned text and the
// entire error log. The extra checks at the end depend on which step failed, since a failed save
// and a failed send leave different things behind.
TEST_P(OTPServiceFailureTest, Row) {
  const FailureCase& c = GetParam();
  if (c.save) repo_->FailSave(*c.save);
  if (c.send) sender_->Fail(*c.send);
  errors::Error err;
  if (c.validate) {
    // The stored code is the one checked below, so without the injected get failure the check
    // would succeed; a mismatch cannot be what makes it fail.
    repo_->Put(kPhone, "123456");
    if (c.get) repo_->FailGet(*c.get);
    err = svc_.ValidateOTP(kPhone, "123456");
  } else {
    err = svc_.SaveAndSendOTP(kPhone);
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), c.returned);
  // The store's and the sender's errors come back unchanged, cause and all.
  const std::optional<errors::Error>& injected = c.save   ? c.save
                                                 : c.send ? c.send
                                                          : c.get;
  // In the GetFailsWithNil row the service answers "OTP not found or expired" in place of the
  // injected "redis: nil". The two errors then differ, and there is no cause to compare.
  if (injected && *injected == err) {
    EXPECT_EQ(err.cause().text(), injected->cause().text());
  }
  // With text expected, the log must hold exactly one line, time field included. With an empty
  // string the time field is left out too, since no line is written.
  EXPECT_EQ(ErrorLog(), c.logged[0] ? std::string(kTime) + c.logged : "");

  if (c.save) {
    EXPECT_TRUE(sender_->Sent().empty()) << "sent a code that was not stored";
    EXPECT_TRUE(repo_->Codes().empty());
  }
  if (c.send) {
    // The code stays stored and validates if the user learns it elsewhere.
    auto codes = repo_->Codes();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(IsCode(codes[kPhone]));
    EXPECT_TRUE(svc_.ValidateOTP(kPhone, codes[kPhone]).ok());
  }
}

// The outer text is what callers and the log see; the wrapped "connection refused" is there so
// that the test can tell whether the cause survives the trip through the service.
const errors::Error kRefused =
    errors::Error::Wrap("dial tcp 127.0.0.1:6379: connect: connection refused",
                        errors::Error::New("connection refused"));

// The three optionals come in the order save, get, send, and the flag after them is true for the
// rows that check a code. "redis: nil" is an ordinary failure when saving, but means a missing key
// when reading. In the row with quotes and a line feed, the caller gets the raw bytes while the
// log escapes them, so the entry stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Table, OTPServiceFailureTest,
    ::testing::Values(
        FailureCase{
            "SaveFails", kRefused, std::nullopt, std::nullopt, false,
            "dial tcp 127.0.0.1:6379: connect: connection refused",
            "level=ERROR msg=\"Error saving OTP to repository: dial tcp "
            "127.0.0.1:6379: connect: connection refused\"\n"},
        FailureCase{"SaveFailsWithNil", errors::Error::New("redis: nil"),
                    std::nullopt, std::nullopt, false, "redis: nil",
                    "level=ERROR msg=\"Error saving OTP to repository: redis: "
                    "nil\"\n"},
        FailureCase{"SendFails", std::nullopt, std::nullopt,
                    errors::Error::New("timeout waiting for response"), false,
                    "timeout waiting for response",
                    "level=ERROR msg=\"Error sending OTP via SMS: timeout "
                    "waiting for response\"\n"},
        FailureCase{"SendFailsWithQuotesAndLineFeed", std::nullopt,
                    std::nullopt, errors::Error::New("smsc said \"no\"\nbye"),
                    false, "smsc said \"no\"\nbye",
                    "level=ERROR msg=\"Error sending OTP via SMS: smsc said "
                    "\\\"no\\\"\\nbye\"\n"},
        FailureCase{"GetFails", std::nullopt,
                    errors::Error::New("redis: connection pool timeout"),
                    std::nullopt, true, "redis: connection pool timeout",
                    "level=ERROR msg=\"Error retrieving OTP from repository: "
                    "redis: connection pool timeout\"\n"},
        FailureCase{"GetFailsWithCause", std::nullopt, kRefused, std::nullopt,
                    true,
                    "dial tcp 127.0.0.1:6379: connect: connection refused",
                    "level=ERROR msg=\"Error retrieving OTP from repository: "
                    "dial tcp 127.0.0.1:6379: connect: connection refused\"\n"},
        // Only the exact text "redis: nil" means a missing key.
        FailureCase{"GetFailsWithNil", std::nullopt,
                    errors::Error::New("redis: nil"), std::nullopt, true,
                    "OTP not found or expired", ""},
        FailureCase{"GetFailsWithNilLookalike", std::nullopt,
                    errors::Error::New("Redis: nil"), std::nullopt, true,
                    "Redis: nil",
                    "level=ERROR msg=\"Error retrieving OTP from repository: "
                    "Redis: nil\"\n"},
        FailureCase{"GetFailsWithNilAndMore", std::nullopt,
                    errors::Error::New("redis: nil "), std::nullopt, true,
                    "redis: nil ",
                    "level=ERROR msg=\"Error retrieving OTP from repository: "
                    "redis: nil \"\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& row) {
      // The framework needs these names to be unique and made of letters, digits or underscores,
      // so a new row's name must follow that too.
      return std::string(row.param.name);
    });

// The wrong code, the missing code and the right one all leave the error log empty here, and
// TearDown checks the same for the info log.
TEST_F(OTPServiceTest, MismatchAndMissingAreNotLogged) {
  EXPECT_EQ(svc_.ValidateOTP(kPhone, "000000").text(),
            "OTP not found or expired");
  repo_->Put(kPhone, "000000");
  EXPECT_EQ(svc_.ValidateOTP(kPhone, "000001").text(), "OTP does not match");
  EXPECT_TRUE(svc_.ValidateOTP(kPhone, "000000").ok());
  EXPECT_EQ(ErrorLog(), "");
}

// Each outcome moves its own counter by exactly one and no other.
TEST_F(OTPServiceTest, CountsEachOutcomeOnce) {
  metrics::Registry registry;
  // c refers to the service's own counter set, so the pointers in the tables below are the very
  // counters that the service moves.
  svc_.counters = service::NewOTPCounters(registry);
  const service::OTPCounters& c = svc_.counters;
  struct Case {
    const char* name;
    std::function<void()> act;
    metrics::Counter* moved;
  };
  // The order matters. The first row stores the code that the validated and mismatch rows rely on,
  // and the rows that break the store come after those that need it working. The lambdas look up
  // the stored code when they run, not when this table is built.
  const Case cases[] = {
      {"sent", [&] { Send(); }, c.sent},
      {"validated",
       [&] { (void)svc_.ValidateOTP(kPhone, repo_->Codes()[kPhone]); },
       c.validated},
      {"mismatch", [&] { (void)svc_.ValidateOTP(kPhone, "x"); }, c.mismatch},
      {"not found", [&] { (void)svc_.ValidateOTP("+0", "123456"); },
       c.not_found},
      {"check store error",
       [&] {
         repo_->FailGet(kRefused);
         (void)svc_.ValidateOTP(kPhone, "123456");
       },
       c.check_store_error},
      {"send store error",
       [&] {
         repo_->FailSave(kRefused);
         (void)svc_.SaveAndSendOTP(kPhone);
       },
       c.send_store_error},
      {"sms error",
       [&] {
         // An empty error lifts the save failure set by the row before. Otherwise this send would
         // stop at the store and never reach the failing sender.
         repo_->FailSave(errors::Error());
         sender_->Fail(errors::Error::New("not connected"));
         (void)svc_.SaveAndSendOTP(kPhone);
       },
       c.send_sms_error},
  };
  // The index in a failure message refers to this list. The two counters for limits are not in it;
  // the limits table below counts those.
  std::vector<metrics::Counter*> all = {
      c.sent,     c.send_store_error, c.send_sms_error,   c.validated,
      c.mismatch, c.not_found,        c.check_store_error};
  for (const Case& k : cases) {
    std::vector<uint64_t> before;
    for (auto* m : all) before.push_back(m->Value());
    k.act();
    for (size_t i = 0; i < all.size(); ++i) {
      // For the mismatch row, for example, index 4 must grow by 1 and the other six by 0.
      // Differences are used because the counts carry over from row to row.
      EXPECT_EQ(all[i]->Value() - before[i], all[i] == k.moved ? 1u : 0u)
          << k.name << ", counter " << i;
    }
  }
}

// --- The limits section ---

struct LimitStep {
  std::string op;       // "send", "check" (with code; "=" the latest sent),
                        // or "wait" (seconds on the store's clock)
  std::string code;     // for "check"
  // The texts "Too many attempts" and "Too many requests" also tell the test which counter should
  // move and that a refusal is expected.
  std::string want;     // the error's text, "" for success
  // For a "wait" step this field holds the number of seconds to advance instead.
  int64_t retry_after;  // for a refused send
};

struct LimitCase {
  const char* name;
  config::Limits limits;
  std::vector<LimitStep> steps;
  size_t sent;       // messages sent in all
  const char* info;  // the info log after the time fields, lines joined
};

class OTPServiceLimitsTest : public OTPServiceTest,
                             public ::testing::WithParamInterface<LimitCase> {};

// Plays a row's steps against one service and store, so each step sees the state left by those
// before it. It then compares the messages sent, both limit counters and the info log.
TEST_P(OTPServiceLimitsTest, Row) {
  const LimitCase& c = GetParam();
  cfg_.Limits = c.limits;
  // Refusals write to the info log, so TearDown's demand for an empty one has to be switched off.
  limited_ = true;
  metrics::Counter attempts, sends;
  svc_.counters.check_limited = &attempts;
  svc_.counters.send_limited = &sends;
  uint64_t want_attempts = 0, want_sends = 0;
  std::string latest;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const LimitStep& step = c.steps[i];
    // New for each step, so a refusal from an earlier step cannot be mistaken for this one's.
    service::Refusal refusal;
    errors::Error err;
    if (step.op == "wait") {
      repo_->Advance(step.retry_after);
      continue;
    }
    if (step.op == "send") {
      size_t before = sender_->Sent().size();
      err = svc_.SaveAndSendOTP(kPhone, &refusal);
      auto sent = sender_->Sent();
      // Moves only when a message really went out. After a refused send, "=" still means the
      // earlier code, which ResendAfter uses to show that the refusal did not replace it.
      if (sent.size() > before) latest = sent.back().text;
    } else {
      err = svc_.ValidateOTP(kPhone, step.code == "=" ? latest : step.code,
                             &refusal);
    }
    EXPECT_EQ(err.ok() ? "" : err.text(), step.want) << "step " << i;
    bool refused = step.want.starts_with("Too many");
    // The comparison adds 1 when true and 0 when false, so the expected totals follow from the
    // steps alone.
    want_attempts += step.want == "Too many attempts";
    want_sends += step.want == "Too many requests";
    EXPECT_EQ(refusal.refused, refused) << "step " << i;
    EXPECT_EQ(refusal.retry_after, refused ? step.retry_after : 0)
        << "step " << i;
  }
  EXPECT_EQ(sender_->Sent().size(), c.sent);
  EXPECT_EQ(attempts.Value(), want_attempts);
  EXPECT_EQ(sends.Value(), want_sends);
  std::string info = InfoLog(), lines;
  // Drops the time field from each line. In a line starting with kTime, the space before "level="
  // is at index 34, so copying starts at 35 and runs through the line feed; the search then goes
  // on from there.
  for (size_t at = 0; (at = info.find(" level=", at)) != std::string::npos;) {
    size_t end = info.find('\n', at);
    lines += info.substr(at + 1, end + 1 - at - 1);
    at = end;
  }
  EXPECT_EQ(lines, c.info);
  EXPECT_EQ(ErrorLog(), "");
}

// By position, the limits are wrong guesses allowed, single use, seconds between sends, sends per
// window and window length in seconds. In GuessLimit two wrong guesses use up the allowance, and
// the right one between them does not reset it, so the next check is refused and deletes the code.
// In SendQuota the window runs from the first send: 100 seconds in, 600 - 100 = 500 remain.
INSTANTIATE_TEST_SUITE_P(
    Table, OTPServiceLimitsTest,
    ::testing::Values(
        LimitCase{"GuessLimit",
                  {2, false, 0, 0, 0},
                  {{"check", "000000", "OTP not found or expired", 0},
                   {"send", "", "", 0},
                   {"check", "x", "OTP does not match", 0},
                   {"check", "=", "", 0},
                   {"check", "y", "OTP does not match", 0},
                   {"check", "=", "Too many attempts", 0},
                   {"check", "=", "OTP not found or expired", 0},
                   {"send", "", "", 0},
                   {"check", "=", "", 0}},
                  2,
                  "level=INFO msg=\"Too many attempts for +15550100: code "
                  "deleted\"\n"},
        LimitCase{"SingleUse",
                  {0, true, 0, 0, 0},
                  {{"send", "", "", 0},
                   {"check", "x", "OTP does not match", 0},
                   {"check", "=", "", 0},
                   {"check", "=", "OTP not found or expired", 0}},
                  1,
                  ""},
        LimitCase{"ResendAfter",
                  {0, false, 30, 0, 0},
                  {{"send", "", "", 0},
                   {"send", "", "Too many requests", 30},
                   {"check", "=", "", 0},  // the first code still holds
                   {"wait", "", "", 29},
                   {"send", "", "Too many requests", 1},
                   {"wait", "", "", 1},
                   {"send", "", "", 0}},
                  2,
                  "level=INFO msg=\"Too many requests for +15550100: no code "
                  "sent, retry after 30 s\"\n"
                  "level=INFO msg=\"Too many requests for +15550100: no code "
                  "sent, retry after 1 s\"\n"},
        LimitCase{"SendQuota",
                  {0, false, 0, 2, 600},
                  {{"send", "", "", 0},
                   {"wait", "", "", 100},
                   {"send", "", "", 0},
                   {"send", "", "Too many requests", 500},
                   {"wait", "", "", 500},
                   {"send", "", "", 0}},
                  3,
                  "level=INFO msg=\"Too many requests for +15550100: no code "
                  "sent, retry after 500 s\"\n"},
        // A quota without a window, or negative values, limit nothing.
        LimitCase{"NoWindow",
                  {-1, false, -5, 1, 0},
                  {{"send", "", "", 0},
                   {"send", "", "", 0},
                   {"check", "x", "OTP does not match", 0},
                   {"check", "x", "OTP does not match", 0},
                   {"check", "=", "", 0}},
                  2,
                  ""}),
    [](const ::testing::TestParamInfo<LimitCase>& row) {
      return std::string(row.param.name);
    });

// Failing stores fail closed: the replies and lines of today's failures,
// and nothing sent.
TEST_F(OTPServiceTest, LimitedOperationsFailClosed) {
  // Turns on every limit, so that both calls below have limits to apply when the store fails.
  cfg_.Limits = {5, true, 30, 5, 600};
  repo_->FailSave(kRefused);
  repo_->FailGet(kRefused);
  service::Refusal refusal;
  EXPECT_EQ(svc_.SaveAndSendOTP(kPhone, &refusal), kRefused);
  EXPECT_EQ(svc_.ValidateOTP(kPhone, "123456", &refusal), kRefused);
  // A broken store must come back as its own error and not pass for a limit being reached.
  EXPECT_FALSE(refusal.refused);
  EXPECT_TRUE(sender_->Sent().empty());
  const std::string cause =
      "dial tcp 127.0.0.1:6379: connect: connection refused\"\n";
  // Both lines carry the same time because the clock is fixed, and they stand in the order of the
  // calls: the send first, then the check.
  EXPECT_EQ(ErrorLog(), std::string(kTime) +
                            "level=ERROR msg=\"Error saving OTP to "
                            "repository: " +
                            cause + kTime +
                            "level=ERROR msg=\"Error retrieving OTP from "
                            "repository: " +
                            cause);
}

}  // namespace

// --- Access rules: one form per number, destinations, shared allowances ---

TEST(FormatNumberTest, OneFormPerNumber) {
  config::Limits e164;
  e164.PhoneFormat = "e164";
  struct Case {
    const char* phone;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"+15551234567", "+15551234567"},
      {"+1 555 123 4567", "+15551234567"},
      {"+1-555-123-4567", "+15551234567"},
      {"+1 (555) 123.4567", "+15551234567"},
      {" +44 20 7946 0958 ", "+442079460958"},
      {"+12345678", "+12345678"},                // 8 digits
      {"+123456789012345", "+123456789012345"},  // 15 digits
      {"+1234567", nullptr},                     // 7
      {"+1234567890123456", nullptr},            // 16
      {"15551234567", nullptr},                  // no +
      {"++15551234567", nullptr},
      {"+0 555 123 4567", nullptr},  // a country code never starts with 0
      {"+1 555 123 456a", nullptr},
      {"+1/555/1234567", nullptr},
      {"+1\t5551234567", nullptr},
      {"+1 555 123 4567\n", nullptr},
      {"+１5551234567", nullptr},  // a full-width digit
      {"", nullptr},
      {"+", nullptr},
      {"--()..", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = service::FormatNumber(e164, c.phone);
    EXPECT_EQ(got.value_or("<refused>"), c.want ? c.want : "<refused>")
        << c.phone;
    // As written, every number passes unchanged.
    EXPECT_EQ(service::FormatNumber(config::Limits{}, c.phone), c.phone);
  }
}

TEST(DestinationRuleTest, DeniedWinsOverAllowed) {
  config::Limits l;
  l.AllowedPrefixes = {"+1", "+44"};
  l.DeniedPrefixes = {"+1900", "+44870", "+1"};
  config::Limits deny_only;
  deny_only.DeniedPrefixes = {"+1900"};
  struct Case {
    const config::Limits* limits;
    const char* number;
    int want;
  };
  const Case cases[] = {
      {&l, "+4420794609", service::kAllowed},
      {&l, "+4487012345", 1},
      {&l, "+19005550100", 0},  // the first denied prefix that matches
      {&l, "+15550100", 2},
      {&l, "+4915112345678", service::kNotAllowed},
      {&l, "", service::kNotAllowed},
      {&deny_only, "+4915112345678", service::kAllowed},
      {&deny_only, "+19005550100", 0},
      {&deny_only, "+190", service::kAllowed},
      // Without phone_format a deny list still sees through separators.
      {&deny_only, "+1 900 555 0100", 0},
      {&deny_only, "(+1) 900-555.0100", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::DestinationRule(*c.limits, c.number), c.want)
        << c.number;
  }
}

// The order of a send's checks, and what a refusal at each leaves of the
// later ones: format, destination, the total and the key's allowance, then
// the per-number limits, which give back what they refuse.
TEST_F(OTPServiceTest, AccessChecksInOrder) {
  using Kind = service::Refusal::Kind;
  limited_ = true;
  cfg_.Limits.PhoneFormat = "e164";
  cfg_.Limits.AllowedPrefixes = {"+1", "+44"};
  cfg_.Limits.DeniedPrefixes = {"+1900"};
  cfg_.Limits.MaxSendsTotal = 3;
  cfg_.Limits.TotalWindow = 600;
  cfg_.Limits.ResendAfter = 30;
  cfg_.API.Keys = {{"k", std::string(64, 'a'), 2, 100},
                   {"free", std::string(64, 'b'), 0, 0}};
  metrics::Registry registry;
  svc_.counters = service::NewOTPCounters(registry, true);
  service::AddAccessCounters(registry, cfg_, &svc_.counters);
  const service::OTPService keyed = svc_.ForKey(cfg_.API.Keys[0]);
  const service::OTPService free = svc_.ForKey(cfg_.API.Keys[1]);
  struct Step {
    const service::OTPService* svc;
    const char* op;  // "send", or "check" with the latest code sent
    const char* phone;
    const char* want;  // the error's text; "" for success
    Kind kind;
    int64_t retry_after;
  };
  const Step steps[] = {
      {&keyed, "send", "+1 555 000 0001", "", Kind::kLimit, 0},
      // Another spelling of the same number: the per-number wait applies,
      // and the allowances it took are given back.
      {&keyed, "send", "+1-555-000-0001", "Too many requests", Kind::kLimit,
       30},
      {&keyed, "send", "1555", "invalid phone number", Kind::kInvalidNumber, 0},
      {&keyed, "send", "+1 900 555 0000", "Destination not allowed",
       Kind::kDestination, 0},
      {&keyed, "send", "+4915100000000", "Destination not allowed",
       Kind::kDestination, 0},
      {&keyed, "send", "+15550000002", "", Kind::kLimit, 0},
      {&keyed, "send", "+15550000003", "Too many requests", Kind::kLimit, 100},
      {&keyed, "send", "+15550000003", "Too many requests", Kind::kLimit, 100},
      {&free, "send", "+15550000004", "", Kind::kLimit, 0},
      {&free, "send", "+15550000005", "Too many requests", Kind::kLimit, 600},
      {&keyed, "send", "+15550000005", "Too many requests", Kind::kLimit, 600},
      {&free, "check", "+1 (555) 000-0004", "", Kind::kLimit, 0},
      {&free, "check", "555", "invalid phone number", Kind::kInvalidNumber, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    service::Refusal refusal;
    errors::Error err;
    if (std::string(s.op) == "send") {
      err = s.svc->SaveAndSendOTP(s.phone, &refusal);
    } else {
      err = s.svc->ValidateOTP(s.phone, sender_->Sent().back().text, &refusal);
    }
    EXPECT_EQ(err.ok() ? "" : err.text(), s.want) << "step " << i;
    EXPECT_EQ(refusal.refused, !err.ok()) << "step " << i;
    EXPECT_EQ(refusal.kind, s.kind) << "step " << i;
    EXPECT_EQ(refusal.retry_after, s.retry_after) << "step " << i;
  }
  std::vector<std::string> to;
  for (const auto& m : sender_->Sent()) to.push_back(m.destination);
  EXPECT_EQ(to, (std::vector<std::string>{"+15550000001", "+15550000002",
                                          "+15550000004"}));
  EXPECT_EQ(svc_.counters.send_limited->Value(), 5u);
  EXPECT_EQ(svc_.counters.send_invalid_number->Value(), 1u);
  EXPECT_EQ(svc_.counters.check_invalid_number->Value(), 1u);
  EXPECT_EQ(svc_.counters.denied[0]->Value(), 1u);
  EXPECT_EQ(svc_.counters.not_allowed->Value(), 1u);
  // One line for the per-number wait, and one per used-up allowance.
  std::string info = InfoLog();
  for (const char* line :
       {"msg=\"Too many requests for +15550000001: no code sent, retry after "
        "30 s\"",
        "msg=\"Key k reached its quota: 2 codes per 100 s; no code sent with "
        "it for 100 s\"",
        "msg=\"Send ceiling reached: 3 codes per 600 s; no code sent for 600 "
        "s\""}) {
    size_t at = info.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << info;
    EXPECT_EQ(info.find(line, at + 1), std::string::npos) << line;
  }
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 3) << info;
  EXPECT_EQ(ErrorLog(), "");
}
