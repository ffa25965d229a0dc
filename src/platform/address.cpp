/*
 * Writes IPv4 addresses as text, splits host-and-port texts, and binds sockets to a port on every
 * local address. The TCP and UDP overloads share one template, which tries an IPv6 socket that
 * also takes IPv4 and then IPv4 alone.
 */
#include "platform/address.h"

#include <boost/asio/ip/v6_only.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

template <class Socket, class Protocol>
error_code BindEvery(Socket& s, unsigned short port, std::string_view* failed_step) {
  error_code ec;
  std::string_view step;
  for (const Protocol protocol : {Protocol::v6(), Protocol::v4()}) {
    ec.clear();
    step = "socket";
    s.open(protocol, ec);
    // Has to be set between opening and binding to make the socket take IPv4 too.
    if (!ec && protocol == Protocol::v6()) s.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      s.bind(typename Protocol::endpoint(protocol, port), ec);
    }
    if (!ec) return {};
    error_code ignored;
    // The next round opens the socket anew, which fails on an open one; the separate error keeps
    // the cause in `ec`.
    s.close(ignored);
    // Only fall back to IPv4 when IPv6 itself is missing, not when the port is taken.
    if (step == "bind" && ec != asio::error::address_family_not_supported &&
        ec != boost::system::errc::address_not_available) {
      break;
    }
  }
  if (failed_step) *failed_step = step;
  return ec;
}

}  // namespace

void AppendIpv4(std::string& out, const std::uint8_t* b) {
  // Enough for the longest text: four times three digits and three dots, with no terminator.
  char text[15];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so 203 keeps its middle 0 while 7 gets no leading one.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  out.append(text, p);
}

bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (s.starts_with('[')) {
    const size_t end = s.find(']');
    // The closing bracket must sit right before the last colon, which refuses "[::1]" and
    // "[::1]53".
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = s.substr(1, end - 1);
    // The searches for stray brackets start past the pair already used.
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // `host` may be set by now even if the split fails, so callers should read it only after true.
  if (s.find('[', j) != std::string_view::npos) return false;
  if (s.find(']', k) != std::string_view::npos) return false;
  port = s.substr(i + 1);
  return true;
}

error_code BindEveryAddress(asio::ip::tcp::acceptor& socket, unsigned short port,
                            std::string_view* failed_step) {
  return BindEvery<asio::ip::tcp::acceptor, asio::ip::tcp>(socket, port, failed_step);
}

error_code BindEveryAddress(asio::ip::udp::socket& socket, unsigned short port,
                            std::string_view* failed_step) {
  return BindEvery<asio::ip::udp::socket, asio::ip::udp>(socket, port, failed_step);
}

}  // namespace platform
