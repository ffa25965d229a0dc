// UdpSocket: a PacketSocket over a bound UDP socket's descriptor, waited for
// on its context's reactor.
//
// The descriptor is non-blocking, so WriteTo is one sendto() on it: safe
// from several threads at once (the kernel keeps each datagram whole) and
// never waiting. Receives belong to one coroutine or handler on the socket's
// context. Close must run there while no other call is running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/packet_socket.h"
#include "platform/reactor.h"

namespace platform {

class UdpSocket final : public PacketSocket {
 public:
  // Takes `socket`'s descriptor (an open socket made on any context); its
  // waits run on `ex`'s context.
  UdpSocket(boost::asio::any_io_executor ex, boost::asio::ip::udp::socket socket);
  // The same, its waits on `socket`'s own context.
  explicit UdpSocket(boost::asio::ip::udp::socket socket);

  // Ends with timed_out once the read deadline has passed.
  boost::asio::awaitable<PacketResult> ReadFrom(boost::asio::mutable_buffer buf) override;
  IoResult WriteTo(boost::asio::const_buffer buf,
                   const boost::asio::ip::udp::endpoint& to) override;
  boost::system::error_code Close() override;
  boost::asio::ip::udp::endpoint LocalEndpoint() const override { return local_; }

  // Receives' deadline, as Descriptor::SetReadDeadline.
  void SetReadDeadline(Descriptor::Clock::time_point deadline) { watch_.SetReadDeadline(deadline); }
  const boost::asio::any_io_executor& get_executor() const { return watch_.get_executor(); }

 private:
  // One receive without waiting: would_block when nothing has come.
  PacketResult ReceiveNow(boost::asio::mutable_buffer buf);

  Descriptor watch_;
  int fd_ = -1;
  boost::asio::ip::udp::endpoint local_;
};

}  // namespace platform
