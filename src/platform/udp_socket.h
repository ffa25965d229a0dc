// UdpSocket: a PacketSocket over a bound udp::socket.
//
// The socket is put in non-blocking mode, so WriteTo is one sendto() on the
// descriptor: safe from several threads at once (the kernel keeps each
// datagram whole) and never waiting. ReadFrom belongs to one coroutine.
// Close must run on the socket's executor while no other call is running.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "platform/packet_socket.h"

namespace platform {

class UdpSocket final : public PacketSocket {
 public:
  explicit UdpSocket(boost::asio::ip::udp::socket socket);

  boost::asio::awaitable<PacketResult> ReadFrom(boost::asio::mutable_buffer buf) override;
  IoResult WriteTo(boost::asio::const_buffer buf,
                   const boost::asio::ip::udp::endpoint& to) override;
  boost::system::error_code Close() override;
  boost::asio::ip::udp::endpoint LocalEndpoint() const override { return local_; }

  boost::asio::ip::udp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
};

}  // namespace platform
