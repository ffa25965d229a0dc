/*
 * Receives and sends datagrams with direct system calls on a descriptor taken out of an asio
 * socket. ReadFrom tries ReceiveNow first, waits on watch_ only after would_block and then tries
 * again, so a wake-up without a datagram just leads to another wait. WriteTo uses fd_ alone and
 * hands a full send buffer back to the caller as an error.
 */
#include "platform/udp_socket.h"

#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/await.h"
#include "platform/tcp_stream.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

UdpSocket::UdpSocket(asio::any_io_executor ex, asio::ip::udp::socket socket)
    : watch_(std::move(ex)) {
  error_code ec;
  // Asked before the release below takes the descriptor out of `socket`; on failure local_ is an
  // empty endpoint and construction goes on.
  local_ = socket.local_endpoint(ec);
  fd_ = ReleaseNonBlocking(socket);
  if (fd_ >= 0) watch_.Assign(fd_);
}

// Either argument may be evaluated first, which doesn't matter: a moved-from asio socket keeps its
// executor.
UdpSocket::UdpSocket(asio::ip::udp::socket socket) : UdpSocket(socket.get_executor(), std::move(socket)) {}

PacketResult UdpSocket::ReceiveNow(asio::mutable_buffer buf) {
  PacketResult r;
  if (!watch_.is_open()) {
    r.ec = asio::error::bad_descriptor;
    return r;
  }
  if (!watch_.MayProceed(Descriptor::kRead)) {
    r.ec = asio::error::would_block;
    return r;
  }
  for (;;) {
    // Set anew for each attempt, as recvfrom reads the room for the address from `len` and writes
    // the address's size back.
    socklen_t len = static_cast<socklen_t>(r.from.capacity());
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, r.from.data(), &len);
    // Zero is a datagram without payload, not an end of stream, so it counts as success.
    if (n >= 0) {
      r.from.resize(len);
      r.n = static_cast<std::size_t>(n);
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      watch_.FoundExhausted(Descriptor::kRead);
      r.ec = asio::error::would_block;
    } else {
      r.ec = error_code(errno, boost::system::system_category());
    }
    return r;
  }
}

asio::awaitable<PacketResult> UdpSocket::ReadFrom(asio::mutable_buffer buf) {
  for (;;) {
    PacketResult r = ReceiveNow(buf);
    if (r.ec != asio::error::would_block) co_return r;
    auto [ec] = co_await AsyncWait(watch_, Descriptor::kRead, kAwait);
    if (ec) {
      r.ec = ec;
      co_return r;
    }
  }
}

IoResult UdpSocket::WriteTo(asio::const_buffer buf, const asio::ip::udp::endpoint& to) {
  IoResult r;
  for (;;) {
    const ssize_t n = ::sendto(fd_, buf.data(), buf.size(), MSG_NOSIGNAL, to.data(), to.size());
    if (n >= 0) {
      r.n = static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else {
      r.ec = errno == EWOULDBLOCK ? error_code(asio::error::would_block)
                                  : error_code(errno, boost::system::system_category());
    }
    return r;
  }
}

error_code UdpSocket::Close() {
  // Cleared so that a later WriteTo fails with a bad descriptor instead of sending on a reused
  // number.
  fd_ = -1;
  return watch_.Close();
}

}  // namespace platform
