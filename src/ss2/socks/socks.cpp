/*
 * Converts SOCKS-style addresses (a type byte, the host, a big-endian port) between wire bytes and
 * "host:port" text, and reads them from a stream. ReadAddr drives AddrReader: Want says which
 * bytes come next, Got counts what arrived, and the loop ends when nothing more is wanted.
 * SplitAddr finds an address at the front of a buffer, and String uses it to validate before
 * printing. Failures in the text and buffer functions show as an empty result, while the stream
 * path reports error codes.
 */
#include "ss2/socks/socks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/address.h"

namespace socks {

namespace asio = boost::asio;
using boost::system::error_code;

// The category is one static object because error codes compare categories by identity.
const boost::system::error_category& ErrorCategory() {
  class Category final : public boost::system::error_category {
   public:
    const char* name() const noexcept override { return "socks"; }
    std::string message(int ev) const override { return "SOCKS error: " + std::to_string(ev); }
  };
  static const Category category;
  return category;
}

// Never asks for bytes past the address, so payload behind it stays in the stream. An empty span
// without an error means the address is complete.
std::span<std::uint8_t> AddrReader::Want(error_code& ec) {
  if (have_ == 0) return std::span<std::uint8_t>(b_.data(), 1);
  std::size_t end = 0;
  switch (b_[0]) {
    case AtypIPv4:
      end = 7;
      break;
    case AtypIPv6:
      end = 19;
      break;
    case AtypDomainName:
      // The length byte must arrive before the total is known: type, length, name and 2 port
      // bytes, so an 11-byte name gives 15.
      end = have_ < 2 ? 2 : std::size_t{b_[1]} + 4;
      break;
    default:
      ec = ErrAddressNotSupported;
      return {};
  }
  return std::span<std::uint8_t>(b_.data() + have_, end - have_);
}

// An end exactly between parts is a clean eof, otherwise it is unexpected. With an IPv4 type, 1
// byte held gives eof and 5 give kUnexpectedEof.
error_code AddrReader::EndHere() const {
  // The parts start at the type byte, after it, and after a name's length.
  const std::size_t part =
      have_ >= 2 && b_[0] == AtypDomainName ? 2 : std::min<std::size_t>(have_, 1);
  if (have_ > part) return platform::StreamErrc::kUnexpectedEof;
  return asio::error::eof;
}

asio::awaitable<ReadAddrResult> ReadAddr(platform::ByteStream& r) {
  AddrReader a;
  for (;;) {
    error_code ec;
    const std::span<std::uint8_t> want = a.Want(ec);
    if (ec) co_return ReadAddrResult{{}, ec};
    if (want.empty()) break;
    const platform::IoResult res = co_await r.ReadSome(asio::buffer(want.data(), want.size()));
    // Bytes are counted before the error is looked at; an error that came with data is passed over
    // and the loop goes on.
    a.Got(res.n);
    if (res.ec && res.n == 0) {
      co_return ReadAddrResult{{}, res.ec == asio::error::eof ? a.EndHere() : res.ec};
    }
  }
  const AddrView addr = a.Address();
  co_return ReadAddrResult{Addr(addr.begin(), addr.end()), {}};
}

// The result is a view into `b`, valid only as long as its bytes; anything after the address is
// ignored.
AddrView SplitAddr(std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  std::size_t len = 0;
  switch (b[0]) {
    case AtypIPv4:
      len = 7;
      break;
    case AtypIPv6:
      len = 19;
      break;
    case AtypDomainName:
      if (b.size() < 2) return {};
      len = std::size_t{b[1]} + 4;
      break;
    default:
      return {};
  }
  if (b.size() < len) return {};
  return b.first(len);
}

namespace {

bool ParsePort(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `value` small enough that the next multiplication cannot
    // overflow, however long the text.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::".
std::string Ipv6Text(const std::uint8_t* b) {
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = unsigned{b[2 * g]} << 8 | b[2 * g + 1];
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int e = g;
    while (e < 8 && groups[e] == 0) ++e;
    // Strictly greater, so the first of equally long runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (e - g > best_len) {
      best = g;
      best_len = e - g;
    }
    g = e;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char hex[8];
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[g]);
    out += hex;
  }
  return out;
}

}  // namespace

Addr ParseAddr(std::string_view s) {
  std::string_view host, port_text;
  if (!platform::SplitHostPort(s, host, port_text)) return {};
  Addr addr;
  const std::string host_z(host);  // inet_pton wants a terminated text
  std::uint8_t ip[16];
  if (::inet_pton(AF_INET, host_z.c_str(), ip) == 1) {
    addr.push_back(AtypIPv4);
    addr.insert(addr.end(), ip, ip + 4);
  } else if (::inet_pton(AF_INET6, host_z.c_str(), ip) == 1) {
    if (std::memcmp(ip, kV4MappedPrefix, 12) == 0) {
      addr.push_back(AtypIPv4);
      addr.insert(addr.end(), ip + 12, ip + 16);
    } else {
      addr.push_back(AtypIPv6);
      addr.insert(addr.end(), ip, ip + 16);
    }
  } else {
    // The name's length has to fit in one byte.
    if (host.size() > 255) return {};
    addr.push_back(AtypDomainName);
    addr.push_back(static_cast<std::uint8_t>(host.size()));
    addr.insert(addr.end(), host.begin(), host.end());
  }
  std::uint16_t port = 0;
  if (!ParsePort(port_text, port)) return {};
  addr.push_back(static_cast<std::uint8_t>(port >> 8));
  addr.push_back(static_cast<std::uint8_t>(port & 0xff));
  return addr;
}

std::string String(AddrView a) {
  // Requires exactly one whole address; trailing bytes also give an empty string.
  if (SplitAddr(a).size() != a.size() || a.empty()) return {};
  std::string out;
  switch (a[0]) {
    case AtypIPv4:
      platform::AppendIpv4(out, a.data() + 1);
      break;
    case AtypDomainName:
      out.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      break;
    case AtypIPv6:
      if (std::memcmp(a.data() + 1, kV4MappedPrefix, 12) == 0) {
        platform::AppendIpv4(out, a.data() + 13);
      } else {
        out = Ipv6Text(a.data() + 1);
      }
      break;
  }
  // Brackets keep the host's colons apart from the one before the port.
  if (out.find(':') != std::string::npos) out = '[' + out + ']';
  const unsigned port = unsigned{a[a.size() - 2]} << 8 | a[a.size() - 1];
  char text[8];
  out += ':';
  out.append(text, std::to_chars(text, text + sizeof text, port).ptr);
  return out;
}

}  // namespace socks
