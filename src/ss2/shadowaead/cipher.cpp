#include "ss2/shadowaead/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace shadowaead {

using boost::system::error_code;

const boost::system::error_category& ErrorCategory() {
  class Category final : public boost::system::error_category {
   public:
    const char* name() const noexcept override { return "shadowaead"; }
    std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::kRepeatedSalt:
          return "repeated salt detected";
        case Errc::kShortPacket:
          return "short packet";
        case Errc::kAuthFailed:
          return "message authentication failed";
        case Errc::kCipherFailure:
          return "cipher failure";
        case Errc::kRandomFailure:
          return "random source failure";
      }
      return "shadowaead error " + std::to_string(ev);
    }
  };
  static const Category category;
  return category;
}

std::string KeySizeError(std::size_t need) {
  return "key size error: need " + std::to_string(need) + " bytes";
}

namespace {

// Fetched once: an explicit fetch spares every keyed init a provider lookup.
// Never freed, since contexts may use them until the process ends.
const EVP_CIPHER* FetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) std::abort();  // the crypto library lacks a required cipher
  return c;
}

const EVP_CIPHER* AesGcmCipher(std::size_t key_size) {
  static const EVP_CIPHER* aes128 = FetchCipher("AES-128-GCM");
  static const EVP_CIPHER* aes192 = FetchCipher("AES-192-GCM");
  static const EVP_CIPHER* aes256 = FetchCipher("AES-256-GCM");
  switch (key_size) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
  }
  return nullptr;
}

platform::Result<EVP_CIPHER_CTX*> KeyedContext(const EVP_CIPHER* cipher,
                                               std::span<const std::uint8_t> key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return platform::Error("cipher failure");
  if (EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return platform::Error("cipher failure");
  }
  return ctx;
}

SaltSource& TestSaltSource() {
  static SaltSource source;
  return source;
}

}  // namespace

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                std::uint8_t* out) {
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kOverhead, out + n) == 1;
}

bool Aead::Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                std::uint8_t* out) {
  if (n < kOverhead) return false;
  const std::size_t text = n - kOverhead;
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  // The tag is set before the update: the update may overwrite it in place.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kOverhead,
                          const_cast<std::uint8_t*>(in + text)) != 1) {
    return false;
  }
  if (text > 0 && EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(text)) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx_, out + text, &len) == 1;
}

platform::Result<Aead> aesGCM(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = AesGcmCipher(key.size());
  if (cipher == nullptr) {
    return platform::Error("invalid AES key size " + std::to_string(key.size()));
  }
  auto ctx = KeyedContext(cipher, key);
  if (!ctx) return ctx.Err();
  return Aead(*ctx);
}

platform::Result<Aead> chacha20Poly1305(std::span<const std::uint8_t> key) {
  static const EVP_CIPHER* cipher = FetchCipher("ChaCha20-Poly1305");
  if (key.size() != 32) return platform::Error(KeySizeError(32));
  auto ctx = KeyedContext(cipher, key);
  if (!ctx) return ctx.Err();
  return Aead(*ctx);
}

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1Block = 64;

// The library's digest interface makes and frees a context of its provider
// at every init, and dispatches each call through it: for the short inputs
// of a key derivation (every connection and every datagram makes one) that
// costs more than the hashing. SHA-1's own interface keeps its state in a
// plain struct on the stack and hashes with the same code, so each key's
// pads are hashed once and their states copied for every message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// HMAC-SHA1 (RFC 2104) under one key.
class HmacSha1 {
 public:
  explicit HmacSha1(std::span<const std::uint8_t> key) {
    std::uint8_t k[kSha1Block] = {};
    if (key.size() > kSha1Block) {
      SHA1(key.data(), key.size(), k);
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t pad[kSha1Block];
    for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // The MAC of the parts, one after another.
  void Sum(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) const {
    SHA_CTX c = inner_;
    for (auto part : parts) SHA1_Update(&c, part.data(), part.size());
    std::uint8_t inner[kSha1Size];
    SHA1_Final(inner, &c);
    c = outer_;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(inner, sizeof inner);
  }

 private:
  SHA_CTX inner_, outer_;  // after the key's inner and outer pads
};

#pragma GCC diagnostic pop

}  // namespace

bool hkdfSHA1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> outkey) {
  if (outkey.size() > 255 * kSha1Size) return false;
  std::uint8_t prk[kSha1Size], t[kSha1Size];
  // Extract; an empty salt acts as HashLen zero bytes, as HMAC pads keys with zeros.
  HmacSha1(salt).Sum({secret}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  const HmacSha1 expand(prk);
  std::size_t done = 0, t_len = 0;
  for (std::uint8_t i = 1; done < outkey.size(); ++i) {
    const std::uint8_t counter[1] = {i};
    expand.Sum({std::span<const std::uint8_t>(t, t_len), info, counter}, t);
    t_len = kSha1Size;
    const std::size_t n = std::min(kSha1Size, outkey.size() - done);
    std::memcpy(outkey.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

metaCipher::metaCipher(std::vector<std::uint8_t> key, MakeAead make)
    : psk(std::move(key)), makeAEAD(make) {}

metaCipher::~metaCipher() { OPENSSL_cleanse(psk.data(), psk.size()); }

platform::Result<Aead> metaCipher::subkeyAEAD(std::span<const std::uint8_t> salt) const {
  static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  std::uint8_t subkey[64];
  std::span<std::uint8_t> out(subkey, psk.size());
  if (!hkdfSHA1(psk, salt, kInfo, out)) return platform::Error("cipher failure");
  auto aead = makeAEAD(out);
  OPENSSL_cleanse(subkey, sizeof subkey);
  return aead;
}

platform::Result<Aead> metaCipher::Decrypter(std::span<const std::uint8_t> salt) const {
  return subkeyAEAD(salt);
}

platform::Result<Aead> metaCipher::Encrypter(std::span<const std::uint8_t> salt) const {
  return subkeyAEAD(salt);
}

platform::Result<std::shared_ptr<const Cipher>> AESGCM(std::span<const std::uint8_t> psk) {
  if (AesGcmCipher(psk.size()) == nullptr) {
    return platform::Error("invalid AES key size " + std::to_string(psk.size()));
  }
  return std::shared_ptr<const Cipher>(
      std::make_shared<metaCipher>(std::vector<std::uint8_t>(psk.begin(), psk.end()), &aesGCM));
}

platform::Result<std::shared_ptr<const Cipher>> Chacha20Poly1305(
    std::span<const std::uint8_t> psk) {
  if (psk.size() != 32) return platform::Error(KeySizeError(32));
  return std::shared_ptr<const Cipher>(std::make_shared<metaCipher>(
      std::vector<std::uint8_t>(psk.begin(), psk.end()), &chacha20Poly1305));
}

error_code FillSalt(std::span<std::uint8_t> salt) {
  if (const SaltSource& test = TestSaltSource()) {
    return test(salt) ? error_code{} : make_error_code(Errc::kRandomFailure);
  }
  // Salts go out in clear, so drawing them from a per-thread block of
  // generator output is as good as drawing each alone, and one generator call
  // per block instead of per salt takes most of the cost off every datagram.
  struct Block {
    std::uint8_t bytes[4096];
    std::size_t used = sizeof bytes;
  };
  thread_local Block block;
  if (salt.size() > sizeof block.bytes) {
    return RAND_bytes(salt.data(), static_cast<int>(salt.size())) == 1
               ? error_code{}
               : make_error_code(Errc::kRandomFailure);
  }
  if (sizeof block.bytes - block.used < salt.size()) {
    if (RAND_bytes(block.bytes, sizeof block.bytes) != 1) {
      return make_error_code(Errc::kRandomFailure);
    }
    block.used = 0;
  }
  std::memcpy(salt.data(), block.bytes + block.used, salt.size());
  block.used += salt.size();
  return {};
}

void SetSaltSourceForTest(SaltSource source) { TestSaltSource() = std::move(source); }

}  // namespace shadowaead
