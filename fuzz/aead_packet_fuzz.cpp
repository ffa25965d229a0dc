// Datagram opening: Unpack into a separate buffer or in place, and
// packetConn::ReadFrom over a socket that serves one datagram; then the
// target address split off the plaintext, as the UDP service does.
//
// Input: a cipher byte (three ciphers, password "foobar"), an option byte, a
// size byte, then the raw datagram, or salt + plaintext that this target
// seals (so the fuzzer reaches the plaintext) and checks the opening of.
//   options: bit 0 seal (else raw), bit 1 in place, bit 2 through packetConn,
//            bit 3 spoil the sealed datagram at the offset in the size byte,
//            bits 4-5 room for the plaintext: plenty, exact, one byte short,
//            the size byte
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "ss2/core/cipher.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/shadowaead/packet.h"
#include "ss2/socks/socks.h"

namespace {

namespace asio = boost::asio;
using fuzz::Bytes;

const std::shared_ptr<const shadowaead::Cipher>& PickCipher(std::uint8_t b) {
  static const std::array<std::shared_ptr<const shadowaead::Cipher>, 3> ciphers = [] {
    const std::vector<std::uint8_t> k16 = core::kdf("foobar", 16), k32 = core::kdf("foobar", 32);
    return std::array<std::shared_ptr<const shadowaead::Cipher>, 3>{
        *shadowaead::AESGCM(k16), *shadowaead::AESGCM(k32), *shadowaead::Chacha20Poly1305(k32)};
  }();
  return ciphers[b % 3];
}

// Serves one datagram, then reports the socket closed.
class OneDatagram final : public platform::PacketSocket {
 public:
  explicit OneDatagram(std::string d) : datagram_(std::move(d)) {}
  asio::awaitable<platform::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    platform::PacketResult r;
    r.from = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 5353);
    if (served_) {
      r.ec = asio::error::operation_aborted;
      co_return r;
    }
    served_ = true;
    r.n = std::min(datagram_.size(), buf.size());  // as UDP: the excess is lost
    std::memcpy(buf.data(), datagram_.data(), r.n);
    co_return r;
  }
  platform::IoResult WriteTo(asio::const_buffer buf, const asio::ip::udp::endpoint&) override {
    return {{}, buf.size()};
  }
  boost::system::error_code Close() override { return {}; }
  asio::ip::udp::endpoint LocalEndpoint() const override { return {}; }

 private:
  std::string datagram_;
  bool served_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto& cipher = PickCipher(in.Byte());
  const std::uint8_t options = in.Byte();
  const std::uint8_t size_byte = in.Byte();
  const bool seal = options & 1, in_place = options & 2, via_conn = options & 4;
  const bool spoil = options & 8;
  const std::size_t s = cipher->SaltSize(), tag = shadowaead::Aead::kOverhead;

  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(1, 64, 1e-9));

  std::string pkt, plain;
  if (seal) {
    std::string salt = in.Take(s);
    salt.resize(s, '\0');
    plain = in.Take(shadowaead::kPacketBufferSize - s - tag);
    auto aead = cipher->Encrypter(Bytes(salt));
    FUZZ_CHECK(aead.Ok());
    static constexpr std::uint8_t kZeroNonce[shadowaead::Aead::kNonceSize] = {};
    pkt = salt + std::string(plain.size() + tag, '\0');
    FUZZ_CHECK(aead->Seal(kZeroNonce, Bytes(plain).data(), plain.size(),
                          reinterpret_cast<std::uint8_t*>(pkt.data() + s)));
    if (spoil) pkt[s + size_byte % (pkt.size() - s)] ^= 1;
  } else {
    pkt = in.Take(shadowaead::kPacketBufferSize + 64);
  }

  const std::size_t body = pkt.size() > s + tag ? pkt.size() - s - tag : 0;
  std::size_t room = 0;
  switch ((options >> 4) & 3) {
    case 0: room = shadowaead::kPacketBufferSize; break;
    case 1: room = body; break;
    case 2: room = body > 0 ? body - 1 : 0; break;
    case 3: room = size_byte; break;
  }
  // Unpack needs room for the plaintext; the socket layer needs the whole
  // datagram to fit its buffer (salt + room), as it opens in place.
  const bool fits = via_conn ? pkt.size() <= s + room : pkt.size() <= s + room + tag;

  std::vector<std::uint8_t> opened;
  boost::system::error_code ec;
  if (via_conn) {
    // The socket layer reads into one buffer and opens in place; the buffer
    // here is exactly as large as the salt plus the room.
    auto conn = shadowaead::NewPacketConn(std::make_unique<OneDatagram>(pkt), cipher);
    std::vector<std::uint8_t> buf(s + room);
    const platform::PacketResult r = fuzz::Run(conn->ReadFrom(asio::buffer(buf)));
    ec = r.ec;
    FUZZ_CHECK(r.n <= buf.size());
    if (!ec) opened.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  } else if (in_place) {
    std::vector<std::uint8_t> buf(std::max(pkt.size(), s + room));
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    const shadowaead::PacketResult r =
        shadowaead::Unpack(std::span<std::uint8_t>(buf.data() + s, room),
                           std::span<const std::uint8_t>(buf.data(), pkt.size()), *cipher);
    ec = r.ec;
    if (!ec) {
      FUZZ_CHECK(r.data.data() == buf.data() + s);
      opened.assign(r.data.begin(), r.data.end());
    }
  } else {
    std::vector<std::uint8_t> dst(room);
    const shadowaead::PacketResult r = shadowaead::Unpack(dst, Bytes(pkt), *cipher);
    ec = r.ec;
    if (!ec) {
      FUZZ_CHECK(r.data.data() == dst.data());
      opened.assign(r.data.begin(), r.data.end());
    }
  }

  if (!ec) {
    FUZZ_CHECK(pkt.size() >= s + tag && opened.size() == pkt.size() - s - tag);
    // The UDP service splits the target address off the front.
    const socks::AddrView target = socks::SplitAddr(opened);
    if (!target.empty()) FUZZ_CHECK(!socks::String(target).empty());
  }
  if (pkt.size() < s + tag) {
    FUZZ_CHECK(ec == shadowaead::ErrShortPacket);
  }
  if (seal) {
    // Whether a sealed datagram opens is known: it opens when it fits and is
    // unspoiled, and then to what was sealed. (Via the socket, one that does
    // not fit arrives cut short and fails to open.)
    if (!fits) {
      FUZZ_CHECK(ec);
      if (!via_conn) FUZZ_CHECK(ec == shadowaead::ErrShortBuffer);
    } else if (spoil) {
      FUZZ_CHECK(ec == shadowaead::Errc::kAuthFailed);
    } else {
      FUZZ_CHECK(!ec && fuzz::Str(opened) == plain);
    }
  }
  return 0;
}
