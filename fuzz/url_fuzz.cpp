// Server keys: ss2::parseURL on the whole input, and on a key built the way
// the synchronisation builds one ("ss://" cipher ":" password "@:" port,
// unescaped) from the input's first line (cipher), second line (password)
// and the rest (port). A key whose parts hold only characters that a URL's
// user-info takes as they are must give those parts back unchanged.
#include <functional>

#include "control/sync.h"
#include "fuzz/fuzz_util.h"
#include "ss2/flag.h"

namespace {

// User-info characters that stand for themselves ('%' starts an escape).
bool Plain(std::string_view s, std::string_view more_excluded) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~!$&'()*+,;=:@").find(c) == std::string_view::npos) {
      return false;
    }
    if (more_excluded.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const platform::Result<ss2::ParsedURL> whole = ss2::parseURL(text);
  if (whole) {
    // The listen address is the authority's host and port, nothing more.
    FUZZ_CHECK(whole->addr.find_first_of("@/?#") == std::string::npos);
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  } else {
    FUZZ_CHECK(whole.Err().Text().starts_with("parse \""));
  }

  const std::size_t nl1 = text.find('\n');
  const std::size_t nl2 = nl1 == std::string::npos ? nl1 : text.find('\n', nl1 + 1);
  if (nl2 == std::string::npos) return 0;
  const std::string cipher = text.substr(0, nl1);
  const std::string password = text.substr(nl1 + 1, nl2 - nl1 - 1);
  const std::uint64_t port = std::hash<std::string>{}(text.substr(nl2 + 1)) % 65536;
  const std::string key = control::ServerKey(cipher, password, port);
  const platform::Result<ss2::ParsedURL> built = ss2::parseURL(key);
  if (Plain(cipher, ":") && Plain(password, "")) {
    FUZZ_CHECK(built.Ok());
    FUZZ_CHECK(built->cipher == cipher && built->password == password);
    FUZZ_CHECK(built->addr == ":" + std::to_string(port));
  }
  if (!built && !password.empty()) {
    // Error texts never show the password where the key holds it.
    FUZZ_CHECK(!built.Err().Text().starts_with("parse \"ss://" + cipher + ":" + password + "@"));
  }
  return 0;
}
