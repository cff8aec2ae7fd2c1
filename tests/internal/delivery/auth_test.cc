// The key check: reading "Authorization: Bearer <token>", and finding the
// key among the configured digests.
#include "internal/delivery/auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using auth::Failure;

TEST(BearerTokenTest, Forms) {
  struct Case {
    const char* value;
    const char* token;  // "" when malformed
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer   abc", "abc"},
      {"Bearer a-b.c_d~e+f/g==", "a-b.c_d~e+f/g=="},
      {"Bearer ==", ""},
      {"Bearer a=b", ""},
      {"Bearer a b", ""},
      {"Bearer abc ", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer\tabc", ""},
      {"Bearerabc", ""},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", ""},
      {"abc", ""},
      {"", ""},
      {"Bearer ab\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth::BearerToken(c.value), c.token) << c.value;
  }
}

TEST(KeyRingTest, FindsTheKeyWhoseDigestIsConfigured) {
  // printf %s alpha-key-1 | sha256sum; the second in upper case.
  const std::vector<config::APIKey> keys = {
      {"alpha",
       "43b55e4e8bedb56b2b27b73ae0cdbc9ff724dd55b1af0bd7e67d7e5c919c3d29", 0,
       0},
      {"beta",
       "27847784EB5651B95810C46FCDA36D8293D7A580C115C324EFE98E29DC56C1F7", 0,
       0},
  };
  auth::KeyRing ring(keys);
  struct Case {
    std::vector<std::string> values;  // Authorization fields
    int want;
    Failure why;
  };
  const Case cases[] = {
      {{}, -1, Failure::kMissing},
      {{""}, -1, Failure::kMalformed},
      {{"Basic alpha-key-1"}, -1, Failure::kMalformed},
      {{"alpha-key-1"}, -1, Failure::kMalformed},
      {{"Bearer alpha-key-1", "Bearer alpha-key-1"}, -1, Failure::kMalformed},
      {{"Bearer alpha-key-2"}, -1, Failure::kUnknown},
      {{"Bearer alpha-key-1="}, -1, Failure::kUnknown},
      {{"Bearer ALPHA-KEY-1"}, -1, Failure::kUnknown},
      // The digest itself is not a key.
      {{"Bearer "
        "43b55e4e8bedb56b2b27b73ae0cdbc9ff724dd55b1af0bd7e67d7e5c919c3d29"},
       -1,
       Failure::kUnknown},
      {{"Bearer alpha-key-1"}, 0, Failure::kNone},
      {{"bearer  alpha-key-1"}, 0, Failure::kNone},
      {{"Bearer beta~key/2=="}, 1, Failure::kNone},
  };
  for (const Case& c : cases) {
    http::Header h;
    h.Add("Content-Type", "application/json");
    for (const std::string& v : c.values) h.Add("Authorization", v);
    Failure why = Failure::kNone;
    EXPECT_EQ(ring.Find(h, &why), c.want) << ::testing::PrintToString(c.values);
    EXPECT_EQ(why, c.why) << ::testing::PrintToString(c.values);
  }
  // With no digests, every key is unknown.
  http::Header h;
  h.Add("Authorization", "Bearer alpha-key-1");
  Failure why = Failure::kNone;
  EXPECT_EQ(auth::KeyRing({}).Find(h, &why), -1);
  EXPECT_EQ(why, Failure::kUnknown);
}

}  // namespace
