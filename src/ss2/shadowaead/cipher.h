// The AEAD ciphers of the proxy protocol: a pre-shared key that hands out
// keyed AEAD instances per salt (subkey = HKDF-SHA1(psk, salt, "ss-subkey")),
// over AES-GCM (16/24/32-byte keys) and ChaCha20-Poly1305 (32-byte keys),
// 12-byte nonces and 16-byte tags.
//
// Thread safety: a Cipher is read-only after construction and is shared by
// every connection of its server. An Aead belongs to one stream direction or
// one datagram at a time.
//
// Errors (error_codes of ErrorCategory()): ErrRepeatedSalt ("repeated salt
// detected"), ErrShortPacket ("short packet"), kAuthFailed (a seal that did
// not open), kCipherFailure (the crypto library refused an operation),
// kRandomFailure (no salt could be drawn). A buffer too small for a
// datagram is platform::StreamErrc::kShortBuffer.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace shadowaead {

enum class Errc {
  kRepeatedSalt = 1,
  kShortPacket = 2,
  kAuthFailed = 3,
  kCipherFailure = 4,
  kRandomFailure = 5,
};
const boost::system::error_category& ErrorCategory();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), ErrorCategory()};
}
inline constexpr Errc ErrRepeatedSalt = Errc::kRepeatedSalt;
inline constexpr Errc ErrShortPacket = Errc::kShortPacket;
inline constexpr platform::StreamErrc ErrShortBuffer = platform::StreamErrc::kShortBuffer;

// "key size error: need N bytes".
std::string KeySizeError(std::size_t need);

// One keyed AEAD: a single cipher context, keyed once; each seal or open only
// sets the nonce. Not thread-safe.
class Aead {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kOverhead = 16;

  Aead(Aead&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  Aead& operator=(Aead&& other) noexcept;
  ~Aead();

  std::size_t NonceSize() const { return kNonceSize; }
  std::size_t Overhead() const { return kOverhead; }
  // Seals the n bytes at `in` into `out`: n bytes of ciphertext, then the tag.
  // `out` may equal `in` (in place); other overlaps are not allowed.
  bool Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Opens the n bytes at `in` (ciphertext and tag, n >= kOverhead) into the
  // n - kOverhead bytes at `out`; false when they fail authentication.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);

 private:
  friend platform::Result<Aead> aesGCM(std::span<const std::uint8_t> key);
  friend platform::Result<Aead> chacha20Poly1305(std::span<const std::uint8_t> key);
  explicit Aead(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

// AES with `key` (16, 24 or 32 bytes) in GCM mode.
platform::Result<Aead> aesGCM(std::span<const std::uint8_t> key);
// ChaCha20-Poly1305, IETF variant, with a 32-byte key.
platform::Result<Aead> chacha20Poly1305(std::span<const std::uint8_t> key);

// HKDF (RFC 5869) with SHA-1; false only when `outkey` is longer than
// 255 digests, which the RFC rules out.
bool hkdfSHA1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> outkey);

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual platform::Result<Aead> Decrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual platform::Result<Aead> Encrypter(std::span<const std::uint8_t> salt) const = 0;
  virtual std::size_t KeySize() const = 0;
  virtual std::size_t SaltSize() const = 0;
};

class metaCipher final : public Cipher {
 public:
  using MakeAead = platform::Result<Aead> (*)(std::span<const std::uint8_t> key);
  metaCipher(std::vector<std::uint8_t> psk, MakeAead make);
  ~metaCipher() override;

  platform::Result<Aead> Decrypter(std::span<const std::uint8_t> salt) const override;
  platform::Result<Aead> Encrypter(std::span<const std::uint8_t> salt) const override;
  std::size_t KeySize() const override { return psk.size(); }
  std::size_t SaltSize() const override { return psk.size() > 16 ? psk.size() : 16; }

 private:
  platform::Result<Aead> subkeyAEAD(std::span<const std::uint8_t> salt) const;
  std::vector<std::uint8_t> psk;
  MakeAead makeAEAD;
};

platform::Result<std::shared_ptr<const Cipher>> AESGCM(std::span<const std::uint8_t> psk);
platform::Result<std::shared_ptr<const Cipher>> Chacha20Poly1305(std::span<const std::uint8_t> psk);

// Fills `salt` from the secure random source (or the test source, if set).
boost::system::error_code FillSalt(std::span<std::uint8_t> salt);
// Tests only: replaces the random source of salts; an empty function
// restores it. Must not race with FillSalt.
using SaltSource = std::function<bool(std::span<std::uint8_t>)>;
void SetSaltSourceForTest(SaltSource source);

// The nonce as a little-endian counter: one step.
inline void increment(std::uint8_t* nonce) {
  for (std::size_t i = 0; i < Aead::kNonceSize; ++i) {
    if (++nonce[i] != 0) return;
  }
}

}  // namespace shadowaead

template <>
struct boost::system::is_error_code_enum<shadowaead::Errc> : std::true_type {};
