// Small text helpers shared by the parsers and encoders: ASCII case, blanks,
// hexadecimal digits and percent-decoding. Pure functions, safe from any
// thread; the hexadecimal ones are header-only. Case-insensitive comparison
// is boost::beast::iequals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Blanks in the C locale's sense: space, tab, line feed, carriage return,
// vertical tab, form feed.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// `s` without the characters of `blanks` at either end.
std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks);

// How much of a long text a log entry shows.
inline constexpr std::size_t kShownBytes = 4096;
// `text` for a log entry, made from `original_bytes` (masked, say): whole
// when both fit in kShownBytes, else at most its first kShownBytes and the
// length of the original ("… (N bytes)"). Mask before the cut, so that a cut
// can't leave part of a secret unmasked; masking only the original's first
// kShownBytes is enough where the masking reads a value cut off at the end
// as running to it (and so masks it whole).
std::string Shortened(std::string text, std::size_t original_bytes);

// `s` with the ASCII capitals A-Z made small; every other byte as it is.
std::string AsciiLower(std::string_view s);

// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two lower-case hexadecimal digits of `byte`.
inline void AppendHex(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

// The lower-case hexadecimal text of `bytes`.
inline std::string HexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHex(out, c);
  return out;
}

// Percent-decodes `text`; with `plus_as_space` (forms) "+" reads as a blank.
// A "%" that isn't followed by two hexadecimal digits is an error naming the
// escape ("invalid URL escape \"%zz\"").
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

}  // namespace platform
