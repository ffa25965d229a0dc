// The framework's error pages and the reason phrases of its statuses.
#include <string>

#include "platform/web_detail.h"

namespace platform::web {

namespace detail {

// The returned view points at a string literal, so it stays valid for as long as the program runs.
// A status without a case still gets a phrase: 503, which the request code also replies with,
// reads "503 Error" as a title.
std::string_view StatusText(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string ErrorPage(unsigned status, std::string_view detail, std::string_view server_name) {
  std::string escaped;
  // One pass over the input, so the ampersands of entities already written are not escaped again:
  // a<b&c becomes a&lt;b&amp;c. Both quote characters are replaced as well.
  for (char c : detail) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  // Built once, as the title element and the heading show the same text.
  std::string title = std::to_string(status) + " " + std::string(StatusText(status));
  return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n<h1>" + title + "</h1>\n<pre>" + escaped +
         "</pre>\n<hr><address>" + std::string(server_name) + "</address>\n</body>\n</html>\n";
}

}  // namespace detail

}  // namespace platform::web
