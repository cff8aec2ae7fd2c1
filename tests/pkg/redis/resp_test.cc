// The RESP encoder and reply reader, on exact byte tables.
#include "pkg/redis/resp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace redis {
namespace {

// Serves a fixed string in chunks of at most `chunk` bytes, then "EOF".
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return errors::Error::New("EOF");
    size_t take = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, take, pos_);
    pos_ += take;
    ++reads_;
    return take;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  int reads_ = 0;
};

TEST(EncodeCommand, ArraysOfBulkStrings) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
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

struct ReplyCase {
  std::string name;
  std::string bytes;
  ReplyType type;
  std::string text;  // the value, or the error's text
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReadReplyTest : public ::testing::TestWithParam<ReplyCase> {};

std::string Long(char c, size_t n) { return std::string(n, c); }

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
    {"Array", "*1\r\n$1\r\na\r\n", ReplyType::kBroken,
     "redis: can't parse reply=\"*1\" reading string"},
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
    {"SourceEndsInLine", "+PON", ReplyType::kBroken, "EOF"},
    {"SourceEndsInBulk", "$6\r\n0123", ReplyType::kBroken, "EOF"},
    {"SourceEndsBeforeTrailer", "$2\r\nab", ReplyType::kBroken, "EOF"},
    // The largest length is accepted, but memory follows the bytes sent.
    {"LargestLengthShortData", "$536870912\r\nab", ReplyType::kBroken, "EOF"},
};

TEST_P(ReadReplyTest, WholeAndByteByByte) {
  const ReplyCase& c = GetParam();
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
    StringSource source(c.bytes, chunk);
    Reader reader;
    Reply reply = reader.ReadReply(source);
    EXPECT_EQ(reply.type, c.type) << "chunk " << chunk;
    if (c.type == ReplyType::kValue) {
      EXPECT_TRUE(reply.err.ok());
      EXPECT_EQ(reply.value, c.text) << "chunk " << chunk;
    } else {
      EXPECT_FALSE(reply.err.ok());
      EXPECT_EQ(reply.err.text(), c.text) << "chunk " << chunk;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& p) { return p.param.name; });

TEST(Reader, KeepsBytesOfTheNextReply) {
  StringSource source("+OK\r\n$3\r\nabc\r\n-ERR x\r\n$-1\r\n:7\r\n");
  Reader reader;
  EXPECT_EQ(reader.ReadReply(source).value, "OK");
  EXPECT_EQ(source.reads(), 1);
  EXPECT_GT(reader.Buffered(), 0u);
  EXPECT_EQ(reader.ReadReply(source).value, "abc");
  EXPECT_EQ(reader.ReadReply(source).err.text(), "ERR x");
  EXPECT_EQ(reader.ReadReply(source).type, ReplyType::kNil);
  EXPECT_EQ(reader.ReadReply(source).value, "7");
  EXPECT_EQ(source.reads(), 1);  // all came from the one buffered read
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(reader.ReadReply(source).err.text(), "EOF");
}

TEST(Reader, LongLinesAfterConsumedBytesStillFit) {
  // A 4000-byte line that starts late in the buffer is moved to the front
  // rather than failing as "buffer full".
  std::string second = "+" + Long('b', 4000) + "\r\n";
  StringSource source("$3000\r\n" + Long('a', 3000) + "\r\n" + second);
  Reader reader;
  EXPECT_EQ(reader.ReadReply(source).value.size(), 3000u);
  Reply r = reader.ReadReply(source);
  ASSERT_EQ(r.type, ReplyType::kValue) << r.err.text();
  EXPECT_EQ(r.value, Long('b', 4000));
}

}  // namespace
}  // namespace redis
