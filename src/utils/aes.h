// Decryption of the node's identity file: base64 text of AES-CBC ciphertext
// whose key is the node secret and whose IV is the key's first 16 bytes.
// Pure functions, safe from any thread.
//
// Errors: text that isn't base64, a key that isn't 16, 24 or 32 bytes,
// ciphertext that isn't whole blocks, empty ciphertext ("加密字符串错误！"), or a
// pad count larger than the plaintext. The texts never include key bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace utils {

// Decodes standard-alphabet base64 with "=" padding; carriage returns and
// line feeds anywhere in `text` are skipped, every other stray byte is an
// error. Exposed because the identity step is its only user and tests need it.
platform::Result<std::string> Base64StdDecode(std::string_view text);

// Decodes the identity file's text `data` and decrypts it under `key` (the
// node secret, pwdKey), returning the plaintext without its pad bytes.
platform::Result<std::string> DecryptByAes(std::string_view data, std::string_view key);

// Decrypts ciphertext bytes `data` with AES-CBC under `key` (16, 24 or 32
// bytes select AES-128/192/256; the IV is the key's first 16 bytes) and drops
// as many trailing bytes as the last plaintext byte says. Only that last byte
// is looked at: the other pad bytes are not checked, and 0 drops nothing.
platform::Result<std::string> AesDecrypt(std::string_view data, std::string_view key);

}  // namespace utils
