// The RESP encoder and reply reader, on exact byte tables, fed whole and
// in pieces.
#include "pkg/redis/resp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace redis {
namespace {

// Feeds data to the reader in pieces of at most `chunk` bytes, taking
// replies whenever the reader has one, the way a connection does. Stops at
// a broken reply.
std::vector<Reply> FeedAll(Reader& reader, std::string_view data,
                           size_t chunk) {
  std::vector<Reply> replies;
  Reply reply;
  // The loop header has no step because pos moves on by the bytes actually fed. A chunk of
  // SIZE_MAX is cut down to what is left, so it means "all at once"; a chunk of 0 would never end.
  for (size_t pos = 0; pos < data.size();) {
    size_t take = std::min(chunk, data.size() - pos);
    reader.Feed(data.substr(pos, take));
    pos += take;
    // Every complete reply is drained before the next piece goes in. A short reply is thus taken
    // as soon as its last byte arrives, and one piece may yield several replies.
    while (reader.Next(&reply)) {
      replies.push_back(std::move(reply));
      // Leaving here is necessary, not just tidy: a reader that has failed reports the same broken
      // reply on every later Next, so the inner loop would never end and the vector would grow
      // without bound.
      if (replies.back().type == ReplyType::kBroken) return replies;
    }
  }
  return replies;
}

TEST(EncodeCommand, ArraysOfBulkStrings) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // Bulk lengths count bytes, not printable characters: "+1 555\r\n0100" is 6 + 2 + 4 = 12, and
  // its CR LF travels inside the bulk string unescaped. The password with a NUL in it needs
  // explicit sizes (3 for the argument, 4 + 4 + 6 + 4 + 5 = 23 for the encoding), since a plain
  // literal would be cut at the NUL.
  const Case cases[] = {
      {{"ping"}, "*1\r\n$4\r\nping\r\n"},
      {{"get", ""}, "*2\r\n$3\r\nget\r\n$0\r\n\r\n"},
      {{"set", "+1 555\r\n0100", "012345", "ex", "300"},
       "*5\r\n$3\r\nset\r\n$12\r\n+1 555\r\n0100\r\n$6\r\n012345\r\n"
       "$2\r\nex\r\n$3\r\n300\r\n"},
      {{"auth", std::string_view("p\0w", 3)},
       std::string("*2\r\n$4\r\nauth\r\n$3\r\np\0w\r\n", 23)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeCommand(c.args), c.want);
  }
}

// One row of the table below. When more is set, type and text are not looked at, so those rows
// carry a placeholder kBroken and an empty text.
struct ReplyCase {
  std::string name;
  std::string bytes;
  ReplyType type;
  std::string text;   // the value, or the error's text
  bool more = false;  // the bytes end inside the reply: none is taken
  // googletest finds this by argument-dependent lookup and prints the row's name on a failure,
  // instead of a dump of the object's bytes.
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReadReplyTest : public ::testing::TestWithParam<ReplyCase> {};

std::string Long(char c, size_t n) { return std::string(n, c); }

// Several rows come in pairs around a limit. A line of 1 + 4093 + 2 = 4096 bytes fits the buffer
// and one more byte does not; length 536870912 is accepted and 536870913 refused. An unknown reply
// is quoted up to 100 characters, hence "?" and 99 of the 150 x's. Nine nested array headers fail
// at once, without waiting for an element. When adding a row, give it a name of its own, as it
// becomes part of the test's name.
const ReplyCase kReplyCases[] = {
    {"Status", "+PONG\r\n", ReplyType::kValue, "PONG"},
    {"StatusEmpty", "+\r\n", ReplyType::kValue, ""},
    {"Integer", ":300\r\n", ReplyType::kValue, "300"},
    {"Bulk", "$6\r\n012345\r\n", ReplyType::kValue, "012345"},
    {"BulkEmpty", "$0\r\n\r\n", ReplyType::kValue, ""},
    {"BulkBinary", std::string("$4\r\na\r\n\0\r\n", 11), ReplyType::kValue,
     std::string("a\r\n\0", 4)},
    {"BulkTrailerNotChecked", "$2\r\nabXY", ReplyType::kValue, "ab"},
    {"BulkLargerThanBuffer", "$5000\r\n" + Long('v', 5000) + "\r\n",
     ReplyType::kValue, Long('v', 5000)},
    {"BulkLengthWithPlus", "$+2\r\nab\r\n", ReplyType::kValue, "ab"},
    {"LineFeedOnly", "+OK\n", ReplyType::kValue, "OK"},
    {"NullBulk", "$-1\r\n", ReplyType::kNil, "redis: nil"},
    {"NullArray", "*-1\r\n", ReplyType::kNil, "redis: nil"},
    {"ErrorReply", "-ERR invalid password\r\n", ReplyType::kErrorReply,
     "ERR invalid password"},
    {"ErrorReplyEmpty", "-\r\n", ReplyType::kErrorReply, ""},
    {"ReadonlyIsAnErrorReply", "-READONLY You can't write\r\n",
     ReplyType::kErrorReply, "READONLY You can't write"},
    {"Empty", "\r\n", ReplyType::kBroken, "redis: reply is empty"},
    {"UnknownType", "%3\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"%3\" reading string"},
    {"UnknownTypeQuoted", "hello \"w\"\t\x01\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"hello \\\"w\\\"\\t\\x01\" reading string"},
    {"UnknownTypeFirst100Characters", "?" + Long('x', 150) + "\r\n",
     ReplyType::kBroken,
     "redis: can't parse reply=\"?" + Long('x', 99) + "\" reading string"},
    {"LengthNotANumber", "$abc\r\n", ReplyType::kBroken,
     "redis: can't parse length \"abc\": invalid syntax"},
    {"LengthEmpty", "$\r\n", ReplyType::kBroken,
     "redis: can't parse length \"\": invalid syntax"},
    {"LengthTrailingJunk", "$12x\r\n", ReplyType::kBroken,
     "redis: can't parse length \"12x\": invalid syntax"},
    {"LengthTwoSigns", "$+-1\r\n", ReplyType::kBroken,
     "redis: can't parse length \"+-1\": invalid syntax"},
    {"LengthOverflow", "$99999999999999999999\r\n", ReplyType::kBroken,
     "redis: can't parse length \"99999999999999999999\": value out of range"},
    {"LengthNegative", "$-2\r\n", ReplyType::kBroken,
     "redis: invalid bulk length -2"},
    {"LengthTooLarge", "$536870913\r\n", ReplyType::kBroken,
     "redis: invalid bulk length 536870913"},
    // The line and its CR LF must fit the 4096-byte buffer.
    {"LineFillsBuffer", "+" + Long('a', 4093) + "\r\n", ReplyType::kValue,
     Long('a', 4093)},
    {"LineOverflowsBuffer", "+" + Long('a', 4094) + "\r\n", ReplyType::kBroken,
     "bufio: buffer full"},
    {"EndsInLine", "+PON", ReplyType::kBroken, "", true},
    {"EndsInBulk", "$6\r\n0123", ReplyType::kBroken, "", true},
    {"EndsBeforeTrailer", "$2\r\nab", ReplyType::kBroken, "", true},
    {"EndsInArray", "*2\r\n+a\r\n", ReplyType::kBroken, "", true},
    // The largest length is accepted, but memory follows the bytes sent.
    {"LargestLengthShortData", "$536870912\r\nab", ReplyType::kBroken, "",
     true},
    {"ArrayCountNotANumber", "*x\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"*x\" reading string"},
    {"ArrayCountNegative", "*-2\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"*-2\" reading string"},
    {"ArrayCountTooLarge", "*536870913\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"*536870913\" reading string"},
    {"ArrayElementBroken", "*2\r\n+a\r\n%x\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"%x\" reading string"},
    {"ArraysNestedTooDeeply",
     "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n",
     ReplyType::kBroken, "redis: array nested too deeply"},
};

TEST_P(ReadReplyTest, WholeAndInPieces) {
  const ReplyCase& c = GetParam();
  // One byte at a time puts a break at every possible place, between CR and LF too; 7 gives pieces
  // that straddle headers and data. The outcome must not depend on how the bytes were cut.
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
    Reader reader;
    std::vector<Reply> replies = FeedAll(reader, c.bytes, chunk);
    // Bytes that stop inside a reply are not a failure: the reader yields nothing and its error
    // stays clear, so more input could still complete the reply.
    if (c.more) {
      EXPECT_TRUE(replies.empty()) << "chunk " << chunk;
      EXPECT_TRUE(reader.err().ok());
      continue;
    }
    // This has to be an ASSERT, because replies[0] is read right after it.
    ASSERT_EQ(replies.size(), 1u) << "chunk " << chunk;
    const Reply& reply = replies[0];
    EXPECT_EQ(reply.type, c.type) << "chunk " << chunk;
    // Only a value leaves err clear. Nil, error replies and broken replies all put their text
    // there, so one comparison in the other branch serves all three.
    if (c.type == ReplyType::kValue) {
      EXPECT_TRUE(reply.err.ok());
      EXPECT_EQ(reply.value, c.text) << "chunk " << chunk;
    } else {
      EXPECT_FALSE(reply.err.ok());
      EXPECT_EQ(reply.err.text(), c.text) << "chunk " << chunk;
    }
    // Only the server's error replies are of that kind.
    EXPECT_EQ(reply.err.Is(errors::Kind::kServerReply),
              c.type == ReplyType::kErrorReply);
  }
}

// The last argument names each test after its row, as in
// Table/ReadReplyTest.WholeAndInPieces/NullBulk. googletest requires these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReadReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& p) { return p.param.name; });

TEST(Reader, OneFeedYieldsManyReplies) {
  Reader reader;
  // Five whole replies and the start of a sixth: a bulk of length 2 with only its first byte.
  reader.Feed("+OK\r\n$3\r\nabc\r\n-ERR x\r\n$-1\r\n:7\r\n$2\r\nh");
  Reply r;
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.value, "OK");
  EXPECT_GT(reader.Buffered(), 0u);
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.value, "abc");
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.type, ReplyType::kErrorReply);
  EXPECT_EQ(r.err.text(), "ERR x");
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.type, ReplyType::kNil);
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.value, "7");
  // The last reply is not complete: it waits for more bytes.
  EXPECT_FALSE(reader.Next(&r));
  // Asking a second time must neither consume nor spoil the partial reply; the "i" fed next still
  // completes "hi".
  EXPECT_FALSE(reader.Next(&r));
  reader.Feed("i\r\n");
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.value, "hi");
  // The closing CR LF is consumed along with the bulk, so nothing is left over.
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_FALSE(reader.Next(&r));
  EXPECT_TRUE(reader.err().ok());
}

TEST(Reader, ReceivesIntoItsOwnSpace) {
  Reader reader;
  std::string bytes = "$5000\r\n" + Long('v', 5000) + "\r\n+OK\r\n";
  Reply r;
  std::vector<std::string> got;
  for (size_t pos = 0; pos < bytes.size();) {
    // Space is asked for again in each round and only the n bytes really written are committed, as
    // after a short read from a socket. The input is 7 + 5000 + 2 + 5 = 5014 bytes, so five rounds
    // of 1000 leave the bulk unfinished and the sixth, of 14, completes both replies.
    std::span<char> space = reader.Space(kBufferSize);
    ASSERT_GE(space.size(), kBufferSize);
    size_t n = std::min<size_t>(1000, bytes.size() - pos);
    bytes.copy(space.data(), n, pos);
    reader.Commit(n);
    pos += n;
    while (reader.Next(&r)) got.push_back(r.value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{Long('v', 5000), "OK"}));
}

TEST(Reader, LongLinesAfterConsumedBytesStillFit) {
  // A 4000-byte line that starts late in the buffer is not "buffer full":
  // the rule is about the line, not about where it starts.
  std::string bytes =
      "$3000\r\n" + Long('a', 3000) + "\r\n+" + Long('b', 4000) + "\r\n";
  for (size_t chunk : {size_t{4096}, size_t{1000}, SIZE_MAX}) {
    Reader reader;
    std::vector<Reply> replies = FeedAll(reader, bytes, chunk);
    ASSERT_EQ(replies.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(replies[0].value.size(), 3000u);
    ASSERT_EQ(replies[1].type, ReplyType::kValue) << replies[1].err.text();
    EXPECT_EQ(replies[1].value, Long('b', 4000));
  }
}

// Renders a reply tree compactly, to compare arrays in one expectation.
std::string Show(const Reply& r) {
  // Values are quoted and the other kinds are not, so the string 'nil' cannot be mistaken for a
  // nil, nor a value for an error reply.
  switch (r.type) {
    case ReplyType::kValue:
      return "'" + r.value + "'";
    case ReplyType::kNil:
      return "nil";
    case ReplyType::kErrorReply:
      return "-" + r.err.text();
    case ReplyType::kBroken:
      return "broken(" + r.err.text() + ")";
    case ReplyType::kArray: {
      std::string out = "[";
      for (const Reply& e : r.elements) {
        // More than the opening bracket in out means an element came before, and even an empty
        // value adds its two quotes.
        if (out.size() > 1) out += " ";
        out += Show(e);
      }
      return out + "]";
    }
  }
  return "?";
}

TEST(Reader, Arrays) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Nils and error replies are ordinary elements and do not fail the array around them. The last
  // row nests eight arrays, the deepest that is accepted; the table above has nine.
  const Case cases[] = {
      {"*0\r\n", "[]"},
      {"*2\r\n$3\r\nfoo\r\n:1\r\n", "['foo' '1']"},
      {"*3\r\n$-1\r\n-ERR e\r\n*-1\r\n", "[nil -ERR e nil]"},
      // The shape of a cluster's slot map: arrays three levels deep.
      {"*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:7000\r\n",
       "[['0' '16383' ['127.0.0.1' '7000']]]"},
      {"*2\r\n*0\r\n*1\r\n+x\r\n", "[[] ['x']]"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n+deep\r\n",
       "[[[[[[[['deep']]]]]]]]"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{5}}) {
      Reader reader;
      // The extra reply shows that the array took exactly its own bytes: one too many or too few
      // and "next" would not come out intact.
      std::vector<Reply> replies =
          FeedAll(reader, c.bytes + "+next\r\n", chunk);
      ASSERT_EQ(replies.size(), 2u) << c.bytes << " chunk " << chunk;
      EXPECT_EQ(Show(replies[0]), c.want) << "chunk " << chunk;
      EXPECT_EQ(Show(replies[1]), "'next'");
    }
  }
}

TEST(Reader, ProtocolErrorsStick) {
  Reader reader;
  // The second "+OK" is already buffered behind the bad line and must not be taken: after a
  // protocol error, where the next reply starts is unknown.
  reader.Feed("+OK\r\n%bad\r\n+OK\r\n");
  Reply r;
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.type, ReplyType::kValue);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.Next(&r));
    EXPECT_EQ(r.type, ReplyType::kBroken);
    EXPECT_EQ(r.err.text(), "redis: can't parse reply=\"%bad\" reading string");
  }
  // New input does not revive the reader either; it keeps its first error.
  reader.Feed("+OK\r\n");
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.type, ReplyType::kBroken);
  EXPECT_EQ(reader.err().text(), r.err.text());
}

TEST(SingleValue, AnArrayIsAProtocolError) {
  struct Case {
    std::string bytes;
    ReplyType type;
    std::string text;
  };
  // The error quotes the array's header as it was received, "*+01" and not "*1", even though the
  // array itself was well formed and had been read whole. A null array is already a nil, so it
  // passes through unchanged, as does a plain value.
  const Case cases[] = {
      {"*1\r\n$1\r\na\r\n", ReplyType::kBroken,
       "redis: can't parse reply=\"*1\" reading string"},
      {"*+01\r\n+a\r\n", ReplyType::kBroken,
       "redis: can't parse reply=\"*+01\" reading string"},
      {"*0\r\n", ReplyType::kBroken,
       "redis: can't parse reply=\"*0\" reading string"},
      {"*-1\r\n", ReplyType::kNil, "redis: nil"},
      {"$1\r\na\r\n", ReplyType::kValue, "a"},
  };
  for (const Case& c : cases) {
    Reader reader;
    reader.Feed(c.bytes);
    Reply r;
    ASSERT_TRUE(reader.Next(&r)) << c.bytes;
    // The reply is moved in and the result replaces it, so the checks below see only what
    // SingleValue returned.
    r = SingleValue(std::move(r));
    EXPECT_EQ(r.type, c.type) << c.bytes;
    EXPECT_EQ(r.type == ReplyType::kValue ? r.value : r.err.text(), c.text)
        << c.bytes;
  }
}

}  // namespace
}  // namespace redis
