// The UDP service's NAT table: one outbound socket per client address, each
// with a coroutine that carries replies back to its client.
//
// Thread safety: the table's lock guards the map only, never held across a
// send, a receive or a close. The receive loop and the reply coroutines of
// one service run on the server record's data-plane context.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/packet_socket.h"

namespace ss2 {

// "host:port" of a UDP address; IPv6 in brackets, IPv4-mapped as IPv4.
std::string UdpAddressText(const boost::asio::ip::udp::endpoint& ep);

class natmap : public std::enable_shared_from_this<natmap> {
 public:
  // An outbound socket and whether it is IPv6 (IPv4 targets then go out
  // as IPv4-mapped addresses); the family is read once, when it opens.
  struct Socket {
    explicit Socket(const boost::asio::any_io_executor& ex) : socket(ex) {}
    boost::asio::ip::udp::socket socket;
    bool v6 = false;
  };

  explicit natmap(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::shared_ptr<Socket> Get(const std::string& key);
  void Set(const std::string& key, std::shared_ptr<Socket> pc);
  std::shared_ptr<Socket> Del(const std::string& key);
  // Stores `src` under the text of `peer` and starts its reply coroutine,
  // which passes every datagram arriving on `src` to `peer` through `dst`
  // until no reply came for the timeout or a send fails; the entry then
  // leaves the table and its socket is closed.
  void Add(const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<platform::PacketSocket> dst,
           std::shared_ptr<Socket> src);
  size_t Size();

 private:
  std::shared_mutex mu_;  // guards m_
  std::map<std::string, std::shared_ptr<Socket>> m_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace ss2
