// Host-and-port texts and listening on every local address.
//
// SplitHostPort is a pure function. BindEveryAddress works on a socket the
// caller owns and may use from one thread at a time.
//
// Errors: SplitHostPort reports a malformed text by returning false;
// BindEveryAddress returns the system's error of the step that failed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends the dotted-quad text of the IPv4 address `b` (four bytes, in
// network order), written here rather than by the C library's formatted
// printing, which costs several times as much: a text is made for every
// connection's log line.
void AppendIpv4(std::string& out, const std::uint8_t* b);

// Host and port of "host:port" under the usual rules: an IPv6 host sits in
// brackets, which are removed; a text without a colon, with a colon in an
// unbracketed host, or with a stray bracket fails. The port is not checked
// (it may be empty or a service name); the host may be empty.
//   "example.com:443" -> "example.com", "443"     "[::1]:53" -> "::1", "53"
//   ":8388" -> "", "8388"                          "::1:53", "[::1]", "a]:1" -> false
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

// Opens `socket` and binds it to `port` on every local address: one IPv6
// socket that takes IPv4 too, or IPv4 alone where the system has no IPv6.
// The address is reusable at once after a close, so a restarted server
// rebinds its port. On failure the socket is closed, and `failed_step` (when
// given) names the step: "socket" (opening it, setting an option) or "bind".
boost::system::error_code BindEveryAddress(boost::asio::ip::tcp::acceptor& socket,
                                           unsigned short port,
                                           std::string_view* failed_step = nullptr);
boost::system::error_code BindEveryAddress(boost::asio::ip::udp::socket& socket,
                                           unsigned short port,
                                           std::string_view* failed_step = nullptr);

}  // namespace platform
