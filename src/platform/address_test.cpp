#include "platform/address.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace platform {
namespace {

namespace asio = boost::asio;

// One rule for every host-and-port text: listen addresses (":8388", "[::]:8388") and targets
// ("example.com:443", "[2001:db8::1]:53") alike.
TEST(AddressTest, SplitHostPort) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {":8388", true, "", "8388"},
      {"0.0.0.0:8388", true, "0.0.0.0", "8388"},
      {"[::]:8388", true, "::", "8388"},
      {"127.0.0.1:9464", true, "127.0.0.1", "9464"},
      {"example.com:443", true, "example.com", "443"},
      {"[2001:db8::1]:53", true, "2001:db8::1", "53"},
      {"[fe80::1%eth0]:53", true, "fe80::1%eth0", "53"},
      {"[a:b]:80", true, "a:b", "80"},  // a name with a colon, as a target prints it
      {"host:", true, "host", ""},
      {":", true, "", ""},
      {"host:http", true, "host", "http"},
      {"[]:80", true, "", "80"},
      {"host", false, "", ""},
      {"", false, "", ""},
      {"::1:53", false, "", ""},  // an IPv6 host needs its brackets
      {"[::1]", false, "", ""},
      {"[::1]53", false, "", ""},
      {"[::1:53", false, "", ""},
      {"::1]:53", false, "", ""},
      {"a[b:80", false, "", ""},
      {"a]b:80", false, "", ""},
      {"[a]b]:80", false, "", ""},
      {"[a[b]:80", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view host = "unset", port = "unset";
    ASSERT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(AddressTest, BindEveryAddressTakesIpv4AndIpv6AndRebindsAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  ASSERT_FALSE(BindEveryAddress(acceptor, 0));
  acceptor.listen();
  const unsigned short port = acceptor.local_endpoint().port();
  ASSERT_NE(port, 0);

  boost::system::error_code ec;
  asio::ip::tcp::socket v4(io);
  v4.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (acceptor.local_endpoint().address().is_v6()) {
    asio::ip::tcp::socket v6(io);
    v6.connect({asio::ip::make_address("::1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // The port is taken while the listener holds it; the step that failed is named.
  asio::ip::tcp::acceptor second(io);
  std::string_view step;
  EXPECT_EQ(BindEveryAddress(second, port, &step), asio::error::address_in_use);
  EXPECT_EQ(step, "bind");
  EXPECT_FALSE(second.is_open());

  // Closed, with a connection it accepted still open, the port binds again.
  asio::ip::tcp::socket accepted = acceptor.accept();
  acceptor.close();
  asio::ip::tcp::acceptor again(io);
  EXPECT_FALSE(BindEveryAddress(again, port));

  asio::ip::udp::socket udp(io);
  ASSERT_FALSE(BindEveryAddress(udp, 0));
  EXPECT_NE(udp.local_endpoint().port(), 0);
}

}  // namespace
}  // namespace platform
