// A datagram socket as the data plane sees it: a UDP socket, or a protocol
// layer over one.
//
// Thread safety: ReadFrom is called by one receive coroutine at a time;
// WriteTo may be called from any thread at any time, concurrently with
// ReadFrom and with other WriteTo calls. WriteTo never waits: a datagram the
// socket cannot take now is dropped with an error value.
//
// Errors: the socket's own (would_block for a full send buffer), or the
// layer's (see the layer's header).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "platform/byte_stream.h"

namespace platform {

struct PacketResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  boost::asio::ip::udp::endpoint from;
};

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;

  // Receives one datagram into `buf`.
  virtual boost::asio::awaitable<PacketResult> ReadFrom(boost::asio::mutable_buffer buf) = 0;
  // Sends `buf` as one datagram at once, without waiting.
  virtual IoResult WriteTo(boost::asio::const_buffer buf,
                           const boost::asio::ip::udp::endpoint& to) = 0;
  virtual boost::system::error_code Close() = 0;
  virtual boost::asio::ip::udp::endpoint LocalEndpoint() const = 0;
};

}  // namespace platform
