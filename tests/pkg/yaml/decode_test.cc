// Typed decoding against a small record of every kind of target; the
// settings file's own schema is tested in tests/internal/config.
#include "pkg/yaml/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using yaml::Int;
using yaml::String;
using yaml::Strings;
using yaml::Struct;

struct Record {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::vector<std::string> list;
  struct {
    std::string a, b;
  } inner;
};

yaml::Target Describe(Record& r) {
  return Struct("test.Record",
                {
                    {"name", String(&r.name)},
                    {"count", Int(&r.count)},
                    {"on", yaml::Bool(&r.on)},
                    {"list", Strings(&r.list)},
                    {"inner", Struct("test.Inner",
                                     {
                                         {"a", String(&r.inner.a)},
                                         {"b", String(&r.inner.b)},
                                     })},
                });
}

std::string Show(const Record& r) {
  std::string out = "name=" + r.name + " count=" + std::to_string(r.count) +
                    " on=" + (r.on ? "true" : "false") + " list=[";
  for (const std::string& s : r.list) out += s + ";";
  return out + "] a=" + r.inner.a + " b=" + r.inner.b;
}

// The record after decoding text into one whose name is "before": Show, and
// then the error text, if any, on a line of its own.
std::string DecodeText(const std::string& text) {
  errors::Result<yaml::Document> doc = yaml::Parse(text);
  if (!doc.ok()) return "parse: " + doc.error().text();
  Record r;
  r.name = "before";
  errors::Error err = yaml::Decode(doc->root(), Describe(r));
  return Show(r) + (err.ok() ? "" : "\n" + err.text());
}

TEST(DecodeTest, Documents) {
  const std::string kUntouched = "name=before count=0 on=false list=[] a= b=";
  const std::string kUnmarshal = "\nyaml: unmarshal errors:\n  ";
  struct {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"name: n\ncount: 0x10\non: true\nlist: [x, ~, 7]\ninner: {a: 1}\n",
       "name=n count=16 on=true list=[x;;7;] a=1 b="},
      // Nulls leave members as they were; unknown keys are ignored.
      {"name: ~\ncount:\nextra: {name: x}\nName: y\n", kUntouched},
      {"~\n", kUntouched},
      {"s: &s shared\nname: *s\ninner: {a: *s, b: *s}\n",
       "name=shared count=0 on=false list=[] a=shared b=shared"},
      // Merge keys: own keys win, then earlier merged maps, at any place.
      {"x: &x {a: from-x, b: bx}\ny: &y {a: from-y, b: by}\n"
       "inner:\n  b: own\n  <<: [*x, *y]\n",
       "name=before count=0 on=false list=[] a=from-x b=own"},
      {"m: &m {name: merged, count: 2}\n<<: *m\ncount: 3\n",
       "name=merged count=3 on=false list=[] a= b="},
      // Wrong values are each reported, in document order; right ones are
      // set all the same.
      {"name: [x]\ncount: '1'\non: true\nlist: [a, [b], c]\ninner: 5\n",
       "name=before count=0 on=true list=[a;c;] a= b=" + kUnmarshal +
           "line 1: cannot unmarshal !!seq into string\n"
           "  line 2: cannot unmarshal !!str `1` into int\n"
           "  line 4: cannot unmarshal !!seq into string\n"
           "  line 5: cannot unmarshal !!int `5` into test.Inner"},
      {"on: yes\ncount: 1.5e400\nlist: abcdefghijk\n",
       "name=before count=0 on=false list=[] a= b=" + kUnmarshal +
           "line 1: cannot unmarshal !!str `yes` into bool\n"
           "  line 2: cannot unmarshal !!str `1.5e400` into int\n"
           "  line 3: cannot unmarshal !!str `abcdefg...` into []string"},
      // A mapping with a repeated key decodes nothing.
      {"inner: {a: 1, a: 2, b: 3}\ncount: 4\n",
       "name=before count=4 on=false list=[] a= b=" + kUnmarshal +
           "line 1: mapping key \"a\" already defined at line 1"},
      // Structural failures stop decoding with one error.
      {"count: !!int abc\nname: x\n",
       kUntouched + "\nyaml: cannot decode !!str `abc` as a !!int"},
      {"inner:\n  <<: [a]\n",
       kUntouched +
           "\nyaml: map merge requires map or sequence of maps as the value"},
      {"inner: &i\n  <<: *i\n",
       kUntouched + "\nyaml: anchor 'i' value contains itself"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeText(c.yaml), c.want) << c.yaml;
  }
}

// A few lines of anchors that stand for an exponential number of merges.
TEST(DecodeTest, RefusesExcessiveAliasing) {
  std::string text = "l0: &l0 {name: x, other: y}\n";
  for (int i = 1; i <= 30; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [" +
            prev + ", " + prev + ", " + prev + ", " + prev + "]}\n";
  }
  text += "<<: *l30\n";
  std::string got = DecodeText(text);
  EXPECT_EQ(got.substr(got.find('\n') + 1),
            "yaml: document contains excessive aliasing");
}

TEST(DecodeTest, RefusesDeepMergeChains) {
  std::string text = "m0: &m0 {name: deep}\n";
  for (int i = 1; i <= 5000; ++i) {
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
            std::to_string(i - 1) + "}\n";
  }
  text += "<<: *m5000\n";
  std::string got = DecodeText(text);
  EXPECT_EQ(got.substr(got.find('\n') + 1),
            "yaml: document contains excessive aliasing");

  // A shallow chain is fine.
  EXPECT_EQ(DecodeText("m0: &m0 {name: deep}\nm1: &m1 {<<: *m0}\n<<: *m1\n"),
            "name=deep count=0 on=false list=[] a= b=");
}

}  // namespace

// A string map keeps its pairs in document order, each as written; merge
// keys fill what the mapping does not set; wrong values are reported.
TEST(DecodeTest, StringMaps) {
  struct {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"m: {\"+33\": fr, +7: ru, x: ~}\n", "+33=fr;+7=ru;x=;"},
      {"base: &b {a: 1, b: 2}\nm:\n  b: own\n  <<: *b\n", "b=own;a=1;"},
      {"m: {a: [x], b: y}\n",
       "b=y;\nyaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string"},
      {"m: [a]\n",
       "\nyaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into map[string]string"},
      {"m: a\n",
       "\nyaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `a` into map[string]string"},
  };
  for (const auto& c : cases) {
    errors::Result<yaml::Document> doc = yaml::Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml;
    std::vector<std::pair<std::string, std::string>> pairs;
    errors::Error err = yaml::Decode(
        doc->root(), Struct("test.Maps", {{"m", yaml::StringMap(&pairs)}}));
    std::string got;
    for (const auto& [k, v] : pairs) got += k + "=" + v + ";";
    if (!err.ok()) got += "\n" + err.text();
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}
