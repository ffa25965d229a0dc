#include "master/sign.h"

#include <openssl/crypto.h>

#include <charconv>

#include "master/http.h"
#include "utils/utils.h"

namespace master {

std::string InboundSignature(std::string_view ts) {
  std::string text = std::to_string(n.Id);
  text += '|';
  text += ts;
  text += '|';
  text += n.Key;
  text += '|';
  text += settings.pwdKey;
  return utils::Md5Crypt(text);
}

bool Sign(std::string_view ts, std::string_view auth) {
  // Without a node secret anyone could compute the signature: nothing passes.
  if (settings.pwdKey.empty()) return false;
  const std::string expected = InboundSignature(ts);
  // The length is no secret (always 32); the bytes are compared without an early exit so the
  // reply time doesn't tell how much of a guess was right.
  if (auth.size() != expected.size()) return false;
  return CRYPTO_memcmp(auth.data(), expected.data(), expected.size()) == 0;
}

std::string TimestampProblem(std::string_view ts, int64_t window_seconds, int64_t now_unix) {
  if (window_seconds <= 0) return "";
  if (ts.empty()) return "missing header ZVQ-TS";
  const std::string not_a_time = "ZVQ-TS is not a Unix time";
  for (char c : ts) {
    if (c < '0' || c > '9') return not_a_time;
  }
  int64_t t = 0;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
  if (ec != std::errc() || end != ts.data() + ts.size() || now_unix < 0) return not_a_time;
  // Both sides are non-negative here, so neither difference can overflow.
  const int64_t diff = t >= now_unix ? t - now_unix : now_unix - t;
  if (diff <= window_seconds) return "";
  return "timestamp outside signWindow by " + std::to_string(diff - window_seconds) + " s (" +
         std::to_string(diff) + " s " + (t > now_unix ? "ahead of" : "behind") +
         " this node's clock)";
}

}  // namespace master
