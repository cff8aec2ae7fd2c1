/*
 * Checks the error value and the Result that carries either a value or an error. An error has a
 * text, a kind and possibly a cause; wrapping replaces the text but keeps the cause and its kind,
 * so callers can test the kind at the outermost layer. Equality looks at the text, which is why
 * kinds are checked separately with Is.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace errors {
namespace {

TEST(Error, SuccessAndFailure) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "<nil>");
  EXPECT_TRUE(ok.cause().ok());

  Error e = Error::New("redis: nil");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "redis: nil");
  EXPECT_TRUE(e.cause().ok());
  // Compares addresses: with no cause, Inner returns the error itself and not a copy.
  EXPECT_EQ(&e.Inner(), &e);
}

TEST(Error, WrapKeepsCause) {
  Error e =
      Error::Wrap("read tcp a->b: i/o timeout", Error::New("i/o timeout"));
  EXPECT_EQ(e.text(), "read tcp a->b: i/o timeout");
  EXPECT_EQ(e.cause().text(), "i/o timeout");
  EXPECT_EQ(e.Inner().text(), "i/o timeout");
}

TEST(Error, FromErrnoIsLowerCase) {
  Error e = Error::FromErrno("connect", ECONNREFUSED);
  EXPECT_EQ(e.text(), "connect: connection refused");
  EXPECT_EQ(e.cause().text(), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
}

TEST(Error, KindsPassThroughWrapping) {
  EXPECT_EQ(Error().kind(), Kind::kOther);
  EXPECT_FALSE(Error().Is(Kind::kOther));  // success is no failure at all
  EXPECT_TRUE(Error::New("boom").Is(Kind::kOther));

  Error eof = EndOfStream();
  EXPECT_EQ(eof.text(), "EOF");
  EXPECT_TRUE(eof.Is(Kind::kEOF));
  // The text alone makes no kind.
  EXPECT_FALSE(Error::New("EOF").Is(Kind::kEOF));
  EXPECT_EQ(Error::New("EOF"), eof);  // errors still compare by text

  Error timeout = Error::New(Kind::kTimeout, "i/o timeout");
  Error wrapped = Error::Wrap("read tcp a->b: i/o timeout", timeout);
  EXPECT_TRUE(wrapped.Is(Kind::kTimeout));
  // Two layers deep, the kind still comes from the innermost error.
  EXPECT_TRUE(
      Error::Wrap("timeout waiting for response", wrapped).Is(Kind::kTimeout));
  EXPECT_TRUE(Error::FromErrno("read", ECONNRESET).Is(Kind::kOther));
}

TEST(Error, ReplyPrefixIsTheServerErrorCode) {
  // The prefix is the text before the first space, and just for kServerReply. With a leading space
  // that part is empty, and the same text under kOther gives nothing.
  struct {
    Kind kind;
    const char* text;
    const char* prefix;
  } cases[] = {
      {Kind::kServerReply, "READONLY You can't write against a replica.",
       "READONLY"},
      {Kind::kServerReply, "ERR unknown command 'x'", "ERR"},
      {Kind::kServerReply, "READONLY", ""},  // no space: no prefix
      {Kind::kServerReply, " leading", ""},
      {Kind::kServerReply, "", ""},
      {Kind::kOther, "READONLY You can't write", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::New(c.kind, c.text).ReplyPrefix(), c.prefix) << c.text;
  }
}

TEST(Result, ValueOrError) {
  // Both a plain value and an Error convert implicitly, so functions can return either one
  // directly.
  Result<int> v = 42;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  Result<int> f = Error::New("boom");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "boom");
}

}  // namespace
}  // namespace errors
