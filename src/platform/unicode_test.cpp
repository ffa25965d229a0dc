/*
 * Checks the decoder and the printable test at the edges of what they accept. The decoding rows
 * give the smallest and largest values around the special lead bytes, then sequences just outside
 * them; the printable test has one list for each answer.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Unicode, DecodeRuneTakesOnlyValidUtf8) {
  struct Case {
    // A std::string with an explicit length lets the NUL row hold one byte. That row decodes to
    // rune 0 with width 1, so only the width tells it from a failure.
    std::string bytes;
    char32_t rune;
    size_t width;  // 0: not valid
  } cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe4\xbe\x8b", 0x4f8b, 3},  // followed by nothing
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbfz", 0x10ffff, 4},
      {"\x80", 0, 0},              // continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},          // cut short
      {"\xe4\xbe", 0, 0},      // cut short
      {"\xe4\x41\x41", 0, 0},  // not a continuation
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.bytes);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.bytes);
    // The rune is compared only for valid rows, as the width alone marks a failure.
    if (c.width != 0) {
      EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Unicode, IsPrintTakesLettersMarksNumbersPunctuationSymbolsAndTheAsciiSpace) {
  // 0xac and 0xae stand on either side of the soft hyphen 0xad in the other list, so a range that
  // runs across the gap fails here.
  const char32_t printable[] = {
      ' ',
      '~',
      'A',
      0xa1,
      0xac,
      0xae,
      0xff,
      0x301 /* combining acute */,
      0x4f8b,
      0xfffd,
      0x1f600,
      0x20000,
      0x323af /* added in Unicode 15 */,
      0xe0100 /* variation selector */,
  };
  // The values needn't be decodable: 0xd800 and 0x110000 can't come out of DecodeRune, yet IsPrint
  // must answer false for them.
  const char32_t not_printable[] = {
      0,
      0x1f,
      0x7f,
      0x85,
      0xa0 /* no-break space */,
      0xad /* soft hyphen */,
      0x200b,
      0x2028,
      0x3000 /* ideographic space */,
      0xd800,
      0xe000 /* private use */,
      0xfeff,
      0xffff,
      0x378 /* unassigned */,
      0xe0001,
      0x10ffff,
      0x110000,
  };
  // The cast prints the code point as a number, since C++20 streams refuse a char32_t.
  for (char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << uint32_t(r);
  for (char32_t r : not_printable) EXPECT_FALSE(IsPrint(r)) << std::hex << uint32_t(r);
}

}  // namespace
}  // namespace platform
