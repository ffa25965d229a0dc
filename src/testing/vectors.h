// Test support: loads the known-answer vector files and converts hex text.
// Header-only; for tests and benchmarks only.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/text.h"

#ifndef TOLVEK_VECTORS_DIR
#error "TOLVEK_VECTORS_DIR must name the folder of the vector files"
#endif

namespace testing_support {

// Throws when the file can't be opened or isn't valid JSON, so a test fails at once instead of
// looping over no vectors.
inline boost::json::value LoadVectors(const std::string& file) {
  std::ifstream in(std::string(TOLVEK_VECTORS_DIR) + "/" + file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open vector file " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

// Two digits make one byte, high half first: "41" gives 4 << 4 | 1 = 65, "A". An odd length or a
// character that isn't a hex digit throws; empty text gives an empty string.
inline std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) {
    const int v = platform::HexValue(c);
    if (v < 0) throw std::runtime_error("bad hex digit");
    return v;
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

inline std::string Hex(std::string_view bytes) { return platform::HexText(bytes); }

// Returns a copy, so the text outlives the document; throws if the value isn't a string.
inline std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace testing_support
