#include "utils/utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace utils {

std::string Md5Crypt(std::string_view str) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(str.data(), str.size(), digest.data(), &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

bool InArrayString(const std::vector<std::string>& arr, std::string_view item) {
  return std::find(arr.begin(), arr.end(), item) != arr.end();
}

}  // namespace utils
