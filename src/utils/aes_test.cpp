/*
 * Checks the identity-file decryption at three levels: whole files from the known-answer vectors,
 * AES-CBC with chosen pad bytes, and base64 alone. EncryptRaw and Base64 build inputs that the
 * vectors don't hold, such as a pad count larger than the data. The tables name their cases, or
 * print the input, so that a failure points to its row.
 */
#include "utils/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "testing/vectors.h"

namespace {

using testing_support::LoadVectors;
using testing_support::Str;

// 32 bytes, cut to its first 16 or 24 for the smaller key sizes.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// AES-CBC encryption with the key's first block as IV and no padding of its
// own, so tests can choose every pad byte.
std::string EncryptRaw(const std::string& plain, const std::string& key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string out(plain.size(), '\0');
  int n = 0;
  int tail = 0;
  // The same pointer serves as key and IV, and CBC takes 16 bytes of it as IV, which mirrors
  // AesDecrypt.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k, k);
  // With padding off, `plain` must be a whole number of 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 17 bytes need 4 * 6 + 1 = 25. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(DecryptByAes, LoadsIdentityFiles) {
  const auto vectors = LoadVectors("identity-file.json");
  for (const auto& v : vectors.as_array()) {
    auto c = v.as_object();
    // Both forms of the file must decrypt to the same plaintext.
    for (const char* field : {"file", "file_wrapped"}) {
      auto plain = utils::DecryptByAes(Str(c.at(field)), Str(c.at("pwdKey")));
      ASSERT_TRUE(plain.Ok()) << field << ": " << plain.Err().Text();
      EXPECT_EQ(*plain, Str(c.at("plaintext"))) << field;
    }
  }
}

TEST(AesDecrypt, EveryKeySizeAndPadRule) {
  struct Case {
    const char* name;
    std::string key;
    std::string plain;  // encrypted as is, pad bytes included
    std::string want;
  };
  const std::string block15 = "fifteen bytes!!";
  // Each plaintext fills whole blocks and its last byte says how much goes. In
  // "abcdefghijklmn\x09\x02" the 2 removes two of 16 bytes, and the 9 is ignored; a last byte of
  // 16 on a 16-byte text leaves nothing.
  const Case cases[] = {
      {"aes-128", kKey.substr(0, 16), block15 + "\x01", block15},
      {"aes-192", kKey.substr(0, 24), block15 + "\x01", block15},
      {"aes-256, full pad block", kKey, block15 + "!" + std::string(16, '\x10'), block15 + "!"},
      // Only the last byte counts: the others needn't repeat it.
      {"other pad bytes unchecked", kKey, "abcdefghijklmn\x09\x02", "abcdefghijklmn"},
      {"last byte 0 keeps the byte", kKey, block15 + std::string(1, '\0'),
       block15 + std::string(1, '\0')},
      {"pad equal to length", kKey, std::string(16, '\x10'), ""},
  };
  for (const auto& c : cases) {
    auto got = utils::AesDecrypt(EncryptRaw(c.plain, c.key), c.key);
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecryptByAes, RefusesDamagedText) {
  auto vec = LoadVectors("identity-file.json").as_array()[0].as_object();
  const std::string file = Str(vec.at("file"));
  const std::string other_key = "fedcba9876543210fedcba9876543210";
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    std::string want_error;  // empty: any error
  };
  // The rows stop at different steps: key size, base64, block length, then pad count. Fifteen x's
  // and "\x11" make 16 bytes with a pad count of 17, one too many; 255 exceeds 32 bytes. Line
  // breaks alone decode to zero bytes, which pass the block-length check and reach the check for
  // empty data.
  const Case cases[] = {
      // Under a wrong key the last byte is noise; for this key it is larger
      // than the data.
      {"wrong key", file, other_key, ""},
      {"key of 31 bytes", file, kKey.substr(0, 31), ""},
      {"empty key", file, "", ""},
      {"stray byte", file.substr(0, 8) + "*" + file.substr(8), kKey, ""},
      {"blank inside", file.substr(0, 8) + " " + file.substr(8), kKey, ""},
      {"url-safe alphabet", "-_-_" + file.substr(4), kKey, ""},
      {"missing padding", file.substr(0, file.size() - 2), kKey, ""},
      {"data after padding", file + "QQ==", kKey, ""},
      {"lone padding", "====", kKey, ""},
      {"not whole blocks", Base64(std::string(17, 'x')), kKey, ""},
      {"pad count too large", Base64(EncryptRaw(std::string(15, 'x') + "\x11", kKey)), kKey, ""},
      {"pad count 255", Base64(EncryptRaw(std::string(31, 'x') + "\xff", kKey)), kKey, ""},
      {"only line breaks", "\r\n\n\r\n", kKey, "加密字符串错误！"},
      {"empty text", "", kKey, "加密字符串错误！"},
  };
  for (const auto& c : cases) {
    auto got = utils::DecryptByAes(c.data, c.key);
    // ASSERT, because the error may only be read once the result is known to be one.
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_FALSE(got.Err().Text().empty()) << c.name;
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.Err().Text(), c.want_error) << c.name;
    }
  }
}

TEST(Base64StdDecode, PaddingAndLineBreaks) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  // "QQ==" holds two sextets of 16: 16 << 6 | 16 = 1040, shifted by 12 for the two pads and then
  // down by 16, is 65, "A". "Q===" fails at its first "=", where only one sextet is filled. Line
  // breaks may stand anywhere, even after padding, but a tab may not, nor may data follow the
  // padding.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"Q\r\nU\nI=\r\n", true, "AB"},
      {"QQ", false, ""},
      {"QQ=", false, ""},
      {"Q===", false, ""},
      {"QUJD\t", false, ""},
      {"QQ==\nx", false, ""},
      {"QUJ", false, ""},
  };
  for (const auto& c : cases) {
    auto got = utils::Base64StdDecode(c.in);
    EXPECT_EQ(got.Ok(), c.ok) << c.in;
    // When `ok` differs, the check above has reported it, and an error result must not be
    // dereferenced.
    if (got.Ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
