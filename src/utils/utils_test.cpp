/*
 * Checks the digest helper against stored vectors and the list search against near misses.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include "testing/vectors.h"

namespace {

using testing_support::LoadVectors;
using testing_support::Str;

TEST(Md5Crypt, MatchesSignatureVectors) {
  auto v = LoadVectors("signatures.json").as_object();
  EXPECT_EQ(utils::Md5Crypt(""), Str(v["md5_empty"]));
  // Each record pairs a text with the digest expected as its auth value.
  for (const char* name : {"outbound", "inbound", "inbound_no_identity"}) {
    auto& c = v[name].as_object();
    EXPECT_EQ(utils::Md5Crypt(Str(c["text"])), Str(c["auth"])) << name;
  }
}

TEST(InArrayString, ComparesBytesExactly) {
  std::vector<std::string> keys{"ss://a:b@:1", "ss://A:b@:2"};
  EXPECT_TRUE(utils::InArrayString(keys, "ss://a:b@:1"));
  EXPECT_FALSE(utils::InArrayString(keys, "ss://A:b@:1"));
  // A trailing blank makes a different text, since nothing is trimmed.
  EXPECT_FALSE(utils::InArrayString(keys, "ss://a:b@:1 "));
  EXPECT_FALSE(utils::InArrayString({}, ""));
}

}  // namespace
