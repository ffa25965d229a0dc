// Test support: a client of a proxy server on loopback. Header-only; for
// tests only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"

namespace testing_support {

// Sends `payload` to `target` through the server on 127.0.0.1:`port`, with
// the cipher and password given, and reads as many bytes back (within
// 10 s); what came back, or the failure's text.
inline std::string ThroughNode(unsigned short port, const std::string& cipher_name,
                               const std::string& password, const std::string& target,
                               const std::string& payload) {
  namespace asio = boost::asio;
  auto cipher = core::PickCipher(cipher_name, {}, password);
  if (!cipher) return "pick: " + cipher.Err().Text();
  return platform::RunSync([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return "connect: " + cec.message();
    auto client = (*cipher)->StreamConn(std::make_unique<platform::TcpStream>(std::move(s)));
    socks::Addr addr = socks::ParseAddr(target);
    std::string first(addr.begin(), addr.end());
    first += payload;
    co_await client->Write(asio::buffer(first));
    std::string got(payload.size(), '\0');
    auto r = co_await platform::ReadFull(*client, asio::buffer(got));
    got.resize(r.n);
    client->Close();
    co_return got;
  }());
}

}  // namespace testing_support
