#include "platform/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <type_traits>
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

// ---- Readiness without asio's extra system calls
//
// asio's event loop keeps, per socket, whether a readiness event has come
// since a read last found the socket empty, and a read tries a receive at
// once only while that mark is set. Its own readiness wait ignores the mark
// and re-arms the descriptor with an epoll_ctl each time. The reads and the
// accept loop here clear the mark themselves, right after a receive or
// accept of their own found nothing (no event can be handled in between:
// the socket's executor runs one handler at a time), and wait with an
// operation that, like a receive, is only queued until the next event. The
// descriptor is registered edge-triggered, so whatever arrives after that
// brings a new event, which sets the mark again.
//
// Only a receive that found nothing at all clears it: one that came back
// short may have left the end of the stream behind it, whose event has
// already been spent.

namespace detail = asio::detail;
using Reactor = detail::epoll_reactor;
static_assert(std::is_same_v<detail::reactor, Reactor>, "readiness below is the epoll reactor's");
using SocketIo =
    detail::io_object_impl<detail::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>;

// Hands out a pointer to a member that asio keeps to itself: an explicit
// instantiation may name any member, and the friend it defines returns it.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};
struct SocketIoOf {
  using type = SocketIo asio::basic_socket<asio::ip::tcp, asio::any_io_executor>::*;
  friend type MemberOf(SocketIoOf);
};
struct AcceptorIoOf {
  using type = SocketIo asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>::*;
  friend type MemberOf(AcceptorIoOf);
};
struct MayReadOf {
  using type = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
  friend type MemberOf(MayReadOf);
};
struct LockOf {
  using type = detail::conditionally_enabled_mutex Reactor::descriptor_state::*;
  friend type MemberOf(LockOf);
};
struct ReactorOf {
  using type = Reactor* Reactor::descriptor_state::*;
  friend type MemberOf(ReactorOf);
};
template struct Expose<SocketIoOf, &asio::basic_socket<asio::ip::tcp, asio::any_io_executor>::impl_>;
template struct Expose<AcceptorIoOf,
                       &asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>::impl_>;
template struct Expose<MayReadOf, &Reactor::descriptor_state::try_speculative_>;
template struct Expose<LockOf, &Reactor::descriptor_state::mutex_>;
template struct Expose<ReactorOf, &Reactor::descriptor_state::reactor_>;

SocketIo& IoOf(asio::ip::tcp::socket& socket) { return socket.*MemberOf(SocketIoOf{}); }
SocketIo& IoOf(asio::ip::tcp::acceptor& acceptor) { return acceptor.*MemberOf(AcceptorIoOf{}); }

// Whether an event has come since a read last found the socket empty (true
// for a socket that no read has found empty, and for one not open).
bool MayRead(SocketIo& io) {
  Reactor::descriptor_state* d = io.get_implementation().reactor_data_;
  if (d == nullptr) return true;
  detail::conditionally_enabled_mutex::scoped_lock lock(d->*MemberOf(LockOf{}));
  return (d->*MemberOf(MayReadOf{}))[Reactor::read_op];
}

// Right after a receive or accept that found the socket empty.
void FoundEmpty(SocketIo& io) {
  Reactor::descriptor_state* d = io.get_implementation().reactor_data_;
  if (d == nullptr) return;
  detail::conditionally_enabled_mutex::scoped_lock lock(d->*MemberOf(LockOf{}));
  (d->*MemberOf(MayReadOf{}))[Reactor::read_op] = false;
}

// Cancels a queued readiness wait, as asio's own per-operation cancellation does.
class WaitCancellation {
 public:
  WaitCancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int fd)
      : reactor_(reactor), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
};

// Completes once the socket may be read: at once when MayRead, else at its
// next event, or with operation_aborted when it is closed or the wait
// cancelled (through the token's cancellation slot).
template <typename Token>
auto AsyncMayRead(SocketIo& io, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&io](auto handler) {
        using Handler = decltype(handler);
        using Op = detail::reactive_wait_op<Handler, asio::any_io_executor>;
        auto& impl = io.get_implementation();
        if (impl.reactor_data_ == nullptr) {
          asio::post(io.get_executor(), [h = std::move(handler)]() mutable {
            std::move(h)(error_code(asio::error::bad_descriptor));
          });
          return;
        }
        Reactor* reactor = impl.reactor_data_->*MemberOf(ReactorOf{});
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(error_code(), handler, io.get_executor());
        if (slot.is_connected()) {
          p.p->cancellation_key_ = &slot.template emplace<WaitCancellation>(
              reactor, &impl.reactor_data_, impl.socket_);
        }
        // Started as a receive is: tried at once only while the mark is set,
        // else queued without touching the registration.
        reactor->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
      },
      token);
}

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
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        FoundEmpty(IoOf(listener));
        return asio::error::would_block;
      }
      return error_code(errno, boost::system::system_category());
    }
    if (error_code ec = Adopt(ex, from.protocol(), fd, socket)) return ec;
    from.resize(len);
    peer = from;
    return {};
  }
}

asio::awaitable<error_code> WaitAcceptable(asio::ip::tcp::acceptor& listener) {
  auto [ec] = co_await AsyncMayRead(IoOf(listener), kAwait);
  co_return ec;
}

asio::awaitable<error_code> Connect(asio::ip::tcp::socket& socket,
                                    const asio::ip::tcp::endpoint& peer) {
  const int fd =
      ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return error_code(errno, boost::system::system_category());
  if (error_code ec = Adopt(socket.get_executor(), peer.protocol(), fd, socket)) co_return ec;
  // Nothing can have come before the connect: the first read waits for an
  // event instead of trying a receive that would fail.
  FoundEmpty(IoOf(socket));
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
  // After a short receive the socket is most likely empty, and after one
  // that found nothing it is empty until an event says otherwise: a receive
  // now would fail, so the caller waits.
  if (drained_ || !MayRead(IoOf(socket_))) return IoResult{asio::error::would_block, 0};
  return Receive(buf);
}

IoResult TcpStream::Receive(asio::mutable_buffer buf) {
  // One non-waiting receive; the socket's own mode is left as it is.
  const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0 && errno == EINTR) return IoResult{asio::error::would_block, 0};
  IoResult r;
  if (n > 0) {
    r.n = static_cast<std::size_t>(n);
  } else if (n == 0) {
    if (buf.size() > 0) r.ec = asio::error::eof;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    r.ec = asio::error::would_block;
  } else {
    r.ec = error_code(errno, boost::system::system_category());
  }
  drained_ = r.n < buf.size();
  if (r.ec == asio::error::would_block) {
    FoundEmpty(IoOf(socket_));
  } else if (r.ec) {
    ended_ = r.ec;
  }
  return r;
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

asio::awaitable<error_code> TcpStream::WaitMayRead() {
  auto [ec] = co_await AsyncMayRead(
      IoOf(socket_), asio::bind_cancellation_slot(watch_->read_cancel.slot(), kAwait));
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  for (;;) {
    if (ended_) co_return IoResult{EndRead(ended_), 0};
    if (!socket_.is_open()) co_return IoResult{EndRead(asio::error::bad_descriptor), 0};
    if (MayRead(IoOf(socket_))) {
      IoResult r = Receive(buf);
      if (r.ec != asio::error::would_block) co_return IoResult{EndRead(r.ec), r.n};
    }
    if (error_code ec = co_await WaitMayRead()) co_return IoResult{EndRead(ec), 0};
  }
}

asio::awaitable<IoResult> TcpStream::WaitReadable(asio::mutable_buffer landing) {
  if (landing.size() > 0) co_return co_await ReadSome(landing);
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  if (ended_) co_return IoResult{EndRead(ended_), 0};
  if (MayRead(IoOf(socket_))) co_return IoResult{EndRead({}), 0};
  co_return IoResult{EndRead(co_await WaitMayRead()), 0};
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
