/*
 * Hashes texts with OpenSSL's MD5 and searches lists by a linear scan.
 */
#include "utils/utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace utils {

std::string Md5Crypt(std::string_view str) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(str.data(), str.size(), digest.data(), &len, EVP_md5(), nullptr);
  // The buffer fits the largest digest; len, 16 for MD5, keeps the unused bytes out.
  return platform::HexText(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

bool InArrayString(const std::vector<std::string>& arr, std::string_view item) {
  return std::find(arr.begin(), arr.end(), item) != arr.end();
}

}  // namespace utils
