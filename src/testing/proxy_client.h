// Test support: a client of a proxy server on loopback. Header-only; for
// tests and benchmarks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/await.h"
#include "platform/result.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"
#include "testing/memory_stream.h"

namespace testing_support {

// The SOCKS form of the address "host:port", as a client sends it first.
inline std::string AddrBytes(const std::string& hostport) {
  socks::Addr a = socks::ParseAddr(hostport);
  return std::string(a.begin(), a.end());
}

// What a client stream sends for its first write `first` (a fresh salt each
// time), for a client on a plain socket.
inline std::string SealedFirst(const core::Cipher& cipher, std::string_view first) {
  namespace asio = boost::asio;
  return platform::RunSync([&]() -> asio::awaitable<std::string> {
    auto mem = std::make_unique<platform::MemoryStream>();
    platform::MemoryStream* wire = mem.get();
    auto client = cipher.StreamConn(std::move(mem));
    co_await client->Write(asio::buffer(first));
    co_return wire->Written();
  }());
}

// A client stream through the server on 127.0.0.1:`port`, from the loopback
// address `source` (the system's choice when empty), that has sent `first`
// (a target's address, then payload, as AddrBytes(target) + payload); the
// failure's text instead when it can't connect. Its writes go out at once,
// as a client's that waits for answers should (no Nagle delay).
inline boost::asio::awaitable<platform::Result<std::unique_ptr<platform::ByteStream>>>
OpenThroughNode(unsigned short port, const core::Cipher& cipher, std::string_view first,
                const std::string& source = "") {
  namespace asio = boost::asio;
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  if (!source.empty()) {
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address(source), 0});
  }
  auto [cec] =
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, platform::kAwait);
  if (cec) co_return platform::Error("connect: " + cec.message());
  boost::system::error_code ignored;  // a socket the peer has reset shows it in its reads
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto client = cipher.StreamConn(std::make_unique<platform::TcpStream>(std::move(s)));
  // A failed write shows in the reads that follow.
  co_await client->Write(asio::buffer(first));
  co_return std::move(client);
}

// Sends `payload` to `target` through the server on 127.0.0.1:`port`, from
// the loopback address `source`, with the cipher and password given, and
// reads as many bytes back (within 10 s); what came back, or the failure's
// text.
inline std::string ThroughNode(unsigned short port, const std::string& cipher_name,
                               const std::string& password, const std::string& target,
                               const std::string& payload,
                               const std::string& source = "127.0.0.1") {
  namespace asio = boost::asio;
  auto cipher = core::PickCipher(cipher_name, {}, password);
  if (!cipher) return "pick: " + cipher.Err().Text();
  return platform::RunSync([&]() -> asio::awaitable<std::string> {
    auto client = co_await OpenThroughNode(port, **cipher, AddrBytes(target) + payload, source);
    if (!client) co_return client.Err().Text();
    std::string got(payload.size(), '\0');
    auto r = co_await platform::ReadFull(**client, asio::buffer(got));
    got.resize(r.n);
    (*client)->Close();
    co_return got;
  }());
}

// Sends `payload` in a datagram to the UDP `target` through the server on
// 127.0.0.1:`port`, from the loopback address `source`, and waits for one
// reply; its payload (without the sender's address), or the failure's text.
inline std::string UdpThroughNode(unsigned short port, const std::string& cipher_name,
                                  const std::string& password, const std::string& target,
                                  const std::string& payload,
                                  const std::string& source = "127.0.0.1") {
  namespace asio = boost::asio;
  auto cipher = core::PickCipher(cipher_name, {}, password);
  if (!cipher) return "pick: " + cipher.Err().Text();
  try {
    return platform::RunSync([&]() -> asio::awaitable<std::string> {
      auto pc = (*cipher)->PacketConn(std::make_unique<platform::UdpSocket>(asio::ip::udp::socket(
          co_await asio::this_coro::executor, {asio::ip::make_address(source), 0})));
      const std::string d = AddrBytes(target) + payload;
      pc->WriteTo(asio::buffer(d), {asio::ip::make_address("127.0.0.1"), port});
      std::vector<uint8_t> buf(65536);
      auto r = co_await pc->ReadFrom(asio::buffer(buf));
      if (r.ec) co_return "receive: " + r.ec.message();
      std::span<const uint8_t> reply(buf.data(), r.n);
      reply = reply.subspan(socks::SplitAddr(reply).size());
      co_return std::string(reply.begin(), reply.end());
    }());
  } catch (const std::exception& e) {
    return e.what();  // no reply within RunSync's bound
  }
}

}  // namespace testing_support
