// Target addresses: the stream reader (ReadAddr, readAddr into a caller's
// buffer), the datagram splitter, the text parser and the printer.
//
// Input: one option byte, then the bytes, read both as a wire address and as
// "host:port" text.
//   option bits 0-3: size of the pieces the stream serves (0: all at once)
//   option bits 4-7: readAddr buffer, MaxAddrLen - 1 (too short) upward
#include <boost/asio/error.hpp>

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
  const std::size_t buffer_size = socks::MaxAddrLen - 1 + (options >> 4);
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
  {
    fuzz::SlicedStream stream(bytes, piece);
    std::vector<std::uint8_t> buf(buffer_size);
    const socks::ReadAddrViewResult r = fuzz::Run(socks::readAddr(stream, buf));
    if (buffer_size < socks::MaxAddrLen) {
      FUZZ_CHECK(r.ec == platform::StreamErrc::kShortBuffer && stream.Consumed() == 0);
    } else if (!r.ec) {
      FUZZ_CHECK(r.addr.data() == buf.data() && Equal(r.addr, split));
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
