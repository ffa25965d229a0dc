// Small helpers shared by the node's packages: MD5 text digests and list
// search. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The MD5 digest of `str` as 32 lower-case hexadecimal digits.
std::string Md5Crypt(std::string_view str);

// True when `arr` holds a text equal to `item`, byte for byte.
bool InArrayString(const std::vector<std::string>& arr, std::string_view item);

}  // namespace utils
