// Masking of passwords in texts that are logged: a JSON body (a request to the API, a reply
// of the panel) or anything else that may hold "password": value pairs. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace master {

// The mask that stands in for a password in logged texts.
inline constexpr std::string_view kPasswordMask = "******";

// `text` with the value of every member named "password" (any letter case)
// replaced by "******". Text that isn't JSON gets a best effort over
// "password": value pairs, so a password never reaches a log.
std::string MaskPasswords(std::string_view text);

}  // namespace master
