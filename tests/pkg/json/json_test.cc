/*
 * Checks the JSON decoder and encoder through their public calls. A decoding test runs a text
 * through a Source into string fields and compares the outcome, often with the input cut into
 * pieces, because the result must not depend on where the cuts fall. The table in Cases() holds
 * the format's rules; the tests after it cover what a table shows badly, namely where reading
 * stops, errors from the source, and the size and depth limits. The encoding tests compare exact
 * output, then feed it back to the decoder so that each half checks the other.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json {
namespace {

// Hands out its bytes a few at a time, so that every token can be split
// across pieces.
class PieceSource : public Source {
 public:
  PieceSource(std::string_view data, size_t piece)
      : data_(data), piece_(piece) {}
  // Looking does not advance, so a caller that consumes less than a piece sees the remainder again
  // on the next call. With nothing left, substr(0, piece_) is an empty view, which is how this
  // source shows the end of input. A piece size of 0 would look like the end from the start.
  errors::Result<std::string_view> Peek() override {
    ++peeks_;
    return data_.substr(0, piece_);
  }
  // n must not exceed the bytes left: remove_prefix beyond the end is undefined.
  void Consume(size_t n) override { data_.remove_prefix(n); }
  std::string_view rest() const { return data_; }
  size_t peeks() const { return peeks_; }

 private:
  std::string_view data_;
  size_t piece_;
  // Bounds how much input was asked for: at most peeks_ * piece_ bytes were handed out.
  size_t peeks_ = 0;
};

struct Result {
  bool ok;
  std::string phone, otp;
};

// The fields hold pointers into r, so r has to stay in place until Decode returns. Callers compare
// phone and otp only for input that should decode; for the rest only ok counts.
Result DecodeRecord(Source& src) {
  Result r;
  Field fields[] = {{"phone_number", &r.phone}, {"otp", &r.otp}};
  r.ok = Decode(src, fields).ok();
  return r;
}

// The empty defaults let rejected bodies, and bodies that select no member, leave the two texts
// out.
struct Case {
  const char* name;
  std::string body;
  bool ok;
  std::string phone = "";
  std::string otp = "";
};

// Some literals are split, as in "a\xFF" "b", because a hex escape takes in every hex digit that
// follows and would swallow the b. Invalid UTF-8 is expected to give one U+FFFD per byte, not one
// per broken sequence: E2 82 followed by a letter gives two of them and then the letter.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // The first value: an object or null.
      {"object", R"({"phone_number":"1","otp":"2"})", true, "1", "2"},
      {"white space", " \t\r\n{ \"otp\" : \"2\" , \"phone_number\":\"1\" }",
       true, "1", "2"},
      {"empty object", "{}", true},
      {"null", "null", true},
      {"empty", "", false},
      {"white space only", " \n ", false},
      {"array", R"(["1"])", false},
      {"string", R"("1")", false},
      {"number", "1", false},
      {"true", "true", false},
      {"false", "false", false},
      {"cut short", R"({"phone_number":"1")", false},
      {"cut in a string", R"({"phone_number":"1)", false},
      {"cut in a key", R"({"pho)", false},
      {"nul misspelt", "nul", false},
      {"trailing comma", R"({"otp":"1",})", false},
      {"missing colon", R"({"otp" "1"})", false},
      {"single quotes", "{'otp':'1'}", false},
      {"anything after the value", R"({"otp":"1"} {"otp":"2"} ][)", true, "",
       "1"},
      // Keys: exact, then ignoring case; the last member wins.
      {"upper-case key", R"({"PHONE_NUMBER":"1"})", true, "1"},
      {"mixed-case key", R"({"Otp":"7"})", true, "", "7"},
      {"camel case selects nothing", R"({"phoneNumber":"1"})", true},
      {"escaped key", R"({"\u0070hone_number":"1"})", true, "1"},
      {"last duplicate wins", R"({"otp":"1","OTP":"2","otp":"3"})", true, "",
       "3"},
      {"null leaves the value", R"({"otp":"1","otp":null})", true, "", "1"},
      {"null field", R"({"phone_number":null})", true},
      // Selected members must be strings or null.
      {"number field", R"({"phone_number":12345})", false},
      {"bool field", R"({"otp":true})", false},
      {"object field", R"({"otp":{}})", false},
      {"array field", R"({"otp":["1"]})", false},
      {"bad field after good ones", R"({"phone_number":"1","otp":2})", false},
      // Other members are skipped but must be well-formed.
      {"skipped values",
       R"({"a":1,"b":-0.5e+10,"c":[true,false,null,[],{}],"d":{"e":{"f":"g"}},"otp":"1"})",
       true, "", "1"},
      {"skipped bad number", R"({"a":01,"otp":"1"})", false},
      {"skipped bad fraction", R"({"a":1.,"otp":"1"})", false},
      {"skipped bad exponent", R"({"a":1e,"otp":"1"})", false},
      {"skipped bad literal", R"({"a":tru,"otp":"1"})", false},
      {"skipped unclosed array", R"({"a":[1,"otp":"1"})", false},
      {"skipped bad object key", R"({"a":{1:2},"otp":"1"})", false},
      {"skipped bad escape", R"({"a":"\x","otp":"1"})", false},
      {"skipped raw control", "{\"a\":\"\x01\",\"otp\":\"1\"}", false},
      {"skipped invalid UTF-8 is fine", "{\"a\":\"\xFF\",\"otp\":\"1\"}", true,
       "", "1"},
      // Strings.
      {"escapes", R"({"otp":"\"\\\/\b\f\n\r\t"})", true, "", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"({"otp":"\u0031\u00e9\u20AC"})", true, "",
       "1\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"({"otp":"\uD83D\uDE00"})", true, "",
       "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"({"otp":"\ud800"})", true, "", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"({"otp":"\udc00x"})", true, "", "\xEF\xBF\xBDx"},
      {"high then escape", R"({"otp":"\ud800\n"})", true, "", "\xEF\xBF\xBD\n"},
      {"two highs then a low", R"({"otp":"\ud800\ud83d\ude00"})", true, "",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"short \\u escape", R"({"otp":"\u12"})", false},
      {"raw line feed", "{\"otp\":\"a\nb\"}", false},
      {"DEL is fine", "{\"otp\":\"\x7F\"}", true, "", "\x7F"},
      {"valid UTF-8 kept", "{\"otp\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", true, "",
       "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid byte",
       "{\"otp\":\"a\xFF"
       "b\"}",
       true, "",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence",
       "{\"otp\":\"\xE2\x82"
       "a\"}",
       true, "",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"encoded surrogate", "{\"otp\":\"\xED\xA0\x80\"}", true, "",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "{\"otp\":\"\xC0\xAF\"}", true, "",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "{\"otp\":\"\xF4\x90\x80\x80\"}", true, "",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence cut by the quote", "{\"otp\":\"\xF0\x9F\"}", true, "",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"spaces are kept", R"({"phone_number":"  "})", true, "  "},
  };
  return cases;
}

TEST(Decode, Rules) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the result must not depend on how the
    // input is cut.
    for (size_t piece : {size_t{1 << 20}, size_t{1}, size_t{3}}) {
      // 1 << 20 is longer than any body in the table, so that round delivers the text in one
      // piece. Sizes 1 and 3 put cuts inside literals, escapes and multi-byte sequences.
      SCOPED_TRACE(piece);
      // Decoding uses up the source, so each round needs a new one.
      PieceSource src(c.body, piece);
      Result r = DecodeRecord(src);
      EXPECT_EQ(r.ok, c.ok);
      if (c.ok) {
        EXPECT_EQ(r.phone, c.phone);
        EXPECT_EQ(r.otp, c.otp);
      }
    }
  }
}

// With pieces of 2 bytes, " null" is 5 bytes long, so its last byte shares a piece with the first
// byte of rest, and the decoder must consume only half of it. The object form ends after 12 bytes,
// exactly on a cut. Both must leave rest untouched.
TEST(Decode, ReadsNoFurtherThanTheFirstValue) {
  for (std::string_view rest : {"", "x", " {\"otp\":\"2\"}", "\n"}) {
    for (std::string value :
         {std::string(R"({"otp":"1"})"), std::string("null")}) {
      std::string body = " " + value + std::string(rest);
      PieceSource src(body, 2);
      ASSERT_TRUE(DecodeRecord(src).ok);
      EXPECT_EQ(src.rest(), rest);
    }
  }
}

TEST(Decode, SourceFailureIsAFailure) {
  class Failing : public Source {
   public:
    errors::Result<std::string_view> Peek() override {
      // The text stops inside a string value, so the decoder has to ask again, and the second call
      // fails. Consume can therefore do nothing: these bytes are never offered twice.
      if (calls_++ == 0) return std::string_view("{\"otp\":\"1");
      return errors::Error::New("unexpected EOF");
    }
    void Consume(size_t) override {}
    int calls_ = 0;
  } src;
  std::string otp;
  Field f[] = {{"otp", &otp}};
  // The source's own error must come through unchanged, not turned into a syntax error.
  EXPECT_EQ(Decode(src, f).text(), "unexpected EOF");
}

TEST(Decode, ValueSizeLimit) {
  // {"a":"<filler>"} of exactly kMaxValueBytes bytes, then one byte more.
  std::string head = R"({"a":")", tail = R"("})";
  // head is 6 bytes and tail 2, so the filler is kMaxValueBytes - 8 bytes long.
  std::string fits =
      head + std::string(kMaxValueBytes - head.size() - tail.size(), 'x') +
      tail;
  ASSERT_EQ(fits.size(), kMaxValueBytes);
  std::string too_long = fits;
  // The extra byte goes inside the string, which keeps the text well-formed, so length is the only
  // reason left to refuse it.
  too_long.insert(head.size(), "x");
  for (size_t piece : {size_t{4096}, size_t{1 << 21}}) {
    StringSource whole(fits);
    PieceSource pieces(fits, piece);
    EXPECT_TRUE(DecodeRecord(pieces).ok);
    EXPECT_TRUE(DecodeRecord(whole).ok);
    PieceSource over(too_long, piece);
    EXPECT_FALSE(DecodeRecord(over).ok);
  }
  // Leading white space does not count; a long value still fails early,
  // without reading the whole input.
  std::string spaced = std::string(100, ' ') + fits;
  // The input is now 100 bytes over the limit, yet the value itself still fits.
  StringSource s(spaced);
  EXPECT_TRUE(DecodeRecord(s).ok);
  std::string endless = head + std::string(8 * kMaxValueBytes, 'x');
  PieceSource e(endless, 4096);
  EXPECT_FALSE(DecodeRecord(e).ok);
  // Fewer than 300 looks at 4096 bytes each means that under 1,228,800 bytes were handed out
  // before the decoder gave up.
  EXPECT_LT(e.peeks(), 300u);
}

TEST(Decode, DepthLimit) {
  // nested(3) gives {"a":[[]],"otp":"1"}: the record and two arrays. depth must be at least 2,
  // since 1 would leave the member without a value.
  auto nested = [](size_t depth) {
    // The record is depth 1; the member's value adds depth - 1 levels.
    return R"({"a":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + R"(,"otp":"1"})";
  };
  std::string deepest = nested(kMaxDepth);
  StringSource ok(deepest);
  EXPECT_TRUE(DecodeRecord(ok).ok);
  std::string deeper = nested(kMaxDepth + 1);
  StringSource too_deep(deeper);
  EXPECT_FALSE(DecodeRecord(too_deep).ok);
  // Far deeper than any stack would allow if the skipping recursed.
  std::string abyss = R"({"a":)" + std::string(900000, '[');
  StringSource a(abyss);
  EXPECT_FALSE(DecodeRecord(a).ok);
  std::string objects;
  // The same check with a key before each level; each round adds 5 bytes, about 500,000 in all.
  // Neither text is ever closed, so both must fail, and must do so without exhausting the stack.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects = R"({"b":)" + objects;
  StringSource o(objects);
  EXPECT_FALSE(DecodeRecord(o).ok);
}

// AppendString adds to what is already there, so starting from an empty string leaves just the
// literal with its quotes.
std::string Encode(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(Encode, EscapingTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1B\x1F", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\x7F'/", "\"\x7F'/\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a valid U+FFFD stays as it is
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE2\x80\xA8x\xE2\x80", R"("\u2028x\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.in;
  }
}

TEST(Encode, RoundTripsThroughTheDecoder) {
  // Every single byte, and every pair of bytes starting with a lead byte:
  // whatever the encoder writes decodes to the text with U+FFFD for each
  // byte that is not valid UTF-8.
  for (int a = 0; a < 256; ++a) {
    // Below 0xC0 the step of 255 visits only b = 0 and b = 255; from 0xC0 up every second byte is
    // tried. That makes 192 * 2 + 64 * 256 = 16768 pairs.
    for (int b = 0; b < 256; b += (a >= 0xC0 ? 1 : 255)) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      std::string body = "{\"otp\":" + Encode(in) + "}";
      std::string otp, raw_body = "{\"otp\":\"" + in + "\"}";
      Field f[] = {{"otp", &otp}};
      StringSource src(body);
      ASSERT_TRUE(Decode(src, f).ok()) << a << " " << b;
      // Control characters, quotes and backslashes may not stand unescaped in a JSON string, so
      // only the other pairs can also be decoded raw. For those, the encoder's replacement of bad
      // bytes must agree with the decoder's.
      if (a >= 0x20 && b >= 0x20 && a != '"' && b != '"' && a != '\\' &&
          b != '\\') {
        std::string direct;
        Field g[] = {{"otp", &direct}};
        StringSource raw(raw_body);
        ASSERT_TRUE(Decode(raw, g).ok()) << a << " " << b;
        EXPECT_EQ(otp, direct) << a << " " << b;
      }
    }
  }
}

TEST(Encode, Int) {
  std::string out;
  AppendInt(out, 400);
  AppendInt(out, -1);
  // INT64_MIN has no positive counterpart in 64 bits, so code that negates first and prints digits
  // after would break here. The three results run together because AppendInt adds no separator.
  AppendInt(out, INT64_MIN);
  EXPECT_EQ(out, "400-1-9223372036854775808");
}

}  // namespace
}  // namespace json
