/*
 * Checks trimming, lower-casing, hexadecimal digits and percent-decoding against expected results.
 * The loops stream their input into the failure message, which tells the failing row.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(TextTest, TrimAndLower) {
  // The second row's line breaks aren't among its blanks, so trimming stops at once and the text
  // comes back unchanged.
  struct Case {
    std::string_view in, blanks, trimmed;
  } cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", kBlanks, "a b"},
      {"\r\n x \r\n", " \t", "\r\n x \r\n"},
      {"\t x y\t ", " \t", "x y"},
      {"   ", kBlanks, ""},
      {"", kBlanks, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, c.blanks), c.trimmed) << c.in;
  // Only ASCII capitals change: bytes of UTF-8 text and Latin-1 capitals stay.
  EXPECT_EQ(AsciiLower("RunMode [Prod] \xC3\x84\xC4"), "runmode [prod] \xC3\x84\xC4");
}

TEST(TextTest, HexDigits) {
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(HexText(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexText(""), "");
  for (int c = 0; c < 256; ++c) {
    // Values from 128 up turn negative where char is signed; they must still give -1.
    const auto ch = static_cast<char>(c);
    const int want = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
    EXPECT_EQ(HexValue(ch), want) << c;
  }
}

TEST(TextTest, PercentDecode) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;  // "!" marks an error
  } cases[] = {
      {"a%20b+c", true, "a b c"}, {"a%20b+c", false, "a b+c"},
      {"%41%6a", true, "Aj"},     {"%e4%b8%ad", true, "\xe4\xb8\xad"},
      {"100%", true, "!"},        {"%4", true, "!"},
      {"%zz", true, "!"},         {"", true, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = PercentDecode(c.in, c.plus);
    if (c.out == "!") {
      EXPECT_FALSE(r) << c.in;
    } else {
      // ASSERT_TRUE leaves the test on an error, so *r below is read only from a result that holds
      // a value.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // The message quotes three characters from the "%" on, so the "b" after them is left out.
  EXPECT_EQ(PercentDecode("a%g1b", false).Err().Text(), "invalid URL escape \"%g1\"");
}

}  // namespace
}  // namespace platform
