#include "platform/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr int kKeepAliveSeconds = 15;
}  // namespace

error_code SetTcpOptions(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return {};
}

namespace {

// Makes `socket` the owner of `fd`, a new descriptor made non-blocking when
// it was made and not shared with another, and tells asio both facts: it
// keeps them in its socket state, which only a derived class reaches. On
// failure `fd` is closed. Whatever `socket` held before is closed.
error_code Adopt(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                 asio::ip::tcp::socket& socket) {
  class Adopted : public asio::ip::tcp::socket {
   public:
    explicit Adopted(const asio::any_io_executor& ex) : asio::ip::tcp::socket(ex) {}
    void MarkNonBlockingUnshared() {
      namespace ops = asio::detail::socket_ops;
      auto& state = impl_.get_implementation().state_;
      state =
          static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
    }
  };
  Adopted adopted(ex);
  error_code ec;
  adopted.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  adopted.MarkNonBlockingUnshared();
  socket = std::move(adopted);
  return {};
}

}  // namespace

error_code AcceptNow(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& ex,
                     asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint& peer) {
  for (;;) {
    asio::ip::tcp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const int fd =
        ::accept4(listener.native_handle(), from.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      return error_code(errno, boost::system::system_category());
    }
    if (error_code ec = Adopt(ex, from.protocol(), fd, socket)) return ec;
    from.resize(len);
    peer = from;
    return {};
  }
}

asio::awaitable<error_code> Connect(asio::ip::tcp::socket& socket,
                                    const asio::ip::tcp::endpoint& peer) {
  const int fd =
      ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return error_code(errno, boost::system::system_category());
  if (error_code ec = Adopt(socket.get_executor(), peer.protocol(), fd, socket)) co_return ec;
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0) co_return error_code{};
  // Interrupted, the connect goes on as if it were under way.
  if (errno != EINPROGRESS && errno != EINTR) {
    co_return error_code(errno, boost::system::system_category());
  }
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kAwait);
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err != 0 ? error_code(err, boost::system::system_category()) : error_code{};
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string host = addr.to_string();
  const std::string port = std::to_string(endpoint.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), watch_(std::make_shared<Watchdog>(socket_.get_executor())) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : socket_(std::move(socket)),
      watch_(std::make_shared<Watchdog>(socket_.get_executor())),
      remote_(EndpointText(remote)) {}

TcpStream::~TcpStream() { watch_->timer.cancel(); }

IoResult TcpStream::TryReadSome(asio::mutable_buffer buf) {
  if (watch_->deadline != Clock::time_point::max() && Clock::now() >= watch_->deadline) {
    return IoResult{asio::error::timed_out, 0};
  }
  if (ended_) return IoResult{ended_, 0};
  // After a short receive the socket is empty until readiness says
  // otherwise: a receive now would most likely fail, so the caller waits.
  if (drained_) return IoResult{asio::error::would_block, 0};
  // One non-waiting receive; the socket's own mode is left as it is.
  ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  IoResult r;
  if (n > 0) {
    r.n = static_cast<std::size_t>(n);
  } else if (n == 0) {
    if (buf.size() > 0) r.ec = asio::error::eof;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    r.ec = asio::error::would_block;
  } else {
    r.ec = error_code(errno, boost::system::system_category());
  }
  Received(r.n, buf.size(), r.ec);
  return r;
}

void TcpStream::Received(std::size_t n, std::size_t want, const error_code& ec) {
  drained_ = n < want;
  if (ec && ec != asio::error::would_block && ec != asio::error::timed_out &&
      ec != asio::error::operation_aborted) {
    ended_ = ec;
  }
}

bool TcpStream::BeginRead() {
  if (watch_->deadline != Clock::time_point::max() && Clock::now() >= watch_->deadline) {
    return false;
  }
  watch_->read_pending = true;
  watch_->fired = false;
  if (watch_->deadline != Clock::time_point::max()) Arm();
  return true;
}

error_code TcpStream::EndRead(error_code ec) {
  watch_->read_pending = false;
  if (watch_->fired) {
    watch_->fired = false;
    // The watchdog may fire just as the read completes on its own; only a
    // read that was really cut short reports the deadline.
    if (ec == asio::error::operation_aborted) return asio::error::timed_out;
  }
  return ec;
}

void TcpStream::Arm() {
  ++watch_->generation;
  watch_->timer.expires_at(watch_->deadline);
  watch_->timer.async_wait([w = watch_, gen = watch_->generation](const error_code& ec) {
    if (ec || gen != w->generation || !w->read_pending) return;
    if (Clock::now() < w->deadline) return;
    w->fired = true;
    w->read_cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  if (ended_) co_return IoResult{EndRead(ended_), 0};
  auto [ec, n] = co_await socket_.async_read_some(
      buf, asio::bind_cancellation_slot(watch_->read_cancel.slot(), kAwait));
  error_code result = EndRead(ec);
  Received(n, buf.size(), result);
  co_return IoResult{result, n};
}

asio::awaitable<IoResult> TcpStream::WaitReadable(asio::mutable_buffer landing) {
  // A receive into the landing area, not a readiness wait: a readiness wait
  // re-arms the descriptor with a system call each time, where a receive
  // that finds nothing just stays queued for the next readiness.
  if (landing.size() > 0) co_return co_await ReadSome(landing);
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  if (ended_) co_return IoResult{EndRead(ended_), 0};
  auto [ec] =
      co_await socket_.async_wait(asio::socket_base::wait_read,
                                  asio::bind_cancellation_slot(watch_->read_cancel.slot(), kAwait));
  co_return IoResult{EndRead(ec), 0};
}

// Sends what the socket takes now, without waiting: the count, would_block
// when it takes nothing, or the socket's error.
IoResult TcpStream::SendNow(std::span<const asio::const_buffer> bufs) {
  std::array<iovec, kMaxSendPieces> iov;
  const std::size_t count = std::min(bufs.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = count == 1
                          ? ::send(socket_.native_handle(), iov[0].iov_base, iov[0].iov_len,
                                   MSG_NOSIGNAL | MSG_DONTWAIT)
                          : ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{asio::error::would_block, 0};
    return IoResult{error_code(errno, boost::system::system_category()), 0};
  }
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
}

// A send made at once, in place of asio's: asio would try the same send but
// then resume the writer through its scheduler; most writes of a relay fit
// in the socket's buffer, and the writer goes on without that round trip.
// Only what the socket doesn't take goes through asio's write, which waits.
// asio's write then tries a send of its own first, which fails on a full
// socket: one failed send per write that fills it.
asio::awaitable<IoResult> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const asio::const_buffer& b : bufs) total += b.size();
  IoResult now = SendNow(bufs);
  if (now.ec && now.ec != asio::error::would_block) co_return now;
  if (now.n == total) co_return now;
  // What is left: the buffers past the sent bytes, the first one cut.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = now.n;
  for (const asio::const_buffer& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, kAwait);
  co_return IoResult{ec, now.n + n};
}

void TcpStream::SetReadDeadline(Clock::time_point deadline) {
  watch_->deadline = deadline;
  if (deadline == Clock::time_point::max()) {
    ++watch_->generation;  // a queued completion of the old deadline is now stale
    watch_->timer.cancel();
    return;
  }
  if (watch_->read_pending) Arm();
}

error_code TcpStream::Close() {
  watch_->timer.cancel();
  error_code ec;
  socket_.close(ec);
  return ec;
}

}  // namespace platform
