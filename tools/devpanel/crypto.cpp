/*
 * Wraps OpenSSL for identity texts, MD5 digests, comparison and random keys. EncryptIdentity and
 * DecryptIdentity both go through Cbc and put base64 around it, after encrypting or before
 * decrypting. Bad input comes back as an error in the Result, while a digest, a random source or a
 * cipher context that isn't available throws.
 */
#include "devpanel/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace devpanel {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 16;

std::string ToHex(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-256-CBC with PKCS#7 padding in either direction.
platform::Result<std::string> Cbc(std::string_view in, std::string_view key, bool encrypt) {
  // OpenSSL gets only a pointer and reads 32 bytes from it, so a shorter key must be stopped here.
  if (key.size() != kKeySize) {
    return platform::Error("the node secret must be exactly 32 bytes");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // `k` serves as key and as IV, which is read from its first 16 bytes. The result depends on
  // nothing but text and key, so equal input gives equal output.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) {
    return platform::Error("cipher set-up failed");
  }
  static_assert(kIvSize == 16, "AES block size");
  // Padding adds 1 to 16 bytes, so one block more is enough: 32 bytes of text become 48.
  std::string out(in.size() + kIvSize, '\0');
  int len = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // EVP_CipherFinal_ex writes behind the first `len` bytes and, when decrypting, checks the
  // padding, which is where a wrong key normally shows.
  if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1) {
    return platform::Error(encrypt ? "encryption failed" : "wrong key or damaged ciphertext");
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  return ToHex(digest.data(), len);
}

bool SameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return ToHex(buf.data(), buf.size());
}

platform::Result<std::string> EncryptIdentity(std::string_view plaintext,
                                              std::string_view pwd_key) {
  auto sealed = Cbc(plaintext, pwd_key, true);
  if (!sealed) return sealed.Err();
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 32
  // bytes need 44 + 1, and `n` is then 44.
  std::string out(4 * ((sealed->size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(sealed->data()),
                          static_cast<int>(sealed->size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

platform::Result<std::string> DecryptIdentity(std::string_view text, std::string_view pwd_key) {
  std::string b64;
  for (char c : text) {
    if (c != '\r' && c != '\n') b64.push_back(c);
  }
  if (b64.empty() || b64.size() % 4 != 0) return platform::Error("not base64");
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return platform::Error("not base64");
  // EVP_DecodeBlock counts the "=" padding as zero bytes; drop them.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  // 44 characters with one "=" decode to 33 bytes, of which 32 remain.
  raw.resize(static_cast<size_t>(n) - pad);
  return Cbc(raw, pwd_key, false);
}

}  // namespace devpanel
