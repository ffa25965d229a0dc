/*
 * Tests the digest check on a signed timestamp and the check of a timestamp against a window
 * around the clock. The fixture puts a fixed identity and secret into the globals `n` and
 * `settings.pwdKey`, so that a test can build the expected digest from its plain text, and
 * restores both afterwards. The timestamp table needs no fixture, because the window and the clock
 * are arguments.
 */
#include "master/sign.h"

#include <gtest/gtest.h>

#include <string>

#include "master/http.h"
#include "utils/utils.h"

namespace master {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_n_ = n;
    saved_pwd_ = settings.pwdKey;
    n = nodeItem{42, "203.0.113.5", "eu", "node-key"};
    settings.pwdKey = kSecret;
  }
  // Runs after a failed ASSERT too, so the test identity does not leak into the next test.
  void TearDown() override {
    n = saved_n_;
    settings.pwdKey = saved_pwd_;
  }

 private:
  nodeItem saved_n_;
  std::string saved_pwd_;
};

TEST_F(SignTest, AcceptsOnlyTheExactLowerCaseDigest) {
  const std::string ts = "1718000000";
  const std::string good = utils::Md5Crypt("42|1718000000|node-key|" + std::string(kSecret));
  EXPECT_EQ(InboundSignature(ts), good);
  EXPECT_TRUE(Sign(ts, good));

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Were there no letter, the upper-case copy would be the right digest and the refusal expected
  // next would be wrong.
  ASSERT_NE(upper, good);  // the digest holds letters
  EXPECT_FALSE(Sign(ts, upper));
  // One character short, then one too many: comparing just the common length would accept both.
  EXPECT_FALSE(Sign(ts, good.substr(0, 31)));
  EXPECT_FALSE(Sign(ts, good + "0"));
  EXPECT_FALSE(Sign(ts, ""));
  EXPECT_FALSE(Sign("1718000001", good));  // signed over another timestamp
  std::string flipped = good;
  // A last '0' becomes '1' and anything else becomes '0', so the copy differs in that one place
  // whatever the digest is.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(Sign(ts, flipped));
}

TEST_F(SignTest, NodeWithoutIdentitySignsWithZeroAndEmptyKey) {
  n = nodeItem{};
  const std::string ts = "1718000000";
  EXPECT_TRUE(Sign(ts, utils::Md5Crypt("0|1718000000||" + std::string(kSecret))));
  EXPECT_TRUE(Sign("", utils::Md5Crypt("0|||" + std::string(kSecret))));
}

// With no node secret loaded, the digest anyone can compute opens nothing.
TEST_F(SignTest, NothingPassesWithoutANodeSecret) {
  n = nodeItem{};
  settings.pwdKey.clear();
  EXPECT_FALSE(Sign("1718000000", utils::Md5Crypt("0|1718000000||")));
  EXPECT_FALSE(Sign("", utils::Md5Crypt("0|||")));
}

TEST(TimestampProblemTest, Window) {
  const int64_t now = 1'750'000'000;
  // Appending, not "x" + std::string, which GCC 12 at -O3 misreads as an overlapping copy.
  auto prefixed = [&](const char* prefix) {
    std::string s = prefix;
    s += std::to_string(now);
    return s;
  };
  const std::string not_a_time = "ZVQ-TS is not a Unix time";
  struct Case {
    std::string ts;
    int64_t window;
    std::string problem;  // empty: fresh
  };
  // The window's edge is inside: with 300, a distance of 300 s is fresh and 301 s is 1 s too far.
  // The message gives the excess and then the whole distance, as in 365 * 86400 = 31536000 and
  // 31536000 - 300 = 31535700. The largest 64-bit value must still yield an exact distance.
  const Case cases[] = {
      {std::to_string(now), 300, ""},
      {std::to_string(now - 300), 300, ""},
      {std::to_string(now + 300), 300, ""},
      {std::to_string(now - 301), 300,
       "timestamp outside signWindow by 1 s (301 s behind this node's clock)"},
      {std::to_string(now + 301), 300,
       "timestamp outside signWindow by 1 s (301 s ahead of this node's clock)"},
      {std::to_string(now - 365 * 86400), 300,  // last year
       "timestamp outside signWindow by 31535700 s (31536000 s behind this node's clock)"},
      {std::to_string(now - 365 * 86400), 0, ""},  // check off
      {"anything", 0, ""},
      {"", 300, "missing header ZVQ-TS"},
      {"abc", 300, not_a_time},
      {prefixed(" "), 300, not_a_time},
      {prefixed("+"), 300, not_a_time},
      {prefixed("-"), 300, not_a_time},
      {std::to_string(now) + ".5", 300, not_a_time},
      {"99999999999999999999", 300, not_a_time},  // beyond 64 bits
      {"9223372036854775807", 300,
       "timestamp outside signWindow by 9223372035104775507 s (9223372035104775807 s ahead of "
       "this node's clock)"},
      {"0", 300,
       "timestamp outside signWindow by 1749999700 s (1750000000 s behind this node's "
       "clock)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimestampProblem(c.ts, c.window, now), c.problem)
        << "ts=" << c.ts << " window=" << c.window;
  }
}

}  // namespace
}  // namespace master
