// AEAD datagrams: [salt][payload sealed under the salt's subkey with the
// all-zero nonce]. Pack and Unpack seal and open one datagram; packetConn
// wraps a PacketSocket so that its user sends and receives plaintext.
//
// Thread safety: Pack and Unpack are pure apart from the process-wide salt
// filter (which locks itself). packetConn::WriteTo may be called from many
// threads at once (it seals in one shared buffer under its send lock, held
// only around sealing and the non-blocking send); ReadFrom belongs to one
// receive coroutine and takes no lock.
//
// Errors: ErrShortPacket ("short packet"), ErrRepeatedSalt ("repeated salt
// detected"), ErrShortBuffer (a datagram too large for the buffer),
// Errc::kAuthFailed, Errc::kRandomFailure; the socket's own errors.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "platform/packet_socket.h"
#include "ss2/shadowaead/cipher.h"

namespace shadowaead {

inline constexpr std::size_t kPacketBufferSize = 65536;

struct PacketResult {
  std::span<std::uint8_t> data;  // the front of the caller's dst
  boost::system::error_code ec;
};

// Seals `plaintext` into `dst` with a fresh salt (recorded in the filter even
// when dst then proves too small). `plaintext` may sit at dst + SaltSize.
PacketResult Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plaintext,
                  const Cipher& ciph);
// Opens `pkt` into `dst`; `dst` may start at pkt + SaltSize (in place).
PacketResult Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> pkt,
                    const Cipher& ciph);

class packetConn final : public platform::PacketSocket {
 public:
  packetConn(std::unique_ptr<platform::PacketSocket> conn, std::shared_ptr<const Cipher> ciph);

  // Receives one datagram into `b` and opens it there; on success the
  // plaintext is at the front of `b` and n is its length. On a failed open
  // n is the raw datagram's length.
  boost::asio::awaitable<platform::PacketResult> ReadFrom(boost::asio::mutable_buffer b) override;
  // Seals `b` and sends it; n is b's length even when the send failed.
  platform::IoResult WriteTo(boost::asio::const_buffer b,
                             const boost::asio::ip::udp::endpoint& to) override;
  boost::system::error_code Close() override { return conn_->Close(); }
  boost::asio::ip::udp::endpoint LocalEndpoint() const override { return conn_->LocalEndpoint(); }

  platform::PacketSocket& Conn() { return *conn_; }
  std::size_t KeySize() const { return cipher_->KeySize(); }
  std::size_t SaltSize() const { return cipher_->SaltSize(); }
  platform::Result<Aead> Encrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Encrypter(salt);
  }
  platform::Result<Aead> Decrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Decrypter(salt);
  }

 private:
  std::unique_ptr<platform::PacketSocket> conn_;
  std::shared_ptr<const Cipher> cipher_;
  std::mutex mu_;                        // guards buf_: held while sealing and sending
  std::unique_ptr<std::uint8_t[]> buf_;  // kPacketBufferSize bytes
};

std::unique_ptr<packetConn> NewPacketConn(std::unique_ptr<platform::PacketSocket> conn,
                                          std::shared_ptr<const Cipher> ciph);

}  // namespace shadowaead
