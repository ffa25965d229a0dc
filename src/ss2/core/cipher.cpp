/*
 * Turns a cipher name and a key or password into a shared cipher object. PickCipher upper-cases
 * the name, looks it up in a fixed table, derives the key with kdf if none is given, checks its
 * length and calls the table row's constructor. The resulting aeadCipher then hands its one
 * shadowaead cipher to every stream, packet socket or codec it makes.
 */
#include "ss2/core/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "ss2/shadowaead/packet.h"
#include "ss2/shadowaead/stream.h"

namespace core {

namespace {

struct aeadEntry {
  std::string_view name;
  std::string_view alias;
  std::size_t KeySize;
  platform::Result<std::shared_ptr<const shadowaead::Cipher>> (*New)(std::span<const std::uint8_t>);
};

// Names must be in upper case here, as PickCipher compares them with an upper-cased name. Both AES
// rows share a constructor that receives only the key, so the key's length tells them apart.
constexpr aeadEntry aeadList[] = {
    {"AEAD_AES_128_GCM", "AES-128-GCM", 16, &shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", "AES-256-GCM", 32, &shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", "CHACHA20-IETF-POLY1305", 32, &shadowaead::Chacha20Poly1305},
};

std::string Upper(std::string_view name) {
  std::string upper(name);
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

}  // namespace

std::unique_ptr<platform::PacketSocket> aeadCipher::PacketConn(
    std::unique_ptr<platform::PacketSocket> c) const {
  return shadowaead::NewPacketConn(std::move(c), cipher_);
}

std::unique_ptr<platform::ByteStream> aeadCipher::StreamConn(
    std::unique_ptr<platform::ByteStream> c) const {
  return shadowaead::NewConn(std::move(c), cipher_);
}

std::unique_ptr<shadowaead::streamConn> aeadCipher::StreamCodec() const {
  return std::make_unique<shadowaead::streamConn>(cipher_);
}

std::vector<std::uint8_t> kdf(std::string_view password, std::size_t keyLen) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> block;  // the previous digest, then the password
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Each round adds 16 bytes: the first hashes the password alone, later ones the previous digest
  // followed by the password. A 32-byte key takes two rounds, a 16-byte key just the first.
  while (out.size() < keyLen) {
    block.insert(block.end(), password.begin(), password.end());
    unsigned int len = 0;
    EVP_Digest(block.data(), block.size(), digest, &len, EVP_md5(), nullptr);
    out.insert(out.end(), digest, digest + len);
    block.assign(digest, digest + len);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(block.data(), block.size());
  // Cuts the surplus when keyLen isn't a multiple of 16: 20 takes two rounds, 32 bytes, of which
  // 12 are dropped.
  out.resize(keyLen);
  return out;
}

bool IsDummy(std::string_view name) { return Upper(name) == "DUMMY"; }

platform::Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view name,
                                                           std::span<const std::uint8_t> key,
                                                           std::string_view password) {
  // Returned before the key is looked at, so key and password have no effect for this cipher.
  if (IsDummy(name)) return std::shared_ptr<const Cipher>(std::make_shared<dummy>());
  const std::string upper = Upper(name);

  const aeadEntry* entry = nullptr;
  for (const aeadEntry& e : aeadList) {
    if (upper == e.name || upper == e.alias) entry = &e;
  }
  if (entry == nullptr) return platform::Error(ErrCipherNotSupported);

  std::vector<std::uint8_t> derived;
  if (key.empty()) {
    derived = kdf(password, entry->KeySize);
    // The span now points into derived, which must stay intact until New has been called; the wipe
    // comes after that.
    key = derived;
  }
  if (key.size() != entry->KeySize)
    return platform::Error(shadowaead::KeySizeError(entry->KeySize));
  auto aead = entry->New(key);
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!aead) return aead.Err();
  return std::shared_ptr<const Cipher>(std::make_shared<aeadCipher>(std::move(*aead)));
}

}  // namespace core
