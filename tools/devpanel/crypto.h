// Crypto helpers of the devpanel: the identity text that a node stores
// (AES-256-CBC under the node secret, base64), MD5 signatures, random keys.
// Pure functions, safe from any thread. Errors carry a short English text.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace devpanel {

// MD5 digest of `text` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

// Equal length and bytes, compared in time independent of the content.
bool SameText(std::string_view a, std::string_view b);

// `bytes` random bytes from the secure source, as lower-case hex.
std::string RandomHex(size_t bytes);

// The identity text a node keeps: base64 (standard alphabet, one line) of
// AES-256-CBC(`plaintext`), key = `pwd_key` (exactly 32 bytes), IV = its
// first 16 bytes, PKCS#7 padding. Fails only on a key of another length.
platform::Result<std::string> EncryptIdentity(std::string_view plaintext, std::string_view pwd_key);

// The reverse of EncryptIdentity; line breaks in `text` are skipped. Fails on
// bad base64, a wrong key or broken padding.
platform::Result<std::string> DecryptIdentity(std::string_view text, std::string_view pwd_key);

}  // namespace devpanel
