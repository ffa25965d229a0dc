// Target addresses: the reader (fed directly, and through a stream by
// ReadAddr), the datagram splitter, the text parser and the printer.
//
// Input: one option byte, then the bytes, read both as a wire address and as
// "host:port" text.
//   option bits 0-3: size of the pieces the bytes come in (0: all at once)
#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "ss2/socks/socks.h"

namespace {

using fuzz::Bytes;

bool Equal(socks::AddrView a, socks::AddrView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// String and ParseAddr undo each other for IP addresses; an IPv4-mapped IPv6
// address prints as IPv4 and comes back as one.
void CheckPrinted(socks::AddrView a) {
  const std::string text = socks::String(a);
  FUZZ_CHECK(!text.empty());
  if (a[0] == socks::AtypDomainName) return;  // a domain may read back as an IP
  const socks::Addr back = socks::ParseAddr(text);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a[0] == socks::AtypIPv6 && std::equal(kMapped, kMapped + 12, a.begin() + 1)) {
    FUZZ_CHECK(back.size() == 7 && back[0] == socks::AtypIPv4 &&
               std::equal(back.begin() + 1, back.end(), a.begin() + 13));
    return;
  }
  FUZZ_CHECK(Equal(back, a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t options = in.Byte();
  const std::size_t piece = (options & 0x0f) == 0 ? 0 : std::size_t{1} << ((options & 0x0f) - 1);
  const std::string bytes = in.Rest();

  // The splitter on the whole input: the address at its front, or nothing.
  const socks::AddrView split = socks::SplitAddr(Bytes(bytes));
  if (!split.empty()) {
    FUZZ_CHECK(split.data() == Bytes(bytes).data() && split.size() <= socks::MaxAddrLen);
    CheckPrinted(split);
  }
  // Only a whole address prints.
  FUZZ_CHECK(socks::String(Bytes(bytes)).empty() == (split.size() != bytes.size() || split.empty()));

  // The stream reader sees the same bytes; it agrees with the splitter.
  {
    fuzz::SlicedStream stream(bytes, piece);
    const socks::ReadAddrResult r = fuzz::Run(socks::ReadAddr(stream));
    if (!r.ec) {
      FUZZ_CHECK(!split.empty() && Equal(r.addr, split));
      FUZZ_CHECK(stream.Consumed() == split.size());
    } else {
      FUZZ_CHECK(split.empty());
      if (bytes.empty()) FUZZ_CHECK(r.ec == boost::asio::error::eof);
      const std::uint8_t t = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
      if (!bytes.empty() && t != socks::AtypIPv4 && t != socks::AtypIPv6 &&
          t != socks::AtypDomainName) {
        FUZZ_CHECK(r.ec == socks::ErrAddressNotSupported);
      }
    }
  }
  // The reader fed directly, piece by piece: the same address, and not a
  // byte past it.
  {
    socks::AddrReader a;
    std::size_t at = 0;
    boost::system::error_code ec;
    for (;;) {
      const std::span<std::uint8_t> want = a.Want(ec);
      if (ec || want.empty()) break;
      const std::size_t n =
          std::min({want.size(), bytes.size() - at, piece == 0 ? want.size() : piece});
      if (n == 0) {
        ec = a.EndHere();
        break;
      }
      std::memcpy(want.data(), bytes.data() + at, n);
      at += n;
      a.Got(n);
    }
    if (!ec) {
      FUZZ_CHECK(Equal(a.Address(), split) && at == split.size());
    } else {
      FUZZ_CHECK(split.empty());
    }
  }

  // The text parser: what it builds is a whole address that prints and
  // parses back to itself.
  const socks::Addr parsed = socks::ParseAddr(bytes);
  if (!parsed.empty()) {
    FUZZ_CHECK(socks::SplitAddr(parsed).size() == parsed.size());
    const std::string text = socks::String(parsed);
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(socks::ParseAddr(text) == parsed);
  }
  return 0;
}
