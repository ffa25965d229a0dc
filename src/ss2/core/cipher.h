// Cipher selection: turns a server's cipher name and password into the
// cipher that wraps its TCP streams and UDP sockets. Names are taken in any
// letter case: AEAD_AES_128_GCM (AES-128-GCM), AEAD_AES_256_GCM
// (AES-256-GCM), AEAD_CHACHA20_POLY1305 (CHACHA20-IETF-POLY1305), and DUMMY,
// which passes traffic through unchanged.
//
// Thread safety: a Cipher is read-only and shared by all connections of its
// server. Errors: "cipher not supported" for an unknown name; "key size
// error: need N bytes" for an explicit key of the wrong length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/packet_socket.h"
#include "platform/result.h"
#include "ss2/shadowaead/cipher.h"
#include "ss2/shadowaead/stream.h"

namespace core {

inline constexpr const char* ErrCipherNotSupported = "cipher not supported";

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The wrapped socket (for dummy: `c` itself).
  virtual std::unique_ptr<platform::PacketSocket> PacketConn(
      std::unique_ptr<platform::PacketSocket> c) const = 0;
  // The wrapped stream (for dummy: `c` itself).
  virtual std::unique_ptr<platform::ByteStream> StreamConn(
      std::unique_ptr<platform::ByteStream> c) const = 0;
  // The stream's framing as a codec that the caller drives with its own
  // receives and sends; none for dummy, whose bytes pass as they are.
  virtual std::unique_ptr<shadowaead::streamConn> StreamCodec() const = 0;
};

class aeadCipher final : public Cipher {
 public:
  explicit aeadCipher(std::shared_ptr<const shadowaead::Cipher> c) : cipher_(std::move(c)) {}

  std::unique_ptr<platform::PacketSocket> PacketConn(
      std::unique_ptr<platform::PacketSocket> c) const override;
  std::unique_ptr<platform::ByteStream> StreamConn(
      std::unique_ptr<platform::ByteStream> c) const override;
  std::unique_ptr<shadowaead::streamConn> StreamCodec() const override;

  std::size_t KeySize() const { return cipher_->KeySize(); }
  std::size_t SaltSize() const { return cipher_->SaltSize(); }
  platform::Result<shadowaead::Aead> Encrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Encrypter(salt);
  }
  platform::Result<shadowaead::Aead> Decrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Decrypter(salt);
  }
  const std::shared_ptr<const shadowaead::Cipher>& AEAD() const { return cipher_; }

 private:
  std::shared_ptr<const shadowaead::Cipher> cipher_;
};

class dummy final : public Cipher {
 public:
  std::unique_ptr<platform::PacketSocket> PacketConn(
      std::unique_ptr<platform::PacketSocket> c) const override {
    return c;
  }
  std::unique_ptr<platform::ByteStream> StreamConn(
      std::unique_ptr<platform::ByteStream> c) const override {
    return c;
  }
  std::unique_ptr<shadowaead::streamConn> StreamCodec() const override { return nullptr; }
};

// Whether `name` picks the pass-through cipher (DUMMY, in any letter case).
bool IsDummy(std::string_view name);

// The cipher for `name`; an empty `key` is derived from `password`.
platform::Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view name,
                                                           std::span<const std::uint8_t> key,
                                                           std::string_view password);

// keyLen bytes from the password: MD5 chain without salt, one iteration.
std::vector<std::uint8_t> kdf(std::string_view password, std::size_t keyLen);

}  // namespace core
