// Socket helpers of the proxy services: listening on a server's address,
// dialling and resolving targets, and the completion handler of spawned
// coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <exception>
#include <string>

#include "platform/result.h"

namespace ss2 {

// Splits "host:port" ("[v6]:port") into host and port texts.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// Opens, binds and listens. An empty host means every local address, IPv6
// and IPv4 together where the system has IPv6. The address is reusable at
// once after a close, so a restarted server rebinds its port. A TCP
// listener carries the relay's socket options (platform::SetTcpOptions), so
// the connections it accepts have them from the start.
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& addr);
boost::system::error_code ListenUdp(boost::asio::ip::udp::socket& socket, const std::string& addr);
// A UDP socket on every local address at a port the system chooses.
boost::system::error_code OpenUdpAny(boost::asio::ip::udp::socket& socket);

// Connects `socket` to "host:port", resolving a name with the system's
// resolver and trying its addresses in turn; `peer` is the address it
// connected to.
boost::asio::awaitable<boost::system::error_code> Dial(const std::string& target,
                                                       boost::asio::ip::tcp::socket& socket,
                                                       boost::asio::ip::tcp::endpoint& peer);

// Resolves "host:port" to one UDP address: the first IPv4 address, or the
// first of all when there is none.
boost::asio::awaitable<platform::Result<boost::asio::ip::udp::endpoint>> ResolveUdp(
    const std::string& target);

// The completion handler of a spawned service coroutine: a fault inside it
// is logged once and ends only that coroutine.
void LogSpawnFailure(std::exception_ptr e);
inline auto SpawnHandler() {
  return [](std::exception_ptr e) {
    if (e) LogSpawnFailure(e);
  };
}

}  // namespace ss2
