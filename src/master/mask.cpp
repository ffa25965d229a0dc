#include "master/mask.h"

#include <boost/beast/core/string.hpp>
#include <cstddef>

#include "platform/text.h"

namespace master {
namespace {

// Index just past the string that starts with the quote at `i`; the end of
// the text when the string isn't closed.
size_t ScanString(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Whether the quoted text `raw` (its closing quote may be missing) reads as
// "password" in any letter case once its escapes are resolved, since a
// decoder would match such a key to a password field.
bool IsPasswordKey(std::string_view raw) {
  std::string key;
  size_t end = raw.size();
  if (end >= 2 && raw[end - 1] == '"' && raw[end - 2] != '\\') --end;
  for (size_t i = 1; i < end && key.size() <= 8; ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < end) {
      const char e = raw[++i];
      if (e == 'u' && i + 4 < end) {
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = platform::HexValue(raw[i + k]);
          v = h < 0 ? 0x100 : v * 16 + h;
        }
        i += 4;
        c = v < 0x80 ? static_cast<char>(v) : '\x80';
      } else {
        c = e;
      }
    }
    key += c;
  }
  return boost::beast::iequals(key, "password");
}

// Index just past the value that starts at `i`. Tolerant: a value that
// isn't closed runs to the end of the text, so nothing of it escapes the mask.
size_t ScanValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return ScanString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size();) {
      const char c = s[j];
      if (c == '"') {
        j = ScanString(s, j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return s.size();
  }
  // A bare token: up to the next delimiter, without trailing blanks.
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '\n' &&
         s[j] != '\r') {
    ++j;
  }
  while (j > i && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
  return j;
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const size_t end = ScanString(text, i);
    const std::string_view raw = text.substr(i, end - i);
    out.append(raw);
    i = end;
    const size_t colon = SkipSpace(text, i);
    if (colon >= text.size() || text[colon] != ':' || !IsPasswordKey(raw)) continue;
    const size_t value = SkipSpace(text, colon + 1);
    out.append(text.substr(i, value - i));
    const size_t value_end = ScanValue(text, value);
    if (value_end > value) {
      out += '"';
      out += kPasswordMask;
      out += '"';
    }
    i = value_end;
  }
  return out;
}

}  // namespace master
