/*
 * Checks key derivation against stored vectors, cipher selection by name and by key, and the
 * wrapping that the picked ciphers do. The selection tests go through PickCipher and tell by
 * dynamic_cast which class came back. The round trip plays both ends in one process: what the
 * writing end leaves in a memory stream or fake socket is fed to a second wrapper made from the
 * same cipher.
 */
#include "ss2/core/cipher.h"

#include <gtest/gtest.h>

#include "ss2/internal/salt_filter.h"
#include "testing/aead.h"
#include "testing/memory_stream.h"
#include "testing/vectors.h"

namespace core {
namespace {

using testing_support::Hex;
using testing_support::LoadVectors;

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Kdf, Vectors) {
  const boost::json::value vectors = LoadVectors("password-keys.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    const std::string password(o.at("password").as_string());
    SCOPED_TRACE(password);
    // Compared as hex text, so a mismatch prints readably; the trace above names the password that
    // failed.
    EXPECT_EQ(Hex(Str(kdf(password, o.at("key_len").to_number<std::size_t>()))),
              o.at("key").as_string());
  }
  // The 32-byte key starts with the 16-byte one.
  EXPECT_EQ(Str(kdf("pw", 32)).substr(0, 16), Str(kdf("pw", 16)));
}

TEST(PickCipher, NamesAliasesAndCase) {
  const struct {
    const char* name;
    std::size_t key_size;  // 0: dummy
  } cases[] = {
      {"AEAD_AES_128_GCM", 16},
      {"aes-128-gcm", 16},
      {"AEAD_AES_256_GCM", 32},
      {"aes-256-gcm", 32},
      {"Aead_Aes_256_Gcm", 32},
      {"AEAD_CHACHA20_POLY1305", 32},
      {"chacha20-ietf-poly1305", 32},
      {"dummy", 0},
      {"DUMMY", 0},
      {"DuMmY", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = PickCipher(c.name, {}, "password");
    ASSERT_TRUE(picked.Ok()) << picked.Err().Text();
    EXPECT_EQ(IsDummy(c.name), c.key_size == 0);
    // The cast gives null for any other class, so one pointer serves both branches below.
    auto* aead = dynamic_cast<const aeadCipher*>(picked->get());
    // The dummy has no KeySize to compare, so its class is checked and the rest of the round
    // skipped.
    if (c.key_size == 0) {
      EXPECT_NE(dynamic_cast<const dummy*>(picked->get()), nullptr);
      continue;
    }
    ASSERT_NE(aead, nullptr);
    EXPECT_EQ(aead->KeySize(), c.key_size);
  }
  // The near misses show that the whole name must match: "chacha20-ietf" and "dumm" are mere
  // prefixes of known names, and "dummy " has a trailing space that isn't trimmed.
  for (const char* bad :
       {"aes-256-cfb", "chacha20-ietf", "rc4-md5", "", "AEAD_AES_192_GCM", "dummy ", "dumm"}) {
    auto picked = PickCipher(bad, {}, "password");
    ASSERT_FALSE(picked.Ok()) << bad;
    EXPECT_EQ(picked.Err().Text(), "cipher not supported");
    EXPECT_FALSE(IsDummy(bad));
  }
}

TEST(PickCipher, ExplicitKey) {
  // Sixteen bytes are too few for AES-256, which needs 32, but right for AES-128. A key that isn't
  // empty is used as given, so the password plays no part in either call.
  const std::vector<std::uint8_t> key16(16, 7);
  auto wrong = PickCipher("AES-256-GCM", key16, "ignored");
  ASSERT_FALSE(wrong.Ok());
  EXPECT_EQ(wrong.Err().Text(), "key size error: need 32 bytes");
  EXPECT_TRUE(PickCipher("AES-128-GCM", key16, "ignored").Ok());
}

TEST(PickCipher, DummyWrapsNothing) {
  auto dummy_cipher = *PickCipher("dummy", {}, "");
  auto stream = std::make_unique<platform::MemoryStream>();
  // Taken before the move, which leaves the unique_ptr null; comparing addresses then proves that
  // the very same object comes back, not a wrapper around it.
  platform::ByteStream* raw = stream.get();
  EXPECT_EQ(dummy_cipher->StreamConn(std::move(stream)).get(), raw);
  auto socket = std::make_unique<shadowaead::test::FakePacketSocket>();
  platform::PacketSocket* raw_socket = socket.get();
  EXPECT_EQ(dummy_cipher->PacketConn(std::move(socket)).get(), raw_socket);
}

class WrapTest : public shadowaead::test::AeadTest {};

// What one end of a wrapped stream or packet socket writes, the other end reads, and the wire
// between them never carries it in the clear.
TEST_F(WrapTest, WrappedConnectionsRoundTrip) {
  namespace asio = boost::asio;
  // This test plays both ends, so the salts it sends must not read as replays.
  internal::ReplaceSaltFilterForTest(nullptr);
  // Long enough, at 40 bytes, that finding it in encrypted output by chance is out of the
  // question.
  const std::string text = "a message through the wrapped connection";
  for (const char* name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    auto cipher = *PickCipher(name, {}, "pw");

    auto wire = std::make_unique<platform::MemoryStream>();
    // Ownership of the stream moves to the writer on the next line; this reference still reaches
    // the bytes it has written.
    platform::MemoryStream& sent = *wire;
    auto writer = cipher->StreamConn(std::move(wire));
    // Capturing by reference works because RunSync returns only once the coroutine has produced
    // its string, while the locals are still there.
    const std::string got = platform::RunSync([&]() -> asio::awaitable<std::string> {
      co_await writer->Write(asio::buffer(text));
      auto reader = cipher->StreamConn(
          std::make_unique<platform::MemoryStream>(std::vector<std::string>{sent.Written()}));
      std::string out(text.size(), '\0');
      // Cut to the count really read, so that a short read fails the comparison by its length
      // instead of leaving zero bytes at the end.
      out.resize((co_await platform::ReadFull(*reader, asio::buffer(out))).n);
      co_return out;
    }());
    EXPECT_EQ(got, text);
    // The round trip alone would also pass if both ends let the bytes through unchanged; this
    // check rules that out.
    EXPECT_EQ(sent.Written().find(text), std::string::npos);

    auto out_socket = std::make_unique<shadowaead::test::FakePacketSocket>();
    shadowaead::test::FakePacketSocket& out = *out_socket;
    auto packet_writer = cipher->PacketConn(std::move(out_socket));
    EXPECT_FALSE(
        packet_writer->WriteTo(asio::buffer(text), {asio::ip::make_address("127.0.0.1"), 53}).ec);
    const std::vector<std::string> datagrams = out.Sent();
    // An ASSERT, since the lines below index the first datagram and would read past an empty
    // vector.
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].find(text), std::string::npos);
    auto in_socket = std::make_unique<shadowaead::test::FakePacketSocket>();
    in_socket->Feed(datagrams[0]);
    auto packet_reader = cipher->PacketConn(std::move(in_socket));
    // Room to spare for the 40 bytes of text; the surplus is cut off by the received length before
    // comparing.
    std::string datagram(2048, '\0');
    const platform::PacketResult r =
        platform::RunSync(packet_reader->ReadFrom(asio::buffer(datagram)));
    ASSERT_FALSE(r.ec) << r.ec.message();
    datagram.resize(r.n);
    EXPECT_EQ(datagram, text);
  }
}

}  // namespace
}  // namespace core
