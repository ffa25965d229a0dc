// Internal helpers shared by the web framework's translation units (not for other packages).
#pragma once

#include <string>
#include <string_view>

namespace platform::web::detail {

// The reason phrase of a status, e.g. "Not Found".
std::string_view StatusText(unsigned status);

// A small HTML page "<status> <reason>" with `detail` (escaped) below it.
std::string ErrorPage(unsigned status, std::string_view detail);

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

}  // namespace platform::web::detail
