/*
 * Runs the address functions over tables of wire bytes in hex and of "host:port" text. ReadAddr
 * gets its bytes through a MemoryStream, AddrReader is driven by hand, and the other functions are
 * called directly. A failure shows up as an error code when reading and as an empty result
 * elsewhere, so an empty expected value in the split, parse and print tables means the input must
 * be refused.
 */
#include "ss2/socks/socks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/memory_stream.h"
#include "testing/vectors.h"

namespace socks {
namespace {

using platform::MemoryStream;
using platform::RunSync;
using testing_support::Hex;
using testing_support::Unhex;

// An empty view becomes "", so a failed parse compares equal to an empty expected hex string.
std::string Text(AddrView a) { return std::string(a.begin(), a.end()); }
// The span points into `s`, so the string must outlive it; callers keep theirs in a named local.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both codes are built straight from the enum, which needs the is_error_code_enum specialisation.
// Error{1} has no named constant, so its text must come from the number.
TEST(SocksError, TextAndCategory) {
  boost::system::error_code ec = ErrAddressNotSupported;
  EXPECT_EQ(ec.message(), "SOCKS error: 8");
  EXPECT_EQ(boost::system::error_code(Error{1}).message(), "SOCKS error: 1");
}

struct ReadCase {
  const char* name;
  std::vector<std::string> pieces;  // hex, each served by reads of its own
  std::string want_hex;             // the address, when it reads whole
  boost::system::error_code want_ec;
  // Checked on failures too. "ipv4 in pieces" feeds 9 bytes and must take 7, leaving ffff on the
  // stream.
  std::size_t consumed;
};

TEST(ReadAddr, Cases) {
  // 255 is the most a length byte can hold; the whole address is then 1 + 1 + 255 + 2 = 259 bytes,
  // exactly MaxAddrLen.
  const std::string name255(255, 'a');
  const std::vector<ReadCase> cases = {
      {"ipv4 in pieces", {"01", "7f00", "0001", "1f90", "ffff"}, "017f0000011f90", {}, 7},
      {"ipv6",
       {"04" + std::string(30, '0') + "01" + "0035"},
       "04" + std::string(30, '0') + "010035",
       {},
       19},
      {"empty name", {"03000050ff"}, "03000050", {}, 4},
      {"255-byte name", {"03ff" + Hex(name255) + "01bb"}, "03ff" + Hex(name255) + "01bb", {}, 259},
      {"unknown type consumes one byte", {"05010203"}, "", ErrAddressNotSupported, 1},
      {"nothing at all", {}, "", boost::asio::error::eof, 0},
      {"ends inside ipv4", {"01010203"}, "", platform::StreamErrc::kUnexpectedEof, 4},
      {"ends after the type byte", {"04"}, "", boost::asio::error::eof, 1},
      {"ends before name length", {"03"}, "", boost::asio::error::eof, 1},
      {"ends inside name", {"0305616263"}, "", platform::StreamErrc::kUnexpectedEof, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s;
    for (const auto& p : c.pieces) s.Feed(Unhex(p));
    ReadAddrResult r = RunSync(ReadAddr(s));
    EXPECT_EQ(r.ec, c.want_ec) << r.ec.message();
    if (!c.want_ec) {
      EXPECT_EQ(Hex(Text(r.addr)), c.want_hex);
    }
    EXPECT_EQ(s.Consumed(), c.consumed);
  }
}

// The reader asks for one part at a time, and for nothing past the address.
TEST(AddrReader, WantsEachPartInTurn) {
  const std::string wire = Unhex("03036162630050ff");  // "abc:80", then a payload byte
  AddrReader a;
  std::vector<std::size_t> wants;
  std::size_t at = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::span<std::uint8_t> want = a.Want(ec);
    // Want also returns no room on an error, so this check has to come before the empty test, or a
    // refused type would pass for a finished address.
    ASSERT_FALSE(ec);
    if (want.empty()) break;
    wants.push_back(want.size());
    std::memcpy(want.data(), wire.data() + at, want.size());
    at += want.size();
    a.Got(want.size());
  }
  // Type byte, length byte, then 3 name bytes and 2 port bytes as one part: 7 of the 8 wire bytes,
  // with ff left untouched.
  EXPECT_EQ(wants, (std::vector<std::size_t>{1, 1, 5}));
  EXPECT_EQ(String(a.Address()), "abc:80");
}

TEST(SplitAddr, Cases) {
  const std::string name255 = "03ff" + Hex(std::string(255, 'x')) + "0050";
  // Zero can stand for failure because the shortest valid address, an empty name, is 4 bytes.
  // Bytes past the address are ignored, while IPv6 needs all 19: 36 zero digits make 18 bytes
  // after the type, 34 make only 17.
  const struct {
    std::string in_hex;
    std::size_t want_len;  // 0 = nothing
  } cases[] = {
      {"", 0},
      {"03", 0},
      {"0300", 0},
      {"03000050", 4},
      {"010102030405", 0},
      {"01010203040050", 7},
      {"01010203040050aabb", 7},
      {"04" + std::string(36, '0'), 19},
      {"04" + std::string(34, '0'), 0},
      {name255 + "ee", 259},
      {"0501020304", 0},
      {"00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_hex);
    const std::string in = Unhex(c.in_hex);
    AddrView a = SplitAddr(Bytes(in));
    EXPECT_EQ(a.size(), c.want_len);
    if (c.want_len) {
      EXPECT_EQ(a.data(), Bytes(in).data());  // a view, not a copy
    }
  }
}

TEST(ParseAddr, Cases) {
  const std::string name255(255, 'n');
  const struct {
    std::string in;
    std::string want_hex;  // empty = nothing
  } cases[] = {
      {"1.2.3.4:80", "01010203040050"},
      {"[::ffff:1.2.3.4]:80", "01010203040050"},
      {"[::1]:53", "04" + std::string(30, '0') + "010035"},
      {"example.com:443", "030b" + Hex("example.com") + "01bb"},
      {"Example.COM:443", "030b" + Hex("Example.COM") + "01bb"},
      {":80", "03000050"},
      {"1.2.3.4:0", "01010203040000"},
      {"1.2.3.4:65535", "0101020304ffff"},
      {"1.2.3.4:00080", "01010203040050"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+1", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"::1:53", ""},
      {"[::1]53", ""},
      {"[::1:53", ""},
      {"a]b:53", ""},
      {"a[b:53", ""},
      {"[fe80::1%eth0]:53", "030c" + Hex("fe80::1%eth0") + "0035"},
      {"01.2.3.4:80", "0308" + Hex("01.2.3.4") + "0050"},
      {name255 + ":80", "03ff" + Hex(name255) + "0050"},
      {name255 + "x:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Hex(Text(ParseAddr(c.in))), c.want_hex);
  }
}

TEST(String, Cases) {
  // Of two equally long zero runs the first is shortened, and a single zero group stays "0". Only
  // the ffff prefix makes an address print as IPv4: without it, 01020304 comes out as "::102:304".
  const struct {
    std::string in_hex;
    std::string want;
  } cases[] = {
      {"01010203040050", "1.2.3.4:80"},
      {"03000050", ":80"},
      {"030b" + Hex("example.com") + "01bb", "example.com:443"},
      {"0303" + Hex("a:b") + "0050", "[a:b]:80"},
      {"04" + std::string(30, '0') + "010035", "[::1]:53"},
      {"04" + std::string(20, '0') + "ffff01020304" + "0050", "1.2.3.4:80"},
      {"04" + std::string(32, '0') + "0000", "[::]:0"},
      {"04"
       "20010db8000000000001000000000001"
       "0050",
       "[2001:db8::1:0:0:1]:80"},
      {"04"
       "20010db8000100000000000000000001"
       "0050",
       "[2001:db8:1::1]:80"},
      {"04"
       "20010db8000000010001000100010001"
       "0050",
       "[2001:db8:0:1:1:1:1:1]:80"},
      {"04"
       "000000000000000000000000"
       "01020304"
       "0050",
       "[::102:304]:80"},
      {"04"
       "ABCD0000000000000000000000000000"
       "0050",
       "[abcd::]:80"},
      {"", ""},
      {"0101", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_hex);
    const std::string in = Unhex(c.in_hex);
    EXPECT_EQ(String(Bytes(in)), c.want);
  }
  // Round trip through the text for a 255-byte name.
  const std::string name255(255, 'z');
  // The temporary from ParseAddr lives until the end of the full expression, so the view String
  // takes of it stays valid.
  EXPECT_EQ(String(ParseAddr(name255 + ":1")), name255 + ":1");
}

}  // namespace
}  // namespace socks
