#include "internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace {

using config::Config;

// The members of a Config, in one comparable form.
std::string Show(const Config& c) {
  std::ostringstream out;
  out << "env=" << c.Env << "|db.address=" << c.Database.Address
      << "|db.password=" << c.Database.Password << "|db.db=" << c.Database.DB
      << "|http.address=" << c.HTTPServer.Address
      << "|http.read_header_timeout=" << c.HTTPServer.ReadHeaderTimeout
      << "|http.read_timeout=" << c.HTTPServer.ReadTimeout
      << "|http.write_timeout=" << c.HTTPServer.WriteTimeout
      << "|http.idle_timeout=" << c.HTTPServer.IdleTimeout
      << "|http.max_connections=" << c.HTTPServer.MaxConnections
      << "|http.max_connections_per_client="
      << c.HTTPServer.MaxConnectionsPerClient
      << "|http.park_idle=" << c.HTTPServer.ParkIdle
      << "|http.threads=" << c.HTTPServer.Threads
      << "|smpp.address=" << c.SMPP.Addr << "|smpp.user=" << c.SMPP.User
      << "|smpp.password=" << c.SMPP.Pass
      << "|smpp.src=" << c.SMPP.Src_Phone_Number
      << "|smpp.fallback_address=" << c.SMPP.FallbackAddr
      << "|smpp.binds=" << c.SMPP.Binds << "|smpp.max_rate=" << c.SMPP.MaxRate
      << "|smpp.window=" << c.SMPP.Window << "|smpp.max_wait=" << c.SMPP.MaxWait
      << "|smpp.receipts=" << c.SMPP.Receipts
      << "|smpp.receipt_window=" << c.SMPP.ReceiptWindow
      << "|admin.address=" << c.Admin.Address
      << "|limits=" << c.Limits.MaxAttempts << "," << c.Limits.SingleUse << ","
      << c.Limits.ResendAfter << "," << c.Limits.MaxSends << ","
      << c.Limits.SendWindow;
  return out.str();
}

// Starts from a default Config and lets fill set what a document should change. Since Show prints
// the untouched fields too, a case also checks that the document left those at their defaults.
Config Make(std::function<void(Config&)> fill) {
  Config c;
  fill(c);
  return c;
}

// Stands alone before syntax errors, an empty document and failures that stop decoding. A file
// that cannot be opened gets no such prefix, as FileErrors shows.
const std::string kPrefix = "config file parsing error: ";
// Heads the collected errors: each one follows as a newline, two spaces and "line N: ...". It is
// built from kPrefix, so it must stay below it: within one source file these strings are
// initialized in the order written.
const std::string kUnmarshal = kPrefix + "yaml: unmarshal errors:";

// ---------------------------------------------------------------------------
// Documents that load

struct LoadCase {
  // Printed when the case fails, since the YAML itself can be long.
  const char* name;
  const char* yaml;
  // The whole Config expected, defaults included, not just the keys the document sets.
  Config want;
};

TEST(DecodeConfigTest, Loads) {
  const LoadCase cases[] = {
      {"every key",
       "env: production\n"
       "database:\n"
       "  address: localhost:6379\n"
       "  password: s3cret\n"
       "  db: 2\n"
       "http_server:\n"
       "  address: :8080\n"
       "smpp:\n"
       "  address: smsc:2775\n"
       "  user: otp\n"
       "  password: pw\n"
       "  src_phone_num: \"12345\"\n",
       Make([](Config& c) {
         c.Env = "production";
         c.Database = {"localhost:6379", "s3cret", 2};
         c.HTTPServer.Address = ":8080";
         c.SMPP = {"smsc:2775", "otp", "pw", "12345"};
       })},
      {"flow style",
       "{env: test, database: {db: 7}, smpp: {user: 'u', password: \"p\"}}",
       Make([](Config& c) {
         c.Env = "test";
         c.Database.DB = 7;
         c.SMPP.User = "u";
         c.SMPP.Pass = "p";
       })},
      {"admin listener",
       "admin:\n  address: 127.0.0.1:9090\n  path: /ignored\n",
       Make([](Config& c) { c.Admin.Address = "127.0.0.1:9090"; })},
      {"admin section null or empty", "admin:\nother: {admin: x}\n", Config{}},
      {"lone document marker", "---\n", Config{}},
      {"null document", "--- ~\n# nothing else\n", Config{}},
      {"nulls leave zero values",
       "env: ~\ndatabase:\nhttp_server: null\nsmpp: {address: Null, user: "
       "NULL}\n",
       Config{}},
      {"null db", "database: {db: ~, address: a, password: !!null ~}\n",
       Make([](Config& c) { c.Database.Address = "a"; })},
      {"unknown keys ignored at every level, keys byte for byte",
       "Env: Production\n"
       "ENV: X\n"
       "http-server: {address: ':1'}\n"
       "extra: [1, {a: 1, a: 2}, !!int oops]\n"
       "database:\n"
       "  Address: nowhere\n"
       "  db_name: [x]\n"
       "  db: 3\n"
       "smpp: {src_phone_num_: 1, 'src_phone_num ': 2}\n",
       Make([](Config& c) { c.Database.DB = 3; })},
      {"sequence and mapping keys are unknown keys",
       "? [a, b]\n"
       ": 1\n"
       "? {a: 1}\n"
       ": [x]\n"
       "[a]: 2\n"
       "[b]: 3\n"
       "{a: 2}: 4\n"
       "[]: 5\n"
       "{}: 6\n"
       "[[a], {b: c}]: 7\n"
       "[[a], {b: d}]: 8\n"
       "env: prod\n"
       "database:\n"
       "  ? [db]\n"
       "  : oops\n"
       "  db: 2\n"
       "  [address]: x\n"
       "  {address: y}: z\n"
       "smpp: &s\n"
       "  ? &k [*s]\n"
       "  : 1\n"
       "  ? [[*k]]\n"
       "  : 2\n"
       "  user: u\n"
       "http_server:\n"
       "  <<: {[address]: a, address: ':1'}\n",
       Make([](Config& c) {
         c.Env = "prod";
         c.Database.DB = 2;
         c.SMPP.User = "u";
         c.HTTPServer.Address = ":1";
       })},
      {"strings keep the scalar text as written",
       "env: Test\n"
       "database: {address: 0x1F, password: +1e5}\n"
       "http_server: {address: true}\n"
       "smpp:\n"
       "  address: 2024-03-05\n"
       "  user: 'it''s'\n"
       "  password: \"tab\\there \\u00e9\"\n"
       "  src_phone_num: 007\n",
       Make([](Config& c) {
         c.Env = "Test";
         c.Database.Address = "0x1F";
         c.Database.Password = "+1e5";
         c.HTTPServer.Address = "true";
         c.SMPP = {"2024-03-05", "it's", "tab\there \xc3\xa9", "007"};
       })},
      {"block scalars and multi-line plain",
       "env: |\n  two\n  lines\nsmpp:\n  user: >-\n    folded\n    text\n"
       "  password: a\n    b\n",
       Make([](Config& c) {
         c.Env = "two\nlines\n";
         c.SMPP.User = "folded text";
         c.SMPP.Pass = "a b";
       })},
      {"tagged strings",
       "env: !!str 12\nsmpp: {user: !custom x, password: !!binary cHc=}\n",
       Make([](Config& c) {
         c.Env = "12";
         c.SMPP.User = "x";
         c.SMPP.Pass = "pw";
       })},
      {"only the first document",
       "env: first\n---\nenv: second\n---\n{[ not even valid\n",
       Make([](Config& c) { c.Env = "first"; })},
      {"anchors and aliases",
       "base: &addr localhost:1\n"
       "database: &db {address: *addr, db: 4}\n"
       "http_server: {address: *addr}\n"
       "copy: *db\n",
       Make([](Config& c) {
         c.Database = {"localhost:1", "", 4};
         c.HTTPServer.Address = "localhost:1";
       })},
      {"merge keys: own keys win, then earlier merged maps",
       "a: &a {address: from-a, password: pa}\n"
       "b: &b {address: from-b, password: pb, db: 9}\n"
       "database:\n"
       "  password: own\n"
       "  <<: [*a, *b]\n"
       "smpp:\n"
       "  <<: {user: merged, address: merged}\n"
       "  address: own\n",
       Make([](Config& c) {
         c.Database = {"from-a", "own", 9};
         c.SMPP.User = "merged";
         c.SMPP.Addr = "own";
       })},
      {"listener limits",
       "http_server:\n"
       "  address: 127.0.0.1:8080\n"
       "  read_header_timeout: 10\n"
       "  read_timeout: 0x1E\n"
       "  write_timeout: 30.9\n"
       "  idle_timeout: 1_20\n"
       "  max_connections: 100000\n"
       "  max_connections_per_client: -1\n"
       "  park_idle: True\n"
       "  threads: 0x8\n",
       Make([](Config& c) {
         c.HTTPServer.Threads = 8;
         c.HTTPServer.Address = "127.0.0.1:8080";
         c.HTTPServer.ReadHeaderTimeout = 10;
         c.HTTPServer.ReadTimeout = 30;
         c.HTTPServer.WriteTimeout = 30;
         c.HTTPServer.IdleTimeout = 120;
         c.HTTPServer.MaxConnections = 100000;
         c.HTTPServer.MaxConnectionsPerClient = -1;
         c.HTTPServer.ParkIdle = true;
       })},
      {"park_idle false, limits null",
       "http_server: {park_idle: false, idle_timeout: ~, max_connections: }\n",
       Config{}},
      {"SMSC pacing, binds and fallback, integers as db takes them",
       "smpp:\n"
       "  address: smsc1:2775\n"
       "  fallback_address: smsc2:2775\n"
       "  binds: 0x2\n"
       "  max_rate: 5_0\n"
       "  window: 10.9\n"
       "  max_wait: 2000\n",
       Make([](Config& c) {
         c.SMPP.Addr = "smsc1:2775";
         c.SMPP.FallbackAddr = "smsc2:2775";
         c.SMPP.Binds = 2;
         c.SMPP.MaxRate = 50;
         c.SMPP.Window = 10;
         c.SMPP.MaxWait = 2000;
       })},
      {"delivery receipts",
       "smpp:\n"
       "  receipts: true\n"
       "  receipt_window: 3600\n",
       Make([](Config& c) {
         c.SMPP.Receipts = true;
         c.SMPP.ReceiptWindow = 3600;
       })},
      {"limits",
       "limits:\n"
       "  max_attempts: 5\n"
       "  single_use: true\n"
       "  resend_after: 0x1e\n"
       "  max_sends: 5.9\n"
       "  send_window: 600\n"
       "  burst: 3\n",
       Make([](Config& c) {
         c.Limits = {5, true, 30, 5, 600};
       })},
      {"limits empty, null or partly set",
       "limits: {single_use: false, max_attempts: ~, resend_after: -1}\n",
       Make([](Config& c) { c.Limits.ResendAfter = -1; })},
      {"comments everywhere",
       "# head\nenv: prod # trailing\n# between\ndatabase: # section\n"
       "  db: 1 # one\n",
       Make([](Config& c) {
         c.Env = "prod";
         c.Database.DB = 1;
       })},
  };
  for (const LoadCase& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(Show(*got), Show(c.want)) << c.name;
  }
}

// The keys that point the store at a Redis Cluster or at sentinels, and
// the replica acknowledgement, shown in one comparable form.
std::string ShowTopology(const config::Database& d) {
  // Each item is followed by a semicolon rather than separated by one, so that an empty item can
  // be seen: the list [a:1, 7000, ~] shows as "a:1;7000;;", while an empty list shows nothing
  // between the brackets.
  std::string out = "cluster=[";
  for (const std::string& s : d.Cluster) out += s + ";";
  out += "] master=" + d.Sentinel.Master + " sentinels=[";
  for (const std::string& s : d.Sentinel.Addresses) out += s + ";";
  return out + "] wait_replicas=" + std::to_string(d.WaitReplicas);
}

// Covers the database keys that Show does not print. A null item stays in the list as an empty
// string instead of being dropped, a number such as 7000 is taken as text, and one item of the
// wrong kind makes the whole document fail.
TEST(DecodeConfigTest, RedisTopologyKeys) {
  struct {
    const char* yaml;
    std::string want;  // ShowTopology, or the error text
  } cases[] = {
      {"database:\n  address: a:1\n",
       "cluster=[] master= sentinels=[] wait_replicas=0"},
      {"database:\n  cluster: [127.0.0.1:7000, 127.0.0.1:7001]\n",
       "cluster=[127.0.0.1:7000;127.0.0.1:7001;] master= sentinels=[] "
       "wait_replicas=0"},
      {"database:\n  cluster:\n    - a:1\n    - 7000\n    - ~\n",
       "cluster=[a:1;7000;;] master= sentinels=[] wait_replicas=0"},
      {"database:\n  cluster: []\n  wait_replicas: ~\n",
       "cluster=[] master= sentinels=[] wait_replicas=0"},
      {"database:\n  cluster: [s:1]\n  other: [1]\n  wait_replicas: 0x2\n",
       "cluster=[s:1;] master= sentinels=[] wait_replicas=2"},
      {"s: &s [x:1]\ndatabase: {cluster: *s, wait_replicas: 1.5}\n",
       "cluster=[x:1;] master= sentinels=[] wait_replicas=1"},
      {"database:\n  sentinel:\n    master: otp\n    addresses: [s:1, s:2]\n"
       "    other: 1\n  sentinel2: ~\n",
       "cluster=[] master=otp sentinels=[s:1;s:2;] wait_replicas=0"},
      {"database:\n  sentinel: ~\n",
       "cluster=[] master= sentinels=[] wait_replicas=0"},
      // Wrong kinds: a list wants a sequence, an item a scalar.
      {"database:\n  cluster: a:1\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!str `a:1` into []string"},
      {"database:\n  cluster: {a: 1}\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!map into []string"},
      {"database:\n  cluster: [a:1, [b], c:3]\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!seq into string"},
      {"database:\n  sentinel: [a:1]\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!seq into config.Sentinel"},
      {"database:\n  sentinel:\n    addresses: s:1\n",
       kUnmarshal + "\n  line 3: cannot unmarshal !!str `s:1` into []string"},
      {"database:\n  sentinel: {master: a, master: b}\n",
       kUnmarshal +
           "\n  line 2: mapping key \"master\" already defined at line 2"},
      {"database:\n  wait_replicas: \"1\"\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!str `1` into int"},
      {"database:\n  wait_replicas: true\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!bool `true` into int"},
      {"database:\n  cluster: [a:1]\n  cluster: [b:1]\n",
       kUnmarshal +
           "\n  line 3: mapping key \"cluster\" already defined at line 2"},
  };
  for (const auto& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    // Folds success and failure into one string, so that a single table can hold both. A document
    // that fails where it should load, or the reverse, shows up as a plain mismatch with the error
    // or the settings in the message.
    std::string shown =
        got.ok() ? ShowTopology(got->Database) : got.error().text();
    EXPECT_EQ(shown, c.want) << c.yaml;
  }
}

struct DBCase {
  // Pasted after "db: " unquoted, so that tags and quotes in it are read as YAML.
  const char* value;
  int64_t want;
};

// Pins down which spellings of a number the integer fields accept and what they give. Values
// outside the range of int64_t are among the failures in Fails.
TEST(DecodeConfigTest, DatabaseNumberForms) {
  // The prefix picks the base: 010 and 0o17 are octal (8 and 15), 0x1F is hexadecimal and 0b101
  // binary. Fractions are cut towards zero, so 1.9 gives 1, -1.9 gives -1 and .5 gives 0. A quoted
  // "6" is accepted only thanks to its !!int tag; without a tag a quoted number is a string and is
  // refused. The last three sit exactly on the limits of int64_t.
  const DBCase cases[] = {
      {"0", 0},
      {"15", 15},
      {"+15", 15},
      {"-3", -3},
      {"1_000", 1000},
      {"010", 8},
      {"0o17", 15},
      {"0x1F", 31},
      {"0b101", 5},
      {"-0x10", -16},
      {"08", 8},  // not octal: a decimal float
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {".5", 0},
      {"!!float 5", 5},
      {"!!int \"6\"", 6},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
  };
  for (const DBCase& c : cases) {
    std::string text = std::string("database:\n  db: ") + c.value + "\n";
    errors::Result<Config> got = config::DecodeConfig(text);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().text();
    EXPECT_EQ(got->Database.DB, c.want) << c.value;
  }
}

// Pipeline is not part of what Show prints, so both its accepted and its refused forms are checked
// here. An absent key and a null both leave it false.
TEST(DecodeConfigTest, PipelineFlag) {
  struct Case {
    const char* yaml;
    bool want;
  };
  const Case cases[] = {
      {"database:\n  address: a\n", false},
      {"database:\n  pipeline: true\n", true},
      {"database:\n  pipeline: false\n", false},
      {"database:\n  pipeline: True\n", true},
      {"database:\n  pipeline: ~\n", false},
      {"database: {pipeline: !!bool true, db: 2}\n", true},
  };
  for (const Case& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    ASSERT_TRUE(got.ok()) << c.yaml << ": " << got.error().text();
    EXPECT_EQ(got->Database.Pipeline, c.want) << c.yaml;
  }
  // Only the part after the common heading is listed. The words yes and "true" in quotes are
  // strings to this decoder and 1 is an integer; none of them is converted to a boolean.
  const std::pair<const char*, std::string> failures[] = {
      {"database:\n  pipeline: yes\n",
       "line 2: cannot unmarshal !!str `yes` into bool"},
      {"database:\n  pipeline: 1\n",
       "line 2: cannot unmarshal !!int `1` into bool"},
      {"database:\n  pipeline: \"true\"\n",
       "line 2: cannot unmarshal !!str `true` into bool"},
      {"database:\n  pipeline: [true]\n",
       "line 2: cannot unmarshal !!seq into bool"},
      {"database:\n  pipeline: true\n  pipeline: false\n",
       "line 3: mapping key \"pipeline\" already defined at line 2"},
  };
  for (const auto& [yaml, line] : failures) {
    errors::Result<Config> got = config::DecodeConfig(yaml);
    ASSERT_FALSE(got.ok()) << yaml;
    // The newline and two spaces are the separator that stands before every collected error, hence
    // not repeated in the table.
    EXPECT_EQ(got.error().text(), kUnmarshal + "\n  " + line) << yaml;
  }
}

// The sms section: every key, the mappings in document order, and the
// defaults Normalize fills only when the section sets anything.
TEST(DecodeConfigTest, SmsSection) {
  errors::Result<Config> got = config::DecodeConfig(
      "sms:\n"
      "  template: \"{code} is your {brand} code\"\n"
      "  brand: Acme\n"
      "  templates:\n"
      "    fr: \"{code} est votre code {brand}\"\n"
      "    ru: \"{code} — ваш код\"\n"
      "  locale_by_prefix: {\"+33\": fr, +7: ru}\n"
      "  app_hash: FA+9qCX9VSu\n"
      "  domain: example.com\n"
      "  coding: ucs2\n"
      "  long: payload\n"
      "  max_parts: 6\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  const config::SMS& s = got->SMS;
  EXPECT_EQ(s.Template, "{code} is your {brand} code");
  EXPECT_EQ(s.Brand, "Acme");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.Templates, (Pairs{{"fr", "{code} est votre code {brand}"},
                                {"ru", "{code} — ваш код"}}));
  EXPECT_EQ(s.LocaleByPrefix, (Pairs{{"+33", "fr"}, {"+7", "ru"}}));
  EXPECT_EQ(s.AppHash, "FA+9qCX9VSu");
  EXPECT_EQ(s.Domain, "example.com");
  EXPECT_EQ(s.Coding, "ucs2");
  EXPECT_EQ(s.Long, "payload");
  EXPECT_EQ(s.MaxParts, 6);
  EXPECT_TRUE(config::CheckSMS(config::Normalize(*got).SMS).ok());

  Config absent = config::Normalize(*config::DecodeConfig("sms:\n"));
  EXPECT_FALSE(config::SMSEnabled(absent.SMS));
  EXPECT_EQ(absent.SMS.Coding, "");
  EXPECT_EQ(absent.SMS.MaxParts, 0);
  Config defaults =
      config::Normalize(*config::DecodeConfig("sms: {template: x}\n"));
  EXPECT_EQ(defaults.SMS.Coding, "auto");
  EXPECT_EQ(defaults.SMS.Long, "udh");
  EXPECT_EQ(defaults.SMS.MaxParts, 4);
  Config capped = config::Normalize(
      *config::DecodeConfig("sms: {template: x, max_parts: 1000}\n"));
  EXPECT_EQ(capped.SMS.MaxParts, 255);

  errors::Result<Config> wrong =
      config::DecodeConfig("sms:\n  templates: [fr]\n");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(
      wrong.error().text(),
      kUnmarshal + "\n  line 2: cannot unmarshal !!seq into map[string]string");
}

// Uses limits.single_use to check the three accepted spellings of each word, and one with an
// explicit tag.
TEST(DecodeConfigTest, BooleanForms) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},        {"True", true},   {"TRUE", true},
      {"false", false},      {"False", false}, {"FALSE", false},
      {"!!bool true", true},
  };
  for (const auto& [value, want] : cases) {
    std::string text = std::string("limits:\n  single_use: ") + value + "\n";
    errors::Result<Config> got = config::DecodeConfig(text);
    ASSERT_TRUE(got.ok()) << value << ": " << got.error().text();
    EXPECT_EQ(got->Limits.SingleUse, want) << value;
  }
}

// ---------------------------------------------------------------------------
// Documents that fail

struct FailCase {
  std::string yaml;
  // The complete text, heading included, with several errors in the order in which they are
  // reported.
  std::string error;
};

// Three kinds of failure are told apart by their heading. Empty input and syntax errors have
// kPrefix alone; wrong types and repeated keys are collected under kUnmarshal, so one document can
// report several; and a few failures, such as a bad merge or an anchor that contains itself, end
// decoding with just that error, again under kPrefix alone.
TEST(DecodeConfigTest, Fails) {
  const auto db = [](const char* v) {
    return std::string("database:\n  db: ") + v + "\n";
  };
  // Shortened values are cut by bytes, not characters. The six two-byte letters in one case make
  // 12 bytes, over the limit of 10, so 7 are kept: three whole letters and the first byte of the
  // fourth. The minus sign counts too, which is why -9223372036854775809 appears as -922337 and
  // three dots. The tag shown is the type the decoder settled on: 1e400, too large for a double,
  // is reported as !!str.
  const FailCase cases[] = {
      {"", kPrefix + "EOF"},
      {"\n  \n\n", kPrefix + "EOF"},
      {"# just a comment\n# and another\n", kPrefix + "EOF"},
      {"env: a\nenv b\nc: d\n",
       kPrefix + "yaml: line 3: could not find expected ':'"},
      {"env: a\n database: b\n",
       kPrefix +
           "yaml: line 2: mapping values are not allowed in this context"},
      {"env: *missing\n",
       kPrefix + "yaml: line 1: unknown anchor 'missing' referenced"},
      // db takes integers only.
      {"database:\n  db: \"2\"\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!str `2` into int"},
      {"database: {db: '2'}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `2` into int"},
      {"database: {db: true}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!bool `true` into int"},
      {"database: {db: False}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!bool `False` into int"},
      {"database: {db: yes}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `yes` into int"},
      // So do the SMSC's numbers; each wrong one is reported.
      {"smpp: {binds: '2', max_rate: true, window: [1], max_wait: x}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `2` into int" +
           "\n  line 1: cannot unmarshal !!bool `true` into int" +
           "\n  line 1: cannot unmarshal !!seq into int" +
           "\n  line 1: cannot unmarshal !!str `x` into int"},
      {"smpp:\n  window: 1\n  window: 2\n",
       kUnmarshal +
           "\n  line 3: mapping key \"window\" already defined at line 2"},
      {"database: {db: 2024-03-05}",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!timestamp `2024-03-05` into int"},
      {"database: {db: 2001-12-14T21:59:43Z}",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!timestamp `2001-12...` into int"},
      {"database: {db: 9223372036854775808}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `9223372...` into int"},
      {"database: {db: 0xFFFFFFFFFFFFFFFF}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `0xFFFFF...` into int"},
      {"database: {db: 99999999999999999999}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `9999999...` into int"},
      {"database: {db: -9223372036854775809}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `-922337...` into int"},
      {"database: {db: 0x10000000000000000}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `0x10000...` into int"},
      {"database: {db: !!int 99999999999999999999}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `9999999...` into int"},
      {"database: {db: 99999999999999999999.0}",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!float `9999999...` into int"},
      {"database: {db: 1e19}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!float `1e19` into int"},
      {"database: {db: -1e19}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!float `-1e19` into int"},
      {"database: {db: 9223372036854775808.0}",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!float `9223372...` into int"},
      {"database: {db: .inf}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!float `.inf` into int"},
      {"database: {db: -.inf}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!float `-.inf` into int"},
      {"database: {db: .nan}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!float `.nan` into int"},
      {"database: {db: 1e400}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `1e400` into int"},
      {"database: {db: <<}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!merge `<<` into int"},
      {"database: {db: !num 5}",
       kUnmarshal + "\n  line 1: cannot unmarshal !num `5` into int"},
      {db("[1]"), kUnmarshal + "\n  line 2: cannot unmarshal !!seq into int"},
      {db("{a: 1}"),
       kUnmarshal + "\n  line 2: cannot unmarshal !!map into int"},
      // A tag written on a collection is named, with no value part.
      {db("!list [1]"),
       kUnmarshal + "\n  line 2: cannot unmarshal !list into int"},
      {db("!custom {a: 1}"),
       kUnmarshal + "\n  line 2: cannot unmarshal !custom into int"},
      {"env: !custom [1]\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !custom into string"},
      {"smpp: !!seq [1]\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!seq into config.SMPP"},
      {"x: &x !custom [1]\ndatabase: {db: *x}\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !custom into int"},
      // The listener's limits are integers, park_idle a boolean word.
      {"http_server: {idle_timeout: 10s}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `10s` into int"},
      {"http_server: {max_connections: \"5\"}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `5` into int"},
      {"http_server: {park_idle: yes}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `yes` into bool"},
      {"http_server: {park_idle: 1}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"http_server: {park_idle: \"true\"}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"http_server: {park_idle: [true]}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!seq into bool"},
      {"http_server:\n  read_timeout: 1\n  read_timeout: 2\n",
       kUnmarshal +
           "\n  line 3: mapping key \"read_timeout\" already defined at "
           "line 2"},
      // Booleans are YAML's true and false only.
      {"limits: {single_use: yes}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `yes` into bool"},
      {"limits: {single_use: \"true\"}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"limits: {single_use: 1}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"limits: {single_use: [true]}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!seq into bool"},
      {"limits: {max_attempts: \"5\"}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `5` into int"},
      {"limits: {send_window: false}",
       kUnmarshal + "\n  line 1: cannot unmarshal !!bool `false` into int"},
      {"limits: on\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!str `on` into config.Limits"},
      {"limits:\n  max_sends: 1\n  max_sends: 2\n",
       kUnmarshal +
           "\n  line 3: mapping key \"max_sends\" already defined at line 2"},
      // String settings take scalars only.
      {"env: [a, b]\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!seq into string"},
      {"smpp:\n  user:\n    name: x\n",
       kUnmarshal + "\n  line 3: cannot unmarshal !!map into string"},
      // Sections and the document must be mappings.
      {"database: redis\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!str `redis` into config.Database"},
      {"database: \"\"\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!str `` into config.Database"},
      {"http_server: 8080\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!int `8080` into config.HTTPServer"},
      {"smpp:\n  - address\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!seq into config.SMPP"},
      {"admin: 9090\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!int `9090` into config.Admin"},
      {"admin:\n  address: [a]\n",
       kUnmarshal + "\n  line 2: cannot unmarshal !!seq into string"},
      {"hello\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!str `hello` into config.Config"},
      {"--- 42\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!int `42` into config.Config"},
      {"- env: x\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!seq into config.Config"},
      // The value in an error line: whole up to 10 bytes, else 7 and "...".
      {"database: abcdefghij\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `abcdefghij` into "
                    "config.Database"},
      {"database: abcdefghijk\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `abcdefg...` into "
                    "config.Database"},
      {"database: \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3"
                    "\xa9\xc3...` into config.Database"},
      // An alias is reported at the aliased node's line.
      {"n: &n \"1\"\n\ndatabase:\n  db: *n\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `1` into int"},
      // Repeated keys: every repetition, against the first occurrence.
      {"smpp:\n  address: a\n  user: u\n  address: b\n",
       kUnmarshal +
           "\n  line 4: mapping key \"address\" already defined at line 2"},
      {"unknown: 1\nunknown: 2\n",
       kUnmarshal +
           "\n  line 2: mapping key \"unknown\" already defined at line 1"},
      {"a: 1\nb: 2\nb: 3\na: 4\na: 5\n",
       kUnmarshal + "\n  line 3: mapping key \"b\" already defined at line 2"
                    "\n  line 4: mapping key \"a\" already defined at line 1"
                    "\n  line 5: mapping key \"a\" already defined at line 1"},
      {"env: x\n'env': y\n",
       kUnmarshal +
           "\n  line 2: mapping key \"env\" already defined at line 1"},
      {"\"a\\tb\\\"\\u00e9\\u200b\\x01\": 1\n\"a\\tb\\\"\\u00e9\\u200b\\x01\": "
       "2\n",
       kUnmarshal + "\n  line 2: mapping key \"a\\tb\\\"\xc3\xa9\\u200b\\x01\" "
                    "already defined at line 1"},
      // Sequence and mapping keys repeat when their items do, aliases
      // followed; tags do not count.
      {"[a, b]: 1\nenv: x\n[a, b]: 2\n",
       kUnmarshal + "\n  line 3: mapping key \"\" already defined at line 1"},
      {"l: &l [a, {b: c}]\nsmpp:\n  ? *l\n  : 1\n  ? [a, !x {b: c}]\n  : 2\n",
       kUnmarshal + "\n  line 5: mapping key \"\" already defined at line 3"},
      {"{a: [1]}: 1\n{a: [2]}: 2\n{a: [1]}: 3\n",
       kUnmarshal + "\n  line 3: mapping key \"\" already defined at line 1"},
      {"k: &k user\nsmpp: {*k : a, user: b}\n",
       kUnmarshal +
           "\n  line 2: mapping key \"user\" already defined at line 2"},
      // A mapping with a repeated key contributes nothing, not even its
      // wrong values; decoding goes on elsewhere.
      {"env: [x]\n"
       "database:\n"
       "  db: \"1\"\n"
       "smpp:\n"
       "  address: a\n"
       "  address: b\n"
       "  user: [u]\n"
       "http_server: 5\n",
       kUnmarshal +
           "\n  line 1: cannot unmarshal !!seq into string"
           "\n  line 3: cannot unmarshal !!str `1` into int"
           "\n  line 6: mapping key \"address\" already defined at line 5"
           "\n  line 8: cannot unmarshal !!int `5` into config.HTTPServer"},
      {"env: x\nenv: y\ndatabase: {db: bad}\n",
       kUnmarshal +
           "\n  line 2: mapping key \"env\" already defined at line 1"},
      // Structural failures stop decoding with one error.
      {"database: {db: !!int abc}\nenv: [x]\n",
       kPrefix + "yaml: cannot decode !!str `abc` as a !!int"},
      {"env: !!bool maybe\n",
       kPrefix + "yaml: cannot decode !!str `maybe` as a !!bool"},
      {"env: !!binary '%%%'\n",
       kPrefix + "yaml: !!binary value contains invalid base64 data"},
      {"database:\n  <<: 5\n",
       kPrefix +
           "yaml: map merge requires map or sequence of maps as the value"},
      {"x: &x [1]\ndatabase:\n  <<: *x\n",
       kPrefix +
           "yaml: map merge requires map or sequence of maps as the value"},
      {"database: &d\n  <<: *d\n",
       kPrefix + "yaml: anchor 'd' value contains itself"},
  };
  for (const FailCase& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    // Stops the test if a document is accepted, since there is then no error text to compare.
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_EQ(got.error().text(), c.error) << c.yaml;
  }
}

// ---------------------------------------------------------------------------
// The rules values follow once read

// Each document decoded, then normalised and its database section checked.
TEST(NormalizeTest, RangesAndSettingsThatMustAgree) {
  // What Normalize makes of a Config holding only what `fill` sets.
  const auto normal = [](std::function<void(Config&)> fill) {
    Config c;
    c.SMPP.Binds = 1;
    c.SMPP.ReceiptWindow = config::kDefaultReceiptWindow;
    fill(c);
    return c;
  };
  const std::string kBoth =
      "database.cluster and database.sentinel cannot both be set";
  const std::string kSentinel =
      "database.sentinel needs both master and addresses";
  const std::string kDB0 =
      "database.cluster needs db 0: a cluster has only database 0";
  struct {
    const char* name;
    const char* yaml;
    Config want;
    std::string error;  // CheckDatabase's, "" for none
  } cases[] = {
      {"nothing set: one bind, no limits", "---\n", normal([](Config&) {}), ""},
      {"listener: negative is no limit, past 100 years is 100 years",
       "http_server:\n"
       "  read_header_timeout: -1\n"
       "  read_timeout: 3153600000\n"
       "  write_timeout: 3153600001\n"
       "  idle_timeout: 9223372036854775807\n"
       "  max_connections: -5\n"
       "  max_connections_per_client: 7\n"
       "  threads: -2\n",
       normal([](Config& c) {
         c.HTTPServer.ReadTimeout = config::kMaxSeconds;
         c.HTTPServer.WriteTimeout = config::kMaxSeconds;
         c.HTTPServer.IdleTimeout = config::kMaxSeconds;
         c.HTTPServer.MaxConnectionsPerClient = 7;
       }),
       ""},
      {"listener: values in range are kept",
       "http_server: {read_header_timeout: 5, read_timeout: 0, "
       "write_timeout: 30, idle_timeout: 1, max_connections: 100, "
       "park_idle: true, threads: 16}\n",
       normal([](Config& c) {
         c.HTTPServer.Threads = 16;
         c.HTTPServer.ReadHeaderTimeout = 5;
         c.HTTPServer.WriteTimeout = 30;
         c.HTTPServer.IdleTimeout = 1;
         c.HTTPServer.MaxConnections = 100;
         c.HTTPServer.ParkIdle = true;
       }),
       ""},
      {"listener: loop threads beyond the most start the most",
       "http_server: {threads: 100000}\n", normal([](Config& c) {
         c.HTTPServer.Threads = config::kMaxLoopThreads;
       }),
       ""},
      {"SMSC: below range",
       "smpp: {binds: -3, max_rate: -1, window: -2, "
       "max_wait: -1}\n",
       normal([](Config&) {}), ""},
      {"SMSC: at the top of the range",
       "smpp: {binds: 64, max_rate: 50, window: 10, max_wait: 86400000}\n",
       normal([](Config& c) {
         c.SMPP.Binds = 64;
         c.SMPP.MaxRate = 50;
         c.SMPP.Window = 10;
         c.SMPP.MaxWait = 86400000;
       }),
       ""},
      {"SMSC: above the range",
       "smpp: {binds: 65, max_wait: 86400001, max_rate: 9223372036854775807}\n",
       normal([](Config& c) {
         c.SMPP.Binds = config::kMaxBinds;
         c.SMPP.MaxWait = config::kMaxWaitMillis;
         c.SMPP.MaxRate = INT64_MAX;
       }),
       ""},
      {"SMSC: two binds", "smpp: {binds: 2}\n",
       normal([](Config& c) { c.SMPP.Binds = 2; }), ""},
      {"receipts: a window in range is kept",
       "smpp: {receipts: true, "
       "receipt_window: 1}\n",
       normal([](Config& c) {
         c.SMPP.Receipts = true;
         c.SMPP.ReceiptWindow = 1;
       }),
       ""},
      {"receipts: no window or one below range is a day",
       "smpp: {receipt_window: -5}\n", normal([](Config&) {}), ""},
      {"receipts: above the range",
       "smpp: {receipt_window: 9223372036854775807}\n",
       normal([](Config& c) { c.SMPP.ReceiptWindow = config::kMaxSeconds; }),
       ""},
      {"other sections are left as they are",
       "env: x\ndatabase: {db: -1, wait_replicas: -2}\n"
       "limits: {max_attempts: -1, resend_after: -5, max_sends: 3}\n",
       normal([](Config& c) {
         c.Env = "x";
         c.Database.DB = -1;
         c.Database.WaitReplicas = -2;
         c.Limits.MaxAttempts = -1;
         c.Limits.ResendAfter = -5;
         c.Limits.MaxSends = 3;
       }),
       ""},
      {"cluster and sentinel",
       "database: {cluster: [a:1], sentinel: {master: otp, addresses: "
       "[s:1]}}\n",
       normal([](Config& c) {
         c.Database.Cluster = {"a:1"};
         c.Database.Sentinel = {"otp", {"s:1"}};
       }),
       kBoth},
      {"cluster and half a sentinel, with a db: the first rule is told",
       "database: {cluster: [a:1], sentinel: {master: otp}, db: 2}\n",
       normal([](Config& c) {
         c.Database.Cluster = {"a:1"};
         c.Database.Sentinel.Master = "otp";
         c.Database.DB = 2;
       }),
       kBoth},
      {"sentinel without addresses",
       "database: {sentinel: {master: otp, addresses: []}}\n",
       normal([](Config& c) { c.Database.Sentinel.Master = "otp"; }),
       kSentinel},
      {"sentinel without master", "database: {sentinel: {addresses: [s:1]}}\n",
       normal([](Config& c) { c.Database.Sentinel.Addresses = {"s:1"}; }),
       kSentinel},
      {"cluster with a db", "database: {cluster: [a:1], db: 2}\n",
       normal([](Config& c) {
         c.Database.Cluster = {"a:1"};
         c.Database.DB = 2;
       }),
       kDB0},
      {"cluster with replicas to wait for",
       "database: {cluster: [a:1, b:2], db: 0, wait_replicas: 1}\n",
       normal([](Config& c) {
         c.Database.Cluster = {"a:1", "b:2"};
         c.Database.WaitReplicas = 1;
       }),
       ""},
      {"sentinels with a db: the primary has every database",
       "database: {sentinel: {master: otp, addresses: [s:1, s:2]}, db: 3}\n",
       normal([](Config& c) {
         c.Database.Sentinel = {"otp", {"s:1", "s:2"}};
         c.Database.DB = 3;
       }),
       ""},
      {"empty sentinel section",
       "database: {sentinel: {master: '', addresses: []}}\n",
       normal([](Config&) {}), ""},
  };
  for (const auto& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    Config normalised = config::Normalize(*got);
    EXPECT_EQ(Show(normalised), Show(c.want)) << c.name;
    EXPECT_EQ(ShowTopology(normalised.Database), ShowTopology(c.want.Database))
        << c.name;
    errors::Error err = config::CheckDatabase(normalised.Database);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Access: keys, destinations, the ceiling

// The access settings of a Config, in one comparable form.
std::string ShowAccess(const Config& c) {
  std::ostringstream out;
  out << "format=" << c.Limits.PhoneFormat << "|allowed=";
  for (const std::string& p : c.Limits.AllowedPrefixes) out << p << ",";
  out << "|denied=";
  for (const std::string& p : c.Limits.DeniedPrefixes) out << p << ",";
  out << "|total=" << c.Limits.MaxSendsTotal << "/" << c.Limits.TotalWindow;
  for (const config::APIKey& k : c.API.Keys) {
    out << "|key=" << k.Name << "," << k.SHA256 << "," << k.MaxSends << "/"
        << k.SendWindow;
  }
  return out.str();
}

TEST(DecodeConfigTest, AccessKeys) {
  struct Case {
    const char* yaml;
    std::string want;  // ShowAccess, or the error's text
  };
  const Case cases[] = {
      {"env: x\n", "format=|allowed=|denied=|total=0/0"},
      {"api:\n  keys:\n"
       "    - name: web\n      sha256: AB\n      max_sends: 5\n"
       "      send_window: 60\n"
       "    - {name: app, sha256: cd}\n"
       "limits:\n  phone_format: e164\n  allowed_prefixes: [\"+1\", \"+44\"]\n"
       "  denied_prefixes: [\"+1900\"]\n  max_sends_total: 9\n"
       "  total_window: 3600\n",
       "format=e164|allowed=+1,+44,|denied=+1900,|total=9/3600"
       "|key=web,AB,5/60|key=app,cd,0/0"},
      // A null item is a zero record; merge keys fill a record.
      {"base: &b {sha256: ff, max_sends: 2}\n"
       "api: {keys: [~, {<<: *b, name: m}]}\n",
       "format=|allowed=|denied=|total=0/0|key=,,0/0|key=m,ff,2/0"},
      {"api: {keys: []}\n", "format=|allowed=|denied=|total=0/0"},
      // Wrong kinds are reported, each item on its own.
      {"api: {keys: {name: a}}\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!map into []config.APIKey"},
      {"api:\n  keys:\n    - x\n    - name: ok\n    - [1]\n",
       kUnmarshal + "\n  line 3: cannot unmarshal !!str `x` into "
                    "config.APIKey\n  line 5: cannot unmarshal !!seq into "
                    "config.APIKey"},
      {"api: {keys: [{max_sends: x}]}\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `x` into int"},
      {"limits: {denied_prefixes: \"+1\"}\n",
       kUnmarshal + "\n  line 1: cannot unmarshal !!str `+1` into []string"},
  };
  for (const Case& c : cases) {
    errors::Result<Config> got = config::DecodeConfig(c.yaml);
    EXPECT_EQ(got.ok() ? ShowAccess(*got) : got.error().text(), c.want)
        << c.yaml;
  }
}

TEST(CheckAccessTest, RefusesWhatCannotWorkAsWritten) {
  const std::string good(64, 'a');
  auto key = [](std::string name, std::string sha, int64_t max = 0,
                int64_t window = 0) {
    return config::APIKey{std::move(name), std::move(sha), max, window};
  };
  struct Case {
    const char* name;
    std::function<void(Config&)> fill;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {"nothing set", [](Config&) {}, ""},
      {"everything right",
       [&](Config& c) {
         c.Limits.PhoneFormat = "e164";
         c.Limits.AllowedPrefixes = {"+1", "+44"};
         c.Limits.DeniedPrefixes = {"+1900", "+123456789012345"};
         c.Limits.MaxSendsTotal = 10;
         c.Limits.TotalWindow = 60;
         c.API.Keys = {key("web-login_1.a", good, 5, 60),
                       key("b", std::string(64, 'F'))};
       },
       ""},
      {"allowed prefixes as written need no format",
       [](Config& c) {
         c.Limits.AllowedPrefixes = {"1 555", ""};
       },
       ""},
      {"unknown format", [](Config& c) { c.Limits.PhoneFormat = "E164"; },
       "limits.phone_format must be e164 or absent"},
      {"empty name", [&](Config& c) { c.API.Keys = {key("", good)}; },
       "api.keys[0].name must be letters, digits, '_', '-' or '.'"},
      {"name with a space",
       [&](Config& c) {
         c.API.Keys = {key("a", good), key("a b", good)};
       },
       "api.keys[1].name must be letters, digits, '_', '-' or '.'"},
      {"repeated name",
       [&](Config& c) {
         c.API.Keys = {key("a", good), key("b", std::string(64, 'b')),
                       key("a", std::string(64, 'c'))};
       },
       "api.keys[2].name repeats api.keys[0].name"},
      {"short digest",
       [&](Config& c) { c.API.Keys = {key("a", std::string(63, 'a'))}; },
       "api.keys[0].sha256 must be 64 hex digits"},
      {"not hex",
       [&](Config& c) { c.API.Keys = {key("a", std::string(64, 'g'))}; },
       "api.keys[0].sha256 must be 64 hex digits"},
      {"repeated digest",
       [&](Config& c) {
         c.API.Keys = {key("a", good), key("b", good)};
       },
       "api.keys[1].sha256 repeats api.keys[0].sha256"},
      {"quota without window",
       [&](Config& c) { c.API.Keys = {key("a", good, 5, 0)}; },
       "api.keys[0].max_sends needs api.keys[0].send_window"},
      {"ceiling without window", [](Config& c) { c.Limits.MaxSendsTotal = 5; },
       "limits.max_sends_total needs limits.total_window"},
      // Matched on the number without its separators (see the service).
      {"denied without format",
       [](Config& c) { c.Limits.DeniedPrefixes = {"+1900"}; }, ""},
      {"prefix with a space",
       [](Config& c) {
         c.Limits.PhoneFormat = "e164";
         c.Limits.AllowedPrefixes = {"+1", "+4 4"};
       },
       "limits.allowed_prefixes[1] must be + and 1 to 15 digits"},
      {"prefix without plus",
       [](Config& c) {
         c.Limits.PhoneFormat = "e164";
         c.Limits.DeniedPrefixes = {"1900"};
       },
       "limits.denied_prefixes[0] must be + and 1 to 15 digits"},
      {"bare plus",
       [](Config& c) {
         c.Limits.PhoneFormat = "e164";
         c.Limits.DeniedPrefixes = {"+"};
       },
       "limits.denied_prefixes[0] must be + and 1 to 15 digits"},
      {"prefix too long",
       [](Config& c) {
         c.Limits.PhoneFormat = "e164";
         c.Limits.DeniedPrefixes = {"+1234567890123456"};
       },
       "limits.denied_prefixes[0] must be + and 1 to 15 digits"},
  };
  for (const Case& c : cases) {
    errors::Error err = config::CheckAccess(config::Normalize(Make(c.fill)));
    EXPECT_EQ(err.ok() ? "" : err.text(), c.want) << c.name;
  }
  // Normalize lowers the digest and brings counts into range.
  Config n = config::Normalize(Make([&](Config& c) {
    c.Limits.MaxSendsTotal = -3;
    c.Limits.TotalWindow = config::kMaxSeconds + 1;
    c.API.Keys = {key("a", std::string(64, 'A'), -1, -1)};
  }));
  EXPECT_EQ(ShowAccess(n), "format=|allowed=|denied=|total=0/" +
                               std::to_string(config::kMaxSeconds) + "|key=a," +
                               good + ",0/0");
}

// Every key the schema reads appears in the configuration guide as its
// dotted path in backticks.
TEST(KeysTest, EveryKeyIsDocumented) {
  std::vector<std::string> keys = config::Keys();
  for (const char* key : {"env", "database.address", "database.sentinel.master",
                          "database.sentinel.addresses", "smpp.max_rate",
                          "http_server.park_idle", "limits.send_window"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  for (const char* section : {"database", "database.sentinel", "smpp"}) {
    EXPECT_EQ(std::find(keys.begin(), keys.end(), section), keys.end())
        << section;
  }
  const std::string path =
      std::string(LARKSPUR_SOURCE_DIR) + "/docs/configuration.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string missing;
  for (const std::string& key : keys) {
    if (text.str().find("`" + key + "`") == std::string::npos) {
      missing += " " + key;
    }
  }
  EXPECT_EQ(missing, "") << path << " does not name these keys in backticks";
}

// ---------------------------------------------------------------------------
// Files

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place with the unique name.
    char path[] = "/tmp/config_test_XXXXXX";
    // Not an ASSERT, which cannot be used in a constructor because it returns from the function.
    EXPECT_NE(mkdtemp(path), nullptr);
    path_ = path;
  }
  // Removes the directory with everything the test put in it. A forked child also holds copies of
  // these objects, but it leaves through _exit, which runs no destructors, so the parent's
  // directory outlives it.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Only joins the strings and creates nothing. The name may contain slashes, as in
  // "config/config.yaml".
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  // Absolute, so it still names the same directory after a change of working directory.
  std::string path_;
};

// Replaces the file if there is one; its directory must exist already. The temporary stream is
// closed at the end of the statement, so a child forked afterwards reads the complete text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives an empty string for a file that cannot be opened, the same as for an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Separates two failures. A missing file fails on opening and is reported without the parsing
// prefix. A directory can be opened but not read, so its error comes out of the YAML reader, with
// the prefix.
TEST(ReadConfigTest, FileErrors) {
  TempDir dir;
  errors::Result<Config> got = config::ReadConfig(dir / "absent.yaml");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "open " + (dir / "absent.yaml") + ": no such file or directory");

  got = config::ReadConfig(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), kPrefix + "yaml: input error: read " +
                                    dir.path() + ": is a directory");

  WriteFile(dir / "ok.yaml", "env: from-file\n");
  got = config::ReadConfig(dir / "ok.yaml");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Env, "from-file");
}

// LoadConfig in a child process started in `cwd`: what it wrote and how it
// ended. On success the child prints the Config to standard output.
struct ChildResult {
  // Besides the status that LoadConfig itself ends with, 99 means that the child could not be set
  // up and 98 that it could not write its result in full.
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// The hook before runs in the child, after the redirection and the change of directory and just
// ahead of LoadConfig. What it changes, such as environment variables, is therefore gone when the
// child ends.
ChildResult RunLoadConfig(
    const std::string& cwd, std::function<void()> before = [] {}) {
  // A directory of its own, apart from cwd, so that the captured output does not appear among the
  // files whose presence the tests check.
  TempDir outputs;
  std::string out_path = outputs / "out", err_path = outputs / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Redirects the descriptors themselves, so that output is caught whichever way LoadConfig
    // writes it.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      // Like the exit below, this uses _exit so that the child does not flush stdio buffers
      // inherited from the test process, or run its exit handlers, a second time.
      _exit(99);
    }
    before();
    // On a failure this call does not return: the process ends here with status 1 and a message on
    // standard error.
    Config c = config::LoadConfig();
    std::string shown = Show(c);
    // Written directly to the descriptor, since _exit would discard anything still held in a stdio
    // buffer.
    ssize_t n = write(1, shown.data(), shown.size());
    _exit(n == static_cast<ssize_t>(shown.size()) ? 0 : 98);
  }
  ChildResult r;
  int status = 0;
  // Has to come before the files are read: until the child has ended, its output may be
  // incomplete.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, and r.status keeps its -1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

// The whole standard-error output for a failure: one header, the message.
void ExpectFatalLine(const ChildResult& r, const std::string& message) {
  // Nothing may reach standard output on a failure, so even a Config printed by mistake would be
  // noticed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Matches a date and time such as "2024/03/05 10:20:30 ", 20 characters with the space at the
  // end. Only the form is checked, as the time varies from run to run.
  static const std::regex kHeader(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kHeader)) << r.err;
  // The match begins at the start of the text, so its length is also where the message begins.
  // Comparing all the rest proves that nothing follows the message but one newline.
  EXPECT_EQ(r.err.substr(m.length()), message + "\n");
}

// True for a file or a directory alike; any failure of stat counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(LoadConfigTest, MissingFileEndsTheProcess) {
  TempDir cwd;
  ChildResult r = RunLoadConfig(cwd.path());
  ExpectFatalLine(r,
                  "Cannot read config: error=open ./config/config.yaml: no "
                  "such file or directory");
  // A failed load must leave the working directory as it was: no log directory and no config
  // directory made on the way.
  EXPECT_FALSE(Exists(cwd / "logs"));
  EXPECT_FALSE(Exists(cwd / "config"));
}

// The same file is tried from two directories. Started in elsewhere, the child must not find it,
// although it exists under home; started in home, it must load it.
TEST(LoadConfigTest, PathIsRelativeToTheWorkingDirectory) {
  TempDir home, elsewhere;
  ASSERT_EQ(mkdir((home / "config").c_str(), 0755), 0);
  WriteFile(home / "config/config.yaml", "env: here\n");
  ChildResult r = RunLoadConfig(elsewhere.path());
  ExpectFatalLine(r,
                  "Cannot read config: error=open ./config/config.yaml: no "
                  "such file or directory");
  r = RunLoadConfig(home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // A successful load is silent on standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Show(Make([](Config& c) { c.Env = "here"; })));
}

TEST(LoadConfigTest, DecodeFailuresEndTheProcess) {
  TempDir cwd;
  ASSERT_EQ(mkdir((cwd / "config").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd / "config/config.yaml").c_str(), 0755), 0);
  ExpectFatalLine(RunLoadConfig(cwd.path()),
                  "Cannot read config: error=config file parsing error: yaml: "
                  "input error: read ./config/config.yaml: is a directory");

  ASSERT_EQ(rmdir((cwd / "config/config.yaml").c_str()), 0);
  WriteFile(cwd / "config/config.yaml", "# empty\n");
  ExpectFatalLine(RunLoadConfig(cwd.path()),
                  "Cannot read config: error=config file parsing error: EOF");

  // A multi-line error continues on the following lines, unquoted.
  WriteFile(cwd / "config/config.yaml",
            "database: {db: \"2\"}\nsmpp: {address: a, address: b}\n");
  ExpectFatalLine(
      RunLoadConfig(cwd.path()),
      "Cannot read config: error=config file parsing error: yaml: "
      "unmarshal errors:\n"
      "  line 1: cannot unmarshal !!str `2` into int\n"
      "  line 2: mapping key \"address\" already defined at line 2");
  EXPECT_FALSE(Exists(cwd / "logs"));

  // So do access settings that cannot work as written.
  WriteFile(cwd / "config/config.yaml", "limits: {max_sends_total: 5}\n");
  ExpectFatalLine(RunLoadConfig(cwd.path()),
                  "Cannot read config: error=limits.max_sends_total needs "
                  "limits.total_window");
}

TEST(LoadConfigTest, EnvironmentVariablesChangeNothing) {
  TempDir cwd;
  ASSERT_EQ(mkdir((cwd / "config").c_str(), 0755), 0);
  WriteFile(cwd / "config/config.yaml",
            "env: prod\ndatabase: {address: 'r:1', db: 2}\n");
  ChildResult r = RunLoadConfig(cwd.path(), [] {
    // Names that resemble the settings' keys, all set to 9. If any were read, the output would
    // show it, for example as env=9 or db.db=9 in place of prod and 2. The last argument of setenv
    // makes it replace a variable that is already set.
    for (const char* name : {"env", "ENV", "DB", "db", "ADDRESS", "address",
                             "DATABASE_DB", "SMPP_USER", "CONFIG_PATH"}) {
      setenv(name, "9", 1);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Show(Make([](Config& c) {
              c.Env = "prod";
              c.Database.Address = "r:1";
              c.Database.DB = 2;
            })));
}

// The tls keys: decoded in every section, and each section's CheckTLS
// takes only its side's keys, naming the key it refuses.
TEST(TLSTest, DecodedAndCheckedPerSection) {
  errors::Result<Config> got = config::DecodeConfig(
      "database: {username: otp, tls: {ca_file: /ca, server_name: r}}\n"
      "smpp: {tls: {cert_file: /c, key_file: /k}}\n"
      "http_server: {tls: {cert_file: /c, key_file: /k, client_ca_file: /x}}\n"
      "admin: {tls: {}}\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Database.Username, "otp");
  EXPECT_EQ(got->Database.TLS.CAFile, "/ca");
  EXPECT_EQ(got->Database.TLS.ServerName, "r");
  EXPECT_EQ(got->HTTPServer.TLS.ClientCAFile, "/x");
  EXPECT_FALSE(got->Admin.TLS.on());
  EXPECT_TRUE(config::CheckTLS(got->Database.TLS, "database", true).ok());
  EXPECT_TRUE(config::CheckTLS(got->SMPP.TLS, "smpp", true).ok());
  EXPECT_TRUE(config::CheckTLS(got->HTTPServer.TLS, "http_server", false).ok());
  EXPECT_TRUE(config::CheckTLS(got->Admin.TLS, "admin", false).ok());

  struct Case {
    config::TLS tls;
    const char* section;
    bool client;
    std::string want;
  };
  const Case cases[] = {
      {{"", "", "", "", "/x"},
       "database",
       true,
       "database.tls.client_ca_file: not a client setting"},
      {{"", "/c", "", "", ""},
       "smpp",
       true,
       "smpp.tls.cert_file needs smpp.tls.key_file"},
      {{"", "", "/k", "", ""},
       "database",
       true,
       "database.tls.key_file needs database.tls.cert_file"},
      {{"/ca", "/c", "/k", "", ""},
       "http_server",
       false,
       "http_server.tls.ca_file: not a listener setting"},
      {{"", "/c", "/k", "n", ""},
       "admin",
       false,
       "admin.tls.server_name: not a listener setting"},
      {{"", "/c", "", "", ""},
       "admin",
       false,
       "admin.tls needs cert_file and key_file"},
      {{"", "", "", "", "/x"},
       "http_server",
       false,
       "http_server.tls needs cert_file and key_file"},
  };
  for (const Case& c : cases) {
    errors::Error err = config::CheckTLS(c.tls, c.section, c.client);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.want);
  }
}

}  // namespace
