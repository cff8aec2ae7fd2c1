/*
 * Checks the YAML parser, the file reader and scalar resolution against fixed inputs and exact
 * expected results. Parse tests walk the node tree, where a mapping's children alternate key and
 * value and an alias node points at its anchored node. Resolution tests are table driven: plain
 * text goes straight to ResolvePlain, while tagged or quoted values are parsed first so that
 * Resolve sees the node's style and tag. Error texts are compared in full, so rewording a message
 * in the library breaks these tests.
 */
#include "pkg/yaml/yaml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Style;
using yaml::Type;

// EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
// return void. The error text is evaluated only when the check fails.
yaml::Document MustParse(std::string_view text) {
  errors::Result<yaml::Document> doc = yaml::Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().text();
  return std::move(doc).value();
}

// The value of key in a mapping node, or null.
const Node* Get(const Node& map, std::string_view key) {
  // Children are laid out as key, value, key, value, hence the step of two. Writing the bound as i
  // + 1 < size also keeps an empty mapping from underflowing the unsigned size. With duplicate
  // keys the first one wins.
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    if (map.children[i]->value == key) return map.children[i + 1];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The tree

TEST(ParseTest, TreeKeepsKindsStylesTagsAndLines) {
  yaml::Document doc = MustParse(
      "# settings\n"
      "plain: word\n"
      "single: 'it''s'\n"
      "double: \"a\\tb\\u00e9\"\n"
      "literal: |\n"
      "  one\n"
      "  two\n"
      "folded: >\n"
      "  one\n"
      "  two\n"
      "tagged: !!int \"7\"\n"
      "local: !thing x\n"
      "verbatim: !<tag:yaml.org,2002:str> y\n"
      "flow: {a: [1, 2]}\n"
      "block:\n"
      "  - x\n"
      "  - y\n");
  const Node& root = doc.root();
  ASSERT_EQ(root.kind, Kind::kMapping);
  EXPECT_EQ(root.style, Style::kBlock);
  EXPECT_EQ(root.line, 2);
  // Ten entries, each with a key node and a value node.
  ASSERT_EQ(root.children.size(), 20u);

  // The tag is the one written in the document, in short form, and is empty when none was written.
  // The line is where the value starts, not where its text does.
  struct Want {
    const char* key;
    Style style;
    const char* tag;
    const char* value;
    int line;
  };
  const Want wants[] = {
      {"plain", Style::kPlain, "", "word", 2},
      {"single", Style::kSingleQuoted, "", "it's", 3},
      {"double", Style::kDoubleQuoted, "", "a\tb\xc3\xa9", 4},
      {"literal", Style::kLiteral, "", "one\ntwo\n", 5},
      {"folded", Style::kFolded, "", "one two\n", 8},
      {"tagged", Style::kDoubleQuoted, "!!int", "7", 11},
      {"local", Style::kPlain, "!thing", "x", 12},
      {"verbatim", Style::kPlain, "!!str", "y", 13},
  };
  for (const Want& w : wants) {
    const Node* n = Get(root, w.key);
    ASSERT_NE(n, nullptr) << w.key;
    EXPECT_EQ(n->kind, Kind::kScalar) << w.key;
    EXPECT_EQ(n->style, w.style) << w.key;
    EXPECT_EQ(n->tag, w.tag) << w.key;
    EXPECT_EQ(n->value, w.value) << w.key;
    EXPECT_EQ(n->line, w.line) << w.key;
  }

  const Node* flow = Get(root, "flow");
  ASSERT_EQ(flow->kind, Kind::kMapping);
  EXPECT_EQ(flow->style, Style::kFlow);
  // The flow mapping uses the same alternating layout as a block one, so Get works on it too.
  const Node* seq = Get(*flow, "a");
  ASSERT_EQ(seq->kind, Kind::kSequence);
  EXPECT_EQ(seq->style, Style::kFlow);
  ASSERT_EQ(seq->children.size(), 2u);
  EXPECT_EQ(seq->children[1]->value, "2");

  const Node* block = Get(root, "block");
  ASSERT_EQ(block->kind, Kind::kSequence);
  EXPECT_EQ(block->style, Style::kBlock);
  EXPECT_EQ(block->line, 16);
  ASSERT_EQ(block->children.size(), 2u);
  EXPECT_EQ(block->children[1]->line, 17);
}

TEST(ParseTest, AliasesPointAtTheirAnchors) {
  yaml::Document doc = MustParse(
      "base: &b {address: here}\n"
      "copy: *b\n"
      "name: &n first\n"
      "again: *n\n"
      "name2: &n second\n"
      "latest: *n\n"
      "self: &s [*s]\n");
  const Node& root = doc.root();
  const Node* base = Get(root, "base");
  EXPECT_EQ(base->anchor, "b");
  const Node* copy = Get(root, "copy");
  // An alias stays a node of its own, with its own line and the anchor's name as value. Comparing
  // addresses shows that it refers to the anchored node and not to a copy.
  ASSERT_EQ(copy->kind, Kind::kAlias);
  EXPECT_EQ(copy->value, "b");
  EXPECT_EQ(copy->line, 2);
  EXPECT_EQ(copy->target, base);
  EXPECT_EQ(&copy->Deref(), base);
  // This alias comes before the second &n, so it keeps the first node even after the name is
  // reused.
  EXPECT_EQ(Get(root, "again")->Deref().value, "first");
  // A redefined anchor names the newer node from there on.
  EXPECT_EQ(Get(root, "latest")->Deref().value, "second");
  // An alias inside its own anchored collection points at the collection.
  const Node* self = Get(root, "self");
  ASSERT_EQ(self->children.size(), 1u);
  // The tree now contains a cycle: a walk that follows target without remembering visited nodes
  // would never finish here.
  EXPECT_EQ(self->children[0]->target, self);
}

TEST(ParseTest, EmptyDocumentsAreNullScalars) {
  // An explicit --- starts a document even when nothing follows, so the result is a null scalar.
  // Input with neither marker nor content gives the EOF error checked in Failures instead.
  for (const char* text : {"---", "---\n", "--- ~\n", "null\n", "--- # c\n"}) {
    yaml::Document doc = MustParse(text);
    EXPECT_EQ(doc.root().kind, Kind::kScalar) << text;
    EXPECT_EQ(yaml::ResolvePlain(doc.root().value).type, Type::kNull) << text;
  }
}

TEST(ParseTest, OnlyTheFirstDocumentIsRead) {
  // The unclosed bracket would be an error if it were read, so success shows that parsing stops at
  // the end of the first document. The two children are the single key and its value.
  yaml::Document doc = MustParse("a: 1\n---\nb: [unclosed\n");
  ASSERT_EQ(doc.root().children.size(), 2u);
  EXPECT_EQ(doc.root().children[0]->value, "a");
  // Same check with the explicit end marker: what follows ... is not valid YAML, yet it must not
  // matter.
  doc = MustParse("first\n...\n%%%garbage\n");
  EXPECT_EQ(doc.root().value, "first");
}

TEST(ParseTest, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"\n\n   \n", "EOF"},
      {"# only\n  # comments\n", "EOF"},
      {"a: 1\nb: c: d\n",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"a: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a:\n\t- b\n",
       "yaml: line 2: found character that cannot start any token"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
  };
  for (const auto& [text, want] : cases) {
    errors::Result<yaml::Document> doc = yaml::Parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error().text(), want) << text;
  }
}

TEST(ParseTest, DeepNesting) {
  // Built and freed without recursion. (libyaml's own bookkeeping grows
  // quadratically with flow depth, which bounds what a test can afford.)
  std::string text(10000, '[');
  text += std::string(10000, ']');
  // The document is also destroyed at the end of this test, so freeing the 10000 levels is
  // exercised along with building them.
  yaml::Document doc = MustParse(text);
  EXPECT_EQ(doc.root().kind, Kind::kSequence);
}

TEST(ReadAllTest, ReadsFilesAndReportsInputErrors) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/yaml_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f.yaml";
  std::string big(200000, 'x');
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Comparing the full count makes a short write fail here rather than show up later as a ReadAll
  // mismatch.
  ASSERT_EQ(write(fd, big.data(), big.size()),
            static_cast<ssize_t>(big.size()));
  close(fd);

  fd = open(file.c_str(), O_RDONLY);
  errors::Result<std::string> text = yaml::ReadAll(fd, file);
  close(fd);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, big);

  // Opening a directory read-only succeeds; it is the read that fails, which gives ReadAll an
  // input error to report.
  fd = open(dir, O_RDONLY);
  ASSERT_GE(fd, 0);
  // The name differs from the path really opened, which shows that the message uses the caller's
  // name unchanged.
  text = yaml::ReadAll(fd, "./some/dir");
  close(fd);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(),
            "yaml: input error: read ./some/dir: is a directory");
  // The file has to go first, because rmdir only removes an empty directory.
  unlink(file.c_str());
  rmdir(dir);
}

// ---------------------------------------------------------------------------
// Scalars

struct PlainCase {
  const char* text;
  const char* tag;
  Type type;
  double number;  // integer, unsigned or float value; 1/0 for bools
};

TEST(ResolveTest, PlainScalars) {
  // Spelling decides the type. A leading zero means octal, so 010 is 8, but 08 has a digit outside
  // octal and becomes the float 8. A sign may also follow the binary prefix: 0b-101 is -5. A
  // number too large for a double, such as 1e400, stays a string, as does an impossible date such
  // as 2023-02-29.
  const PlainCase cases[] = {
      {"", "!!null", Type::kNull, 0},
      {"~", "!!null", Type::kNull, 0},
      {"null", "!!null", Type::kNull, 0},
      {"Null", "!!null", Type::kNull, 0},
      {"NULL", "!!null", Type::kNull, 0},
      {"nULL", "!!str", Type::kStr, 0},
      {"true", "!!bool", Type::kBool, 1},
      {"True", "!!bool", Type::kBool, 1},
      {"TRUE", "!!bool", Type::kBool, 1},
      {"false", "!!bool", Type::kBool, 0},
      {"FALSE", "!!bool", Type::kBool, 0},
      {"yes", "!!str", Type::kStr, 0},
      {"off", "!!str", Type::kStr, 0},
      {"0", "!!int", Type::kInt, 0},
      {"-0", "!!int", Type::kInt, 0},
      {"42", "!!int", Type::kInt, 42},
      {"+42", "!!int", Type::kInt, 42},
      {"-42", "!!int", Type::kInt, -42},
      {"1_000_000", "!!int", Type::kInt, 1000000},
      {"0x1F", "!!int", Type::kInt, 31},
      {"0X1f", "!!int", Type::kInt, 31},
      {"-0x10", "!!int", Type::kInt, -16},
      {"0o17", "!!int", Type::kInt, 15},
      {"0O17", "!!int", Type::kInt, 15},
      {"0b101", "!!int", Type::kInt, 5},
      {"-0b101", "!!int", Type::kInt, -5},
      {"0b-101", "!!int", Type::kInt, -5},
      {"0b_1_0", "!!int", Type::kInt, 2},
      {"010", "!!int", Type::kInt, 8},
      {"-010", "!!int", Type::kInt, -8},
      {"+017", "!!int", Type::kInt, 15},
      // Not octal digits: read as a decimal float instead.
      {"08", "!!float", Type::kFloat, 8},
      {"9223372036854775807", "!!int", Type::kInt, 9223372036854775807.0},
      {"-9223372036854775808", "!!int", Type::kInt, -9223372036854775808.0},
      {"9223372036854775808", "!!int", Type::kUint, 9223372036854775808.0},
      {"0xFFFFFFFFFFFFFFFF", "!!int", Type::kUint, 18446744073709551615.0},
      // Past 64 bits an integer stays an integer, with no value.
      {"18446744073709551616", "!!int", Type::kBigInt, 0},
      {"99999999999999999999", "!!int", Type::kBigInt, 0},
      {"-9223372036854775809", "!!int", Type::kBigInt, 0},
      {"0x10000000000000000", "!!int", Type::kBigInt, 0},
      {"-0b1_0000000000000000000000000000000000000000000000000000000000000000",
       "!!int", Type::kBigInt, 0},
      {"0o2000000000000000000000", "!!int", Type::kBigInt, 0},
      {"02000000000000000000000", "!!int", Type::kBigInt, 0},
      {"09999999999999999999999", "!!float", Type::kFloat, 1e22},
      {"99999999999999999999.0", "!!float", Type::kFloat, 1e20},
      {"1.9", "!!float", Type::kFloat, 1.9},
      {"-1.5e3", "!!float", Type::kFloat, -1500},
      {"1e3", "!!float", Type::kFloat, 1000},
      {"6.", "!!float", Type::kFloat, 6},
      {".5", "!!float", Type::kFloat, 0.5},
      {"-.5", "!!float", Type::kFloat, -0.5},
      {"1_0.5", "!!float", Type::kFloat, 10.5},
      {"1e400", "!!str", Type::kStr, 0},
      {".inf", "!!float", Type::kFloat, HUGE_VAL},
      {"+.Inf", "!!float", Type::kFloat, HUGE_VAL},
      {"-.INF", "!!float", Type::kFloat, -HUGE_VAL},
      {".Nan", "!!str", Type::kStr, 0},
      {"0x", "!!str", Type::kStr, 0},
      {"0xG", "!!str", Type::kStr, 0},
      {"1.2.3", "!!str", Type::kStr, 0},
      {"+", "!!str", Type::kStr, 0},
      {"_1", "!!str", Type::kStr, 0},
      {"12:30", "!!str", Type::kStr, 0},
      {"2024-03-05", "!!timestamp", Type::kTimestamp, 0},
      {"2024-3-5", "!!timestamp", Type::kTimestamp, 0},
      {"2024-02-29", "!!timestamp", Type::kTimestamp, 0},
      {"2023-02-29", "!!str", Type::kStr, 0},
      {"2024-13-01", "!!str", Type::kStr, 0},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp", Type::kTimestamp, 0},
      {"2001-12-14T21:59:43Z", "!!timestamp", Type::kTimestamp, 0},
      {"2001-12-14T21:59:43", "!!str", Type::kStr, 0},
      {"2001-12-14  21:59:43.10", "!!timestamp", Type::kTimestamp, 0},
      {"2001-12-14 21:59:43.10 -5", "!!str", Type::kStr, 0},
      {"20011-12-14", "!!str", Type::kStr, 0},
      {"<<", "!!merge", Type::kOther, 0},
      {"hello world", "!!str", Type::kStr, 0},
  };
  for (const PlainCase& c : cases) {
    yaml::Scalar s = yaml::ResolvePlain(c.text);
    EXPECT_EQ(s.tag, c.tag) << c.text;
    EXPECT_EQ(s.type, c.type) << c.text;
    // Text keeps the original spelling: 1_000_000 resolves to the integer 1000000 but retains its
    // underscores here.
    EXPECT_EQ(s.text, c.text);
    switch (c.type) {
      case Type::kInt:
        // Doubles cannot tell neighbouring values apart near the 64-bit limits:
        // 9223372036854775807 rounds to the same double as 9223372036854775808. For those rows it
        // is the type check above that separates kInt from kUint.
        EXPECT_EQ(static_cast<double>(s.integer), c.number) << c.text;
        break;
      case Type::kUint:
        EXPECT_EQ(static_cast<double>(s.uinteger), c.number) << c.text;
        break;
      case Type::kFloat:
        EXPECT_EQ(s.floating, c.number) << c.text;
        break;
      case Type::kBool:
        EXPECT_EQ(s.boolean, c.number == 1) << c.text;
        break;
      // The remaining types have no number to compare; the 0 in their rows is only a filler.
      default:
        break;
    }
  }
  // NaN is unequal even to itself, so these cannot be rows compared with EXPECT_EQ. The spelling
  // .Nan in the table above is a plain string.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    yaml::Scalar s = yaml::ResolvePlain(nan);
    EXPECT_EQ(s.type, Type::kFloat);
    EXPECT_TRUE(std::isnan(s.floating));
  }
}

struct TaggedCase {
  const char* yaml;  // a one-value document
  // An empty tag also marks the row as an expected failure; its type is then ignored and
  // text_or_error holds the message.
  const char* tag;   // the resolved tag, or empty when it fails
  Type type;
  const char* text_or_error;
};

TEST(ResolveTest, TagsAndStyles) {
  // Quoted and block scalars are strings unless a tag says otherwise, so !!int "5" is an integer.
  // A lone ! keeps "5" a string but leaves an unquoted 5 an integer. For !!binary the text is the
  // decoded bytes: aGVs and bG8h decode to hel and lo!, with the line break between them ignored.
  // Dropping the padding, as in aGVsbG8, is an error.
  const TaggedCase cases[] = {
      {"\"2\"", "!!str", Type::kStr, "2"},
      {"'true'", "!!str", Type::kStr, "true"},
      {"|\n  5\n", "!!str", Type::kStr, "5\n"},
      {"! \"5\"", "!!str", Type::kStr, "5"},
      {"! 5", "!!int", Type::kInt, "5"},
      {"!!str 5", "!!str", Type::kStr, "5"},
      {"!!int \"5\"", "!!int", Type::kInt, "5"},
      {"!!float 5", "!!float", Type::kFloat, "5"},
      {"!!bool TRUE", "!!bool", Type::kBool, "TRUE"},
      {"!!timestamp 2001-01-01", "!!timestamp", Type::kTimestamp, "2001-01-01"},
      {"!!null ~", "!!null", Type::kNull, "~"},
      {"!!null", "!!null", Type::kNull, ""},
      {"!!null x", "", Type::kStr, "yaml: cannot decode !!str `x` as a !!null"},
      {"!local 5", "!local", Type::kOther, "5"},
      {"!!binary aGVsbG8=", "!!binary", Type::kBinary, "hello"},
      {"!!binary |\n  aGVs\n  bG8h\n", "!!binary", Type::kBinary, "hello!"},
      {"!!int abc", "", Type::kStr,
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"!!int 99999999999999999999", "!!int", Type::kBigInt,
       "99999999999999999999"},
      {"!!float 0x10000000000000000", "", Type::kStr,
       "yaml: cannot decode !!int `0x10000000000000000` as a !!float"},
      {"!!int 1.5", "", Type::kStr,
       "yaml: cannot decode !!float `1.5` as a !!int"},
      {"!!int 2001-01-01", "", Type::kStr,
       "yaml: cannot decode !!str `2001-01-01` as a !!int"},
      {"!!bool yes", "", Type::kStr,
       "yaml: cannot decode !!str `yes` as a !!bool"},
      {"!!float ~", "", Type::kStr,
       "yaml: cannot decode !!null `~` as a !!float"},
      {"!!binary aGVsbG8", "", Type::kStr,
       "yaml: !!binary value contains invalid base64 data"},
  };
  for (const TaggedCase& c : cases) {
    yaml::Document doc = MustParse(c.yaml);
    errors::Result<yaml::Scalar> s = yaml::Resolve(doc.root());
    if (*c.tag == '\0') {
      ASSERT_FALSE(s.ok()) << c.yaml;
      EXPECT_EQ(s.error().text(), c.text_or_error) << c.yaml;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.yaml << ": " << s.error().text();
    EXPECT_EQ(s->tag, c.tag) << c.yaml;
    EXPECT_EQ(s->type, c.type) << c.yaml;
    EXPECT_EQ(s->text, c.text_or_error) << c.yaml;
    // Only the !!float 5 row gets here, and it shows an integer spelling being stored as a
    // floating value.
    if (c.type == Type::kFloat) {
      EXPECT_EQ(s->floating, 5) << c.yaml;
    }
  }
}

TEST(ResolveTest, EffectiveTags) {
  // Untagged collections get !!seq or !!map, an explicit tag such as !x wins over the kind, and
  // the alias in the last item reports the tag of its target, 1.5.
  yaml::Document doc = MustParse(
      "- [1]\n- {a: 1}\n- 'x'\n- 3\n- !x [1]\n- <<\n- &a 1.5\n- *a\n");
  const char* want[] = {"!!seq", "!!map",   "!!str",   "!!int",
                        "!x",    "!!merge", "!!float", "!!float"};
  // Must be fatal, as the loop below indexes eight children.
  ASSERT_EQ(doc.root().children.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(yaml::EffectiveTag(*doc.root().children[i]), want[i]) << i;
  }
}

}  // namespace
