#include "utils/aes.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace utils {

namespace {

constexpr size_t kBlockSize = 16;

// -1 for bytes outside the standard alphabet.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kBase64Table = MakeBase64Table();

platform::Error IllegalBase64(size_t at) {
  return platform::Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

platform::Result<std::string> Base64StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;  // the sextets of the current group, high first
  int sextets = 0;       // how many of them are filled
  int padding = 0;       // "=" seen in the current group
  size_t last = 0;       // position of the last meaningful byte, for errors
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a group that
      // already holds at least two sextets.
      if (sextets + padding < 2) return IllegalBase64(i);
      ++padding;
      if (sextets + padding == 4) {
        // Nothing but line breaks may follow a padded group.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return IllegalBase64(j);
        }
        quantum <<= 6 * padding;
        out.push_back(static_cast<char>(quantum >> 16));
        if (sextets == 3) out.push_back(static_cast<char>(quantum >> 8));
        return out;
      }
      continue;
    }
    const int v = kBase64Table[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return IllegalBase64(i);
    quantum = quantum << 6 | static_cast<uint32_t>(v);
    if (++sextets == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      sextets = 0;
    }
  }
  if (sextets != 0 || padding != 0) return IllegalBase64(last);
  return out;
}

platform::Result<std::string> DecryptByAes(std::string_view data, std::string_view key) {
  auto bytes = Base64StdDecode(data);
  if (!bytes) return bytes.Err();
  return AesDecrypt(*bytes, key);
}

platform::Result<std::string> AesDecrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return platform::Error("invalid AES key size " + std::to_string(key.size()));
  }
  if (data.size() % kBlockSize != 0) {
    return platform::Error("ciphertext is not a whole number of AES blocks");
  }
  if (data.empty()) return platform::Error("加密字符串错误！");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  std::string plain(data.size(), '\0');
  int written = 0;
  int tail = 0;
  // The pad bytes are removed below by the node's own rule, so OpenSSL must
  // leave them in place (and must not reject pads it finds malformed).
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, key_bytes) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &tail) != 1 ||
      static_cast<size_t>(written + tail) != data.size()) {
    return platform::Error("AES-CBC decryption failed");
  }

  const size_t pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) {
    return platform::Error("pad count " + std::to_string(pad) + " exceeds the " +
                           std::to_string(plain.size()) + " decrypted bytes");
  }
  plain.resize(plain.size() - pad);
  return plain;
}

}  // namespace utils
