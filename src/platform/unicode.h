// Unicode text: decoding one code point from UTF-8, and whether a code point
// is printable.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// A code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune = 0;
  size_t width = 0;  // 0: the bytes aren't valid UTF-8
};

// The code point that `s` starts with. Overlong forms, surrogates, values
// above U+10FFFF, stray continuation bytes and a sequence cut short are not
// valid. `s` must not be empty.
DecodedRune DecodeRune(std::string_view s);

// A letter, mark, number, punctuation or symbol (Unicode general categories
// L, M, N, P, S), or the ASCII space. Other spaces, controls, format
// characters, private use, surrogates and unassigned code points are not.
bool IsPrint(char32_t r);

}  // namespace platform
