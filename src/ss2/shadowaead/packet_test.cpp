/*
 * Tests datagram sealing and opening, first through Pack and Unpack directly and then through a
 * packetConn over a fake socket that keeps what is sent and hands out what is fed. The salt filter
 * is shared by the whole process, and Pack records its salts there. A test that opens its own
 * datagrams therefore has to clear or replace the filter in between, or Unpack would report a
 * repeated salt. Where exact bytes matter, the salts are set beforehand.
 */
#include "ss2/shadowaead/packet.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/aead.h"
#include "testing/memory_stream.h"

namespace shadowaead {
namespace {

using platform::RunSync;
using test::Bytes;
using test::Str;
using testing_support::Hex;
using testing_support::LoadVectors;
using testing_support::Unhex;
namespace asio = boost::asio;

class PacketTest : public test::AeadTest {
 protected:
  static std::span<std::uint8_t> Buf(std::string& s) {
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
  }
  // Opens `pkt` with room for the largest datagram. A failure gives an empty string, just as an
  // empty payload does, so callers have to look at *ec to tell them apart.
  static std::string Open(const Cipher& c, const std::string& pkt, boost::system::error_code* ec) {
    std::string dst(65536, '\0');
    PacketResult r = Unpack(Buf(dst), Bytes(pkt), c);
    *ec = r.ec;
    return Str(r.data);
  }
};

TEST_F(PacketTest, Vectors) {
  const boost::json::value vectors = LoadVectors("packets.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    SCOPED_TRACE(std::string(o.at("cipher").as_string()) + " " +
                 std::string(o.at("salt").as_string()));
    auto cipher =
        test::MakeCipher(std::string(o.at("cipher").as_string()), Unhex(o.at("psk").as_string()));
    const std::string salt = Unhex(o.at("salt").as_string());
    const std::string plain = Unhex(o.at("plaintext").as_string());
    const std::string datagram = Unhex(o.at("datagram").as_string());

    ClearFilter();
    // Makes Pack use the vector's salt; with a random one the output could not be compared byte
    // for byte.
    UseSalts({salt});
    std::string dst(kPacketBufferSize, '\0');
    PacketResult packed = Pack(Buf(dst), Bytes(plain), *cipher);
    ASSERT_FALSE(packed.ec) << packed.ec.message();
    EXPECT_EQ(Hex(Str(packed.data)), o.at("datagram").as_string());
    EXPECT_TRUE(internal::CheckSalt(Bytes(salt)));

    // Pack has just recorded this salt, so opening the same datagram now would fail as a repeat.
    ClearFilter();
    boost::system::error_code ec;
    EXPECT_EQ(Hex(Open(*cipher, datagram, &ec)), o.at("plaintext").as_string());
    EXPECT_FALSE(ec);
    // Opening records nothing: a client datagram received twice opens twice.
    EXPECT_EQ(Open(*cipher, datagram, &ec), plain);
    EXPECT_FALSE(ec);
  }
}

// Several cases break more than one rule at once, and the expected error shows which check comes
// first.
TEST_F(PacketTest, OpeningChecksInOrder) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", std::string(16, 'k'));
  const std::string seen(16, 'S'), fresh(16, 'F');
  internal::AddSalt(Bytes(seen));
  std::string empty_dst;
  // With a 16-byte salt and tag and a 10-byte dst, 27 bytes after the salt mean 11 of plaintext,
  // one too many. 26 bytes fit exactly, so that case gets as far as the tag check.
  const struct {
    const char* name;
    std::string pkt;
    std::size_t dst_size;
    boost::system::error_code want;
  } cases[] = {
      {"shorter than a salt", std::string(15, 'S'), 100, ErrShortPacket},
      {"fresh salt, no room for a tag", fresh + "12345", 100, ErrShortPacket},
      {"seen salt, no room for a tag", seen + "12345", 100, ErrRepeatedSalt},
      {"seen salt, whole datagram", seen + std::string(40, 'x'), 100, ErrRepeatedSalt},
      {"too large for dst", fresh + std::string(16 + 11, 'x'), 10, ErrShortBuffer},
      {"fails authentication", fresh + std::string(16 + 10, 'x'), 10, Errc::kAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dst(c.dst_size, '\0');
    EXPECT_EQ(Unpack(Buf(dst), Bytes(c.pkt), *cipher).ec, c.want);
  }
  // Exactly salt + tag opens to an empty payload.
  std::string dst(64, '\0');
  PacketResult packed = Pack(Buf(dst), {}, *cipher);
  // 16 bytes of salt and 16 of tag, with nothing between them.
  ASSERT_EQ(packed.data.size(), 32u);
  const std::string pkt = Str(packed.data);
  ClearFilter();
  boost::system::error_code ec;
  EXPECT_EQ(Open(*cipher, pkt, &ec), "");
  EXPECT_FALSE(ec);
}

TEST_F(PacketTest, SealingLimitsAndSalts) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", std::string(16, 'k'));
  auto sock = std::make_unique<test::FakePacketSocket>();
  // The connection takes over the socket; this pointer stays usable for as long as `conn` lives.
  test::FakePacketSocket* raw = sock.get();
  auto conn = NewPacketConn(std::move(sock), cipher);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);

  // The largest payload that fits: 65536 less 16 for the salt and 16 for the tag.
  const std::string largest(65504, 'L');
  platform::IoResult r = conn->WriteTo(asio::buffer(largest), to);
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.n, largest.size());
  ASSERT_EQ(raw->Sent().size(), 1u);
  EXPECT_EQ(raw->Sent()[0].size(), 65536u);

  // One byte more fails before the socket sees anything, but its salt is recorded.
  const std::string refused_salt(16, 'R');
  UseSalts({refused_salt});
  r = conn->WriteTo(asio::buffer(std::string(65505, 'L')), to);
  EXPECT_EQ(r.ec, ErrShortBuffer);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(raw->Sent().size(), 1u);
  EXPECT_TRUE(internal::CheckSalt(Bytes(refused_salt)));
  // Ends the fixed salt, since the next two writes must draw different ones.
  SetSaltSourceForTest({});

  // The same payload twice: two salts, two ciphertexts, both recorded.
  conn->WriteTo(asio::buffer(std::string("again")), to);
  conn->WriteTo(asio::buffer(std::string("again")), to);
  const auto sent = raw->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].substr(0, 16), sent[2].substr(0, 16));
  // The nonce is the same for both, so the ciphertexts differ only because each salt leads to its
  // own subkey.
  EXPECT_NE(sent[1].substr(16), sent[2].substr(16));
  EXPECT_TRUE(internal::CheckSalt(Bytes(sent[1].substr(0, 16))));
  EXPECT_TRUE(internal::CheckSalt(Bytes(sent[2].substr(0, 16))));

  // The 32-byte ciphers leave 65,488 bytes.
  auto conn256 = NewPacketConn(std::make_unique<test::FakePacketSocket>(),
                               test::MakeCipher("AEAD_AES_256_GCM", std::string(32, 'k')));
  // 65536 less a 32-byte salt and a 16-byte tag.
  EXPECT_FALSE(conn256->WriteTo(asio::buffer(std::string(65488, 'L')), to).ec);
  EXPECT_EQ(conn256->WriteTo(asio::buffer(std::string(65489, 'L')), to).ec, ErrShortBuffer);
}

TEST_F(PacketTest, ReadFromOpensInPlace) {
  auto cipher = test::MakeCipher("AEAD_CHACHA20_POLY1305", std::string(32, 'c'));
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  const std::string plain("\x01\x7f\x00\x00\x01\x00\x35payload", 14);
  std::string scratch(200, '\0');
  const std::string good = Str(Pack(Buf(scratch), Bytes(plain), *cipher).data);
  std::string bad = good;
  bad.back() ^= 1;
  // Drops the salt that Pack recorded, or the first read would be refused.
  ClearFilter();
  auto sock = std::make_unique<test::FakePacketSocket>();
  sock->Feed(good);
  sock->Feed(bad);
  // The same datagram again, after a bad one: it must still open, as neither a successful nor a
  // failed open records the salt.
  sock->Feed(good);
  auto conn = NewPacketConn(std::move(sock), cipher);
  std::string b(kPacketBufferSize, '\0');
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    platform::PacketResult r = RunSync(conn->ReadFrom(asio::buffer(b)));
    if (i == 1) {
      EXPECT_EQ(r.ec, Errc::kAuthFailed);
      EXPECT_EQ(r.n, bad.size());  // the raw length
      continue;
    }
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(b.substr(0, r.n), plain);
    // The sender's address comes from the inner socket and has to survive the opening.
    EXPECT_EQ(r.from.port(), 5353);
  }
}

// All threads share one connection and so one sealing buffer. If two sends overlapped there, a
// datagram would fail to open or a payload would turn up twice and another be missing.
TEST_F(PacketTest, ManyThreadsSendWholeDatagrams) {
  auto cipher = test::MakeCipher("AEAD_AES_256_GCM", std::string(32, 'k'));
  auto sock = std::make_unique<test::FakePacketSocket>();
  test::FakePacketSocket* raw = sock.get();
  auto conn = NewPacketConn(std::move(sock), cipher);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and index make each payload unique, and the padding of 0 to 96 bytes varies the
        // length: thread 3 at index 100 sends "3:100ppp".
        const std::string payload = std::to_string(t) + ":" + std::to_string(i) +
                                    std::string(static_cast<std::size_t>(i % 97), 'p');
        EXPECT_FALSE(conn->WriteTo(asio::buffer(payload), to).ec);
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every salt was recorded when it was sealed, so the filter would refuse all of these datagrams.
  internal::ReplaceSaltFilterForTest(nullptr);  // open each on its own merits
  std::set<std::string> salts, payloads;
  for (const std::string& d : raw->Sent()) {
    salts.insert(d.substr(0, 32));
    boost::system::error_code ec;
    payloads.insert(Open(*cipher, d, &ec));
    ASSERT_FALSE(ec);
  }
  // 8 threads with 200 sends each make 1600. The sets drop duplicates, so full counts prove that
  // no salt was reused and no payload lost.
  EXPECT_EQ(salts.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(payloads.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace shadowaead
