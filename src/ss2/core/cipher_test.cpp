#include "ss2/core/cipher.h"

#include <gtest/gtest.h>

#include "platform/memory_stream.h"
#include "ss2/shadowaead/packet.h"
#include "ss2/shadowaead/stream.h"
#include "ss2/shadowaead/test_util.h"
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
    auto* aead = dynamic_cast<const aeadCipher*>(picked->get());
    if (c.key_size == 0) {
      EXPECT_NE(dynamic_cast<const dummy*>(picked->get()), nullptr);
      continue;
    }
    ASSERT_NE(aead, nullptr);
    EXPECT_EQ(aead->KeySize(), c.key_size);
  }
  for (const char* bad :
       {"aes-256-cfb", "chacha20-ietf", "rc4-md5", "", "AEAD_AES_192_GCM", "dummy ", "dumm"}) {
    auto picked = PickCipher(bad, {}, "password");
    ASSERT_FALSE(picked.Ok()) << bad;
    EXPECT_EQ(picked.Err().Text(), "cipher not supported");
    EXPECT_FALSE(IsDummy(bad));
  }
}

TEST(PickCipher, ExplicitKey) {
  const std::vector<std::uint8_t> key16(16, 7);
  auto wrong = PickCipher("AES-256-GCM", key16, "ignored");
  ASSERT_FALSE(wrong.Ok());
  EXPECT_EQ(wrong.Err().Text(), "key size error: need 32 bytes");
  EXPECT_TRUE(PickCipher("AES-128-GCM", key16, "ignored").Ok());
}

TEST(PickCipher, WrapsConnections) {
  auto dummy_cipher = *PickCipher("dummy", {}, "");
  auto stream = std::make_unique<platform::MemoryStream>();
  platform::ByteStream* raw = stream.get();
  EXPECT_EQ(dummy_cipher->StreamConn(std::move(stream)).get(), raw);
  auto socket = std::make_unique<shadowaead::test::FakePacketSocket>();
  platform::PacketSocket* raw_socket = socket.get();
  EXPECT_EQ(dummy_cipher->PacketConn(std::move(socket)).get(), raw_socket);

  auto aead = *PickCipher("aes-128-gcm", {}, "pw");
  auto wrapped = aead->StreamConn(std::make_unique<platform::MemoryStream>());
  EXPECT_NE(dynamic_cast<shadowaead::streamConn*>(wrapped.get()), nullptr);
  auto wrapped_socket = aead->PacketConn(std::make_unique<shadowaead::test::FakePacketSocket>());
  EXPECT_NE(dynamic_cast<shadowaead::packetConn*>(wrapped_socket.get()), nullptr);
}

}  // namespace
}  // namespace core
