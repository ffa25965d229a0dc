/*
 * Seals and opens single datagrams, and runs a socket's traffic through those two steps. On
 * sending, a new salt is drawn, its subkey seals the payload behind it, and the result leaves from
 * the connection's own buffer. On receiving, the datagram is opened inside the caller's buffer and
 * the plaintext is then moved to its front. Both directions meet in the salt filter: Pack adds to
 * it, Unpack only looks salts up.
 */
#include "ss2/shadowaead/packet.h"

#include <cstring>

#include "ss2/internal/salt_filter.h"

namespace shadowaead {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// A constant nonce works here because each subkey seals one datagram: the salt, and with it the
// subkey, is new every time.
constexpr std::uint8_t _zerononce[128] = {};
constexpr std::size_t kTag = Aead::kOverhead;
}  // namespace

PacketResult Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                  const Cipher& ciph) {
  const std::size_t s = ciph.SaltSize();
  // Must come before first(s), which requires at least s bytes.
  if (dst.size() < s) return {{}, ErrShortBuffer};
  std::span<std::uint8_t> salt = dst.first(s);
  if (error_code ec = FillSalt(salt)) return {{}, ec};
  auto aead = ciph.Encrypter(salt);
  if (!aead) return {{}, Errc::kCipherFailure};
  // Once the salt is in the filter, Unpack can refuse this datagram if it comes back to us.
  internal::AddSalt(salt);
  if (dst.size() < s + plaintext.size() + kTag) return {{}, ErrShortBuffer};
  if (!aead->Seal(_zerononce, plaintext.data(), plaintext.size(), dst.data() + s)) {
    return {{}, Errc::kCipherFailure};
  }
  return {dst.first(s + plaintext.size() + kTag), {}};
}

PacketResult Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> pkt,
                    const Cipher& ciph) {
  const std::size_t s = ciph.SaltSize();
  if (pkt.size() < s) return {{}, ErrShortPacket};
  std::span<const std::uint8_t> salt = pkt.first(s);
  auto aead = ciph.Decrypter(salt);
  if (!aead) return {{}, Errc::kCipherFailure};
  // Checked before the room for a tag, so a short packet with a known salt reports the repeat.
  if (internal::CheckSalt(salt)) return {{}, ErrRepeatedSalt};
  if (pkt.size() < s + kTag) return {{}, ErrShortPacket};
  if (pkt.size() > s + dst.size() + kTag) return {{}, ErrShortBuffer};
  // Cannot wrap below zero after the checks above. With a 16-byte salt, a 42-byte packet leaves 10
  // bytes of plaintext.
  const std::size_t n = pkt.size() - s - kTag;
  if (!aead->Open(_zerononce, pkt.data() + s, pkt.size() - s, dst.data())) {
    return {{}, Errc::kAuthFailed};
  }
  return {dst.first(n), {}};
}

packetConn::packetConn(std::unique_ptr<platform::PacketSocket> conn,
                       std::shared_ptr<const Cipher> ciph)
    : conn_(std::move(conn)),
      cipher_(std::move(ciph)),
      // Left uninitialised: a server that sends nothing never touches its
      // pages, and a reply touches only the pages it fills.
      buf_(new std::uint8_t[kPacketBufferSize]) {}

std::unique_ptr<packetConn> NewPacketConn(std::unique_ptr<platform::PacketSocket> conn,
                                          std::shared_ptr<const Cipher> ciph) {
  return std::make_unique<packetConn>(std::move(conn), std::move(ciph));
}

platform::IoResult packetConn::WriteTo(asio::const_buffer b, const asio::ip::udp::endpoint& to) {
  std::lock_guard lock(mu_);
  PacketResult packed =
      Pack(std::span<std::uint8_t>(buf_.get(), kPacketBufferSize),
           std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size()),
           *cipher_);
  // When sealing fails nothing is sent and n is 0, unlike a failed send.
  if (packed.ec) return {packed.ec, 0};
  // packed.data points into buf_, so the lock has to last until this call returns.
  platform::IoResult sent =
      conn_->WriteTo(asio::buffer(packed.data.data(), packed.data.size()), to);
  return {sent.ec, b.size()};
}

asio::awaitable<platform::PacketResult> packetConn::ReadFrom(asio::mutable_buffer b) {
  const std::size_t s = cipher_->SaltSize();
  // Keeps b.size() - s below from wrapping, and fails before a datagram is taken from the socket.
  if (b.size() < s) co_return platform::PacketResult{ErrShortBuffer, 0, {}};
  platform::PacketResult r = co_await conn_->ReadFrom(b);
  if (r.ec) co_return r;
  auto* base = static_cast<std::uint8_t*>(b.data());
  // The output starts where the ciphertext starts, so each byte is decrypted onto itself.
  PacketResult opened = Unpack(std::span<std::uint8_t>(base + s, b.size() - s),
                               std::span<const std::uint8_t>(base, r.n), *cipher_);
  if (opened.ec) {
    r.ec = opened.ec;
    co_return r;
  }
  // Source and target overlap once the plaintext is longer than the salt, which rules out memcpy.
  std::memmove(base, opened.data.data(), opened.data.size());
  r.n = opened.data.size();
  co_return r;
}

}  // namespace shadowaead
