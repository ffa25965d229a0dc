/*
 * Stateless helpers that cut, trim, lower and percent-decode text. They return strings of their
 * own, except Trim, whose view points into the caller's bytes and must not outlive them.
 */
#include "platform/text.h"

namespace platform {

std::string Shortened(std::string text, std::size_t original_bytes) {
  // The original's length counts too: a 10-byte text made from 5000 bytes still gets the note "…
  // (5000 bytes)".
  if (text.size() <= kShownBytes && original_bytes <= kShownBytes) return text;
  if (text.size() > kShownBytes) text.resize(kShownBytes);
  return text + "… (" + std::to_string(original_bytes) + " bytes)";
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // For "%4", i + 2 is 2, not below the size 2, so both digits become -1 and nothing past the
      // end is read.
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      // With the loop's own ++i this passes the whole escape, so decoded text isn't decoded again:
      // "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform
