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

TEST(Result, ValueOrError) {
  Result<int> v = 42;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  Result<int> f = Error::New("boom");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "boom");
}

}  // namespace
}  // namespace errors
