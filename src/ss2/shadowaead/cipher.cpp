#include "ss2/shadowaead/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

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

bool hkdfSHA1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> outkey) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, outkey.data(), outkey.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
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
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return make_error_code(Errc::kRandomFailure);
  }
  return {};
}

void SetSaltSourceForTest(SaltSource source) { TestSaltSource() = std::move(source); }

}  // namespace shadowaead
