// Target addresses in the SOCKS 5 form (type byte, address, big-endian port):
// read from a stream, split off a datagram, built from "host:port" text and
// printed as text.
//
// Everything here is a pure function of its arguments, or reads one stream
// owned by the caller; there is no shared state.
//
// Errors: readAddr passes on the stream's errors, read by read: the type byte,
// then the rest (and for a name its length byte, then the name and port).
// A read that gets no byte at all is eof, even after earlier ones; one that
// gets some is platform::StreamErrc::kUnexpectedEof. A buffer shorter than
// MaxAddrLen is StreamErrc::kShortBuffer; an unknown type byte is
// ErrAddressNotSupported ("SOCKS error: 8"). SplitAddr and ParseAddr report
// failure by returning an empty address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/byte_stream.h"

namespace socks {

inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomainName = 3;
inline constexpr std::uint8_t AtypIPv6 = 4;
inline constexpr std::size_t MaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS reply code; its text is "SOCKS error: " and the code in decimal.
enum class Error : std::uint8_t {};
inline constexpr Error ErrAddressNotSupported = Error{8};

const boost::system::error_category& ErrorCategory();
inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), ErrorCategory()};
}

// An address in storage of its own (ParseAddr, ReadAddr).
using Addr = std::vector<std::uint8_t>;
// An address that shares the storage it was taken from (SplitAddr, readAddr).
using AddrView = std::span<const std::uint8_t>;

struct ReadAddrResult {
  Addr addr;
  boost::system::error_code ec;
};
struct ReadAddrViewResult {
  AddrView addr;
  boost::system::error_code ec;
};

// Reads one address from `r` into a new MaxAddrLen buffer.
boost::asio::awaitable<ReadAddrResult> ReadAddr(platform::ByteStream& r);
// Reads one address into `b`, never past the address's end; the address is
// the front of `b`. Any returned error means failure.
boost::asio::awaitable<ReadAddrViewResult> readAddr(platform::ByteStream& r,
                                                    std::span<std::uint8_t> b);

// The address at the front of `b` (no copy), or empty.
AddrView SplitAddr(std::span<const std::uint8_t> b);

// The address for "host:port" ("[v6]:port"), or empty.
Addr ParseAddr(std::string_view s);

// "host:port"; the host in brackets when its text holds a colon. IPv6 hosts
// follow RFC 5952, IPv4-mapped ones print as IPv4. Empty for an invalid address.
std::string String(AddrView a);

}  // namespace socks

template <>
struct boost::system::is_error_code_enum<socks::Error> : std::true_type {};
