#include "platform/udp_socket.h"

#include <boost/asio/use_awaitable.hpp>

#include "platform/await.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  error_code ec;
  socket_.non_blocking(true, ec);
  local_ = socket_.local_endpoint(ec);
}

asio::awaitable<PacketResult> UdpSocket::ReadFrom(asio::mutable_buffer buf) {
  PacketResult r;
  auto [ec, n] = co_await socket_.async_receive_from(buf, r.from, platform::kAwait);
  r.ec = ec;
  r.n = n;
  co_return r;
}

IoResult UdpSocket::WriteTo(asio::const_buffer buf, const asio::ip::udp::endpoint& to) {
  IoResult r;
  r.n = socket_.send_to(asio::buffer(buf), to, 0, r.ec);
  return r;
}

error_code UdpSocket::Close() {
  error_code ec;
  socket_.close(ec);
  return ec;
}

}  // namespace platform
