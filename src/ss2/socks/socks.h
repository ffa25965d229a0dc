// Target addresses in the SOCKS 5 form (type byte, address, big-endian port):
// read from a stream as it arrives, split off a datagram, built from
// "host:port" text and printed as text.
//
// Everything here is a pure function of its arguments, or works on state
// (an AddrReader, one stream) owned by the caller; there is no shared state.
//
// Errors: an address is read part by part: the type byte, then the rest
// (and for a name its length byte, then the name and port). A stream that
// ends at the start of a part is eof, even after earlier parts; inside one
// platform::StreamErrc::kUnexpectedEof. An unknown type byte is
// ErrAddressNotSupported ("SOCKS error: 8"). ReadAddr passes on the
// stream's other errors. SplitAddr and ParseAddr report failure by
// returning an empty address.
#pragma once

#include <array>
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
// An address that shares the storage it was taken from (SplitAddr, AddrReader).
using AddrView = std::span<const std::uint8_t>;

// Reads an address from bytes as they come, part by part, never asking for
// one past the address's end, so that what follows it stays where it came.
// Nothing here waits.
class AddrReader {
 public:
  // Room for what is still missing of the current part: empty once the
  // address is whole, or with ErrAddressNotSupported in `ec`.
  std::span<std::uint8_t> Want(boost::system::error_code& ec);
  // `n` bytes came into the room of the last Want.
  void Got(std::size_t n) { have_ += n; }
  // What the stream ending now means (see Errors above).
  boost::system::error_code EndHere() const;
  // The address once whole; its storage is the reader's.
  AddrView Address() const { return AddrView(b_.data(), have_); }

 private:
  std::array<std::uint8_t, MaxAddrLen> b_{};
  std::size_t have_ = 0;
};

struct ReadAddrResult {
  Addr addr;
  boost::system::error_code ec;
};

// Reads one address from `r`, read by read as AddrReader asks.
boost::asio::awaitable<ReadAddrResult> ReadAddr(platform::ByteStream& r);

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
