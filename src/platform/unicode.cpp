/*
 * Decodes one UTF-8 sequence by its lead byte, which fixes the length and the second byte's range,
 * and looks code points up in a constant table. A failed decode has width 0, so a caller that
 * steps by the width must handle it first.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <iterator>

namespace platform {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// IsPrint's binary search needs these ranges ascending and without overlaps; both ends belong to a
// range.
constexpr Range kPrintable[] = {
#include "platform/unicode_print.inc"
};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t rune = 0;
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80: C1 BF would be 0x7F.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // The length is tested first, so that byte(1) isn't read past the end.
  if (len > s.size() || byte(1) < lo || byte(1) > hi) return {};
  for (size_t k = 1; k < len; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return {};
    // Each byte adds six bits: E4 BE 8B goes from 0x4 to 0x13E to 0x4F8B.
    rune = rune << 6 | (byte(k) & 0x3F);
  }
  return {rune, len};
}

bool IsPrint(char32_t r) {
  const Range* end = std::end(kPrintable);
  const Range* it =
      std::upper_bound(std::begin(kPrintable), end, r,
                       [](char32_t v, const Range& range) { return v < range.first; });
  // Only the range before `it` can hold r, as `it` is the first to start above r; there is none
  // when r lies below the whole table.
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

}  // namespace platform
