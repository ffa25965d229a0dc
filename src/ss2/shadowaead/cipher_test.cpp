/*
 * Tests the key derivation against stored and inline vectors, then the ciphers built on it. A
 * cipher object holds the long-term key, and each call to Encrypter or Decrypter with a salt
 * yields an AEAD instance for that salt's subkey. The tests follow that path from key to cipher to
 * instance, sealing with one and opening with another. The nonce counter and the error texts are
 * checked on their own.
 */
#include "ss2/shadowaead/cipher.h"

#include <gtest/gtest.h>

#include "testing/aead.h"

namespace shadowaead {
namespace {

using test::Bytes;
using test::Str;
using testing_support::Hex;
using testing_support::LoadVectors;
using testing_support::Unhex;

// The vector file mixes two kinds of record. Those with "rfc5869_case" bring their own info and
// output length, while the others fix the info to "ss-subkey" and want a subkey as long as the
// key.
TEST(Hkdf, Vectors) {
  const boost::json::value vectors = LoadVectors("subkeys.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    if (o.contains("rfc5869_case")) {
      // The size of the output span tells hkdfSHA1 how many bytes to derive, so the string must
      // have its final length before the call.
      std::string okm(o.at("length").to_number<std::size_t>(), '\0');
      ASSERT_TRUE(hkdfSHA1(Bytes(Unhex(o.at("ikm").as_string())),
                           Bytes(Unhex(o.at("salt").as_string())),
                           Bytes(Unhex(o.at("info_hex").as_string())),
                           {reinterpret_cast<std::uint8_t*>(okm.data()), okm.size()}));
      EXPECT_EQ(Hex(okm), o.at("okm").as_string());
      continue;
    }
    const std::string psk = Unhex(o.at("psk").as_string());
    std::string subkey(psk.size(), '\0');
    ASSERT_TRUE(hkdfSHA1(Bytes(psk), Bytes(Unhex(o.at("salt").as_string())), Bytes("ss-subkey"),
                         {reinterpret_cast<std::uint8_t*>(subkey.data()), subkey.size()}));
    EXPECT_EQ(Hex(subkey), o.at("subkey").as_string());
  }
}

// The salt is HMAC's key: one longer than a block is hashed first, and an
// empty one acts as zeros (RFC 5869, A.5 and A.7).
TEST(Hkdf, LongAndEmptySalts) {
  // Builds n bytes counting up from `from`: run(0x60, 80) gives 0x60 to 0xaf, and run(0xb0, 80)
  // ends exactly at 0xff.
  const auto run = [](unsigned char from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + i);
    return s;
  };
  const struct {
    std::string ikm, salt, info;
    const char* okm;
  } cases[] = {
      {run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe"
       "8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397ed034c7f9dfeb15c5e"
       "927336d0441f4c4300e2cff0d0900b52d3b4"},
      {std::string(22, '\x0c'), "", "",
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    // Two hex digits stand for one byte. The first case has 164 digits, so it asks for 82 bytes:
    // four whole SHA-1 outputs of 20 bytes and 2 bytes of a fifth.
    std::string okm(std::string_view(c.okm).size() / 2, '\0');
    ASSERT_TRUE(hkdfSHA1(Bytes(c.ikm), Bytes(c.salt), Bytes(c.info),
                         {reinterpret_cast<std::uint8_t*>(okm.data()), okm.size()}));
    EXPECT_EQ(Hex(okm), c.okm);
  }
}

TEST(MetaCipher, KeyAndSaltSizes) {
  for (auto [key_size, salt_size] : {std::pair{16, 16}, {24, 24}, {32, 32}}) {
    auto c = AESGCM(Bytes(std::string(key_size, 'k')));
    ASSERT_TRUE(c.Ok());
    EXPECT_EQ((*c)->KeySize(), static_cast<std::size_t>(key_size));
    EXPECT_EQ((*c)->SaltSize(), static_cast<std::size_t>(salt_size));
  }
  auto chacha = Chacha20Poly1305(Bytes(std::string(32, 'k')));
  ASSERT_TRUE(chacha.Ok());
  EXPECT_EQ((*chacha)->SaltSize(), 32u);

  // 16 bytes make a valid AES key, yet ChaCha20-Poly1305 takes 32 only.
  auto bad_chacha = Chacha20Poly1305(Bytes(std::string(16, 'k')));
  ASSERT_FALSE(bad_chacha.Ok());
  EXPECT_EQ(bad_chacha.Err().Text(), "key size error: need 32 bytes");
  // 20 bytes lie between two AES key sizes; the key must be refused, not padded or cut.
  EXPECT_FALSE(AESGCM(Bytes(std::string(20, 'k'))).Ok());
  EXPECT_FALSE(AESGCM(Bytes("")).Ok());
}

// For each cipher, checks that the output depends on key, salt and nonce alone, so that separate
// objects sharing a key can talk to each other.
TEST(MetaCipher, SubkeysAndInstances) {
  for (const char* name : {"AEAD_AES_128_GCM", "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305"}) {
    SCOPED_TRACE(name);
    const std::string psk(std::string(name) == "AEAD_AES_128_GCM" ? 16 : 32, 'p');
    auto a = test::MakeCipher(name, psk), b = test::MakeCipher(name, psk);
    const std::string salt(a->SaltSize(), 's'), other_salt(a->SaltSize(), 't');
    // One fixed nonce serves every call, which leaves the salt as the only thing that can change
    // the sealed bytes.
    const std::uint8_t nonce[12] = {1};
    const std::string plain = "attack at dawn";

    auto seal = [&](const Cipher& c, const std::string& s) {
      auto aead = c.Encrypter(Bytes(s));
      // Sealing adds a 16-byte tag, so the 14-byte text becomes 30 bytes.
      std::string out(plain.size() + 16, '\0');
      auto* o = reinterpret_cast<std::uint8_t*>(out.data());
      EXPECT_TRUE(aead->Seal(nonce, Bytes(plain).data(), plain.size(), o));
      return out;
    };
    const std::string sealed = seal(*a, salt);
    EXPECT_EQ(seal(*a, salt), sealed);  // two instances of one salt seal alike
    EXPECT_NE(seal(*a, other_salt), sealed);

    // Another cipher object over the same key opens it, in place.
    auto opener = b->Decrypter(Bytes(salt));
    // Opening in place overwrites the ciphertext, hence the copy; `sealed` stays intact for the
    // later steps.
    std::string buf = sealed;
    auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
    ASSERT_TRUE(opener->Open(nonce, p, buf.size(), p));
    EXPECT_EQ(buf.substr(0, plain.size()), plain);

    // A flipped bit anywhere, tag included, fails; the same instance still
    // opens good input afterwards.
    for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
      std::string bad = sealed;
      bad[i] ^= 1;
      auto* q = reinterpret_cast<std::uint8_t*>(bad.data());
      EXPECT_FALSE(opener->Open(nonce, q, bad.size(), q));
    }
    buf = sealed;
    EXPECT_TRUE(opener->Open(nonce, p, buf.size(), p));

    // Empty plaintext: the tag alone.
    auto sealer = a->Encrypter(Bytes(salt));
    std::uint8_t tag[16];
    // With length 0 nothing is read from the input pointer, so the uninitialised array can serve
    // as both input and output.
    ASSERT_TRUE(sealer->Seal(nonce, tag, 0, tag));
    EXPECT_TRUE(opener->Open(nonce, tag, 16, tag));
  }
}

TEST(Nonce, LittleEndianCounter) {
  // The first byte is the lowest: ff wraps to 00 and carries, the second does the same, and 01
  // becomes 02.
  std::uint8_t n[12] = {0xff, 0xff, 0x01};
  increment(n);
  EXPECT_EQ(Hex(Str({n, 12})), "000002000000000000000000");
  // A carry out of the last byte is dropped, so the highest value wraps to zero.
  std::uint8_t all[12];
  std::memset(all, 0xff, 12);
  increment(all);
  EXPECT_EQ(Hex(Str({all, 12})), std::string(24, '0'));
}

TEST(Errors, Texts) {
  EXPECT_EQ(boost::system::error_code(ErrRepeatedSalt).message(), "repeated salt detected");
  EXPECT_EQ(boost::system::error_code(ErrShortPacket).message(), "short packet");
  EXPECT_EQ(KeySizeError(32), "key size error: need 32 bytes");
}

}  // namespace
}  // namespace shadowaead
