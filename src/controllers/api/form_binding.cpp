#include "controllers/api/form_binding.h"

#include <boost/beast/core/string.hpp>
#include <limits>

#include "master/mask.h"
#include "platform/text.h"

namespace api {
namespace {

// The offending text as it appears in an error: quoted, with quotes, backslashes and
// unprintable bytes escaped, so the message stays one readable line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      platform::AppendHex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

platform::Error ParseError(std::string_view op, std::string_view text, std::string_view reason) {
  return platform::Error(std::string(op) + ": parsing " + Quote(text) + ": " + std::string(reason));
}

constexpr std::string_view kSignedOp = "parse signed integer";
constexpr std::string_view kUnsignedOp = "parse unsigned integer";

// Accumulates the decimal digits of `digits` into `out`; false on a non-digit (or no digits),
// `overflow` set when the value passes `max`.
bool Digits(std::string_view digits, uint64_t max, uint64_t& out, bool& overflow) {
  if (digits.empty()) return false;
  out = 0;
  overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const auto d = static_cast<uint64_t>(ch - '0');
    if (!overflow && (out > (max - d) / 10)) overflow = true;
    if (!overflow) out = out * 10 + d;
  }
  return true;
}

}  // namespace

platform::Result<uint64_t> ParseFormUnsigned(std::string_view text) {
  uint64_t v = 0;
  bool overflow = false;
  if (!Digits(text, std::numeric_limits<uint64_t>::max(), v, overflow)) {
    return ParseError(kUnsignedOp, text, "invalid syntax");
  }
  if (overflow) return ParseError(kUnsignedOp, text, "value out of range");
  return v;
}

platform::Result<int64_t> ParseFormSigned(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The magnitude of the most negative value is one more than the largest positive one.
  const uint64_t max =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t v = 0;
  bool overflow = false;
  if (!Digits(digits, max, v, overflow)) return ParseError(kSignedOp, text, "invalid syntax");
  if (overflow) return ParseError(kSignedOp, text, "value out of range");
  if (!negative) return static_cast<int64_t>(v);
  // Two's complement negation in unsigned arithmetic: exact for the whole range, the most
  // negative value included.
  return static_cast<int64_t>(~v + 1);
}

bool FormValue(const platform::web::Form& form, std::string_view key, std::string& value) {
  auto [first, last] = form.equal_range(key);
  if (first == last) return false;
  if (std::next(first) != last) {
    // Given more than once: no single value to take.
    value.clear();
    return true;
  }
  if (first->second.empty()) return false;
  value = first->second;
  return true;
}

std::string MaskFormPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first_piece = true;
  while (true) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    if (!first_piece) out += '&';
    first_piece = false;

    const std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    platform::Result<std::string> key = platform::PercentDecode(raw_key, true);
    // An undecodable key is compared as written, so "Password" still matches.
    const std::string_view compared = key ? std::string_view(*key) : raw_key;
    const bool is_password = boost::beast::iequals(compared, "password");
    if (is_password && eq != std::string_view::npos) {
      out += raw_key;
      out += '=';
      out += master::kPasswordMask;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::string MaskUriPasswords(std::string_view uri) {
  const std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  // A fragment is not part of the query; keep it as it came.
  std::string_view rest = uri.substr(q + 1);
  const std::size_t hash = rest.find('#');
  std::string out(uri.substr(0, q + 1));
  out += MaskFormPasswords(rest.substr(0, hash));
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

}  // namespace api
