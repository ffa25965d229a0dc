#include "platform/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
#include <charconv>
#include <type_traits>
#include <vector>

#include "platform/address.h"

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

// ---- Registration and readiness without asio's extra system calls
//
// asio's event loop keeps, per socket and kind of operation, whether an
// event has come since an operation last found the socket exhausted; a read
// or write tries its system call at once only while that mark is set. Its
// own readiness wait ignores the mark and re-arms the descriptor with an
// epoll_ctl each time, and it registers a socket for reading only, so that
// the first wait for writability (a connect's) costs another epoll_ctl.
//
// Here a connection's socket is registered once for every event it can
// have: readable, writable, and the peer's end of sending. A receive or
// accept of our own clears the mark when it found the socket exhausted, in
// one step with the system call under the socket's lock, as asio's own
// attempts do; and the waits are operations that, like a receive, are only
// queued until the next event. The registration is edge-triggered, so
// whatever happens after that brings a new event, which sets the mark again.
//
// A receive that comes back short took everything, unless the peer's end
// came behind the bytes: the end's event may have been spent already, and
// only the next receive reports it. So a short receive counts as exhausting
// the socket only when the socket's events so far don't include the end.

namespace detail = asio::detail;
using Reactor = detail::epoll_reactor;
static_assert(std::is_same_v<detail::reactor, Reactor>, "readiness below is the epoll reactor's");
using SocketIo =
    detail::io_object_impl<detail::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>;
using State = Reactor::descriptor_state;
using Lock = detail::conditionally_enabled_mutex::scoped_lock;

// Hands out a pointer to a member that asio keeps to itself: an explicit
// instantiation may name any member, and the friend it defines returns it.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};
#define TOLVEK_EXPOSE(Name, Type, Member)       \
  struct Name {                                 \
    using type = Type;                          \
    friend type MemberOf(Name);                 \
  };                                            \
  template struct Expose<Name, Member>
TOLVEK_EXPOSE(SocketIoOf, SocketIo SocketBase::*, &SocketBase::impl_);
TOLVEK_EXPOSE(AcceptorIoOf, SocketIo Acceptor::*, &Acceptor::impl_);
TOLVEK_EXPOSE(EpollFdOf, int Reactor::*, &Reactor::epoll_fd_);
TOLVEK_EXPOSE(AllocateOf, State* (Reactor::*)(), &Reactor::allocate_descriptor_state);
TOLVEK_EXPOSE(LockOf, detail::conditionally_enabled_mutex State::*, &State::mutex_);
TOLVEK_EXPOSE(ReactorOf, Reactor* State::*, &State::reactor_);
TOLVEK_EXPOSE(DescriptorOf, int State::*, &State::descriptor_);
TOLVEK_EXPOSE(RegisteredOf, uint32_t State::*, &State::registered_events_);
TOLVEK_EXPOSE(MarksOf, bool (State::*)[Reactor::max_ops], &State::try_speculative_);
TOLVEK_EXPOSE(ShutdownOf, bool State::*, &State::shutdown_);
TOLVEK_EXPOSE(EventsOf, unsigned int detail::scheduler_operation::*,
              &detail::scheduler_operation::task_result_);
#undef TOLVEK_EXPOSE

SocketIo& IoOf(asio::ip::tcp::socket& socket) { return socket.*MemberOf(SocketIoOf{}); }
SocketIo& IoOf(asio::ip::tcp::acceptor& acceptor) { return acceptor.*MemberOf(AcceptorIoOf{}); }
State* StateOf(SocketIo& io) { return io.get_implementation().reactor_data_; }

// The events most recently reported for the socket (kept in its state's
// base, which asio inherits privately; the cast is the one way to reach it).
unsigned& EventsIn(State* s) { return ((detail::scheduler_operation*)s)->*MemberOf(EventsOf{}); }

// Every event a connection's socket can have.
constexpr uint32_t kConnectionEvents =
    EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;

// Registers `fd` with `reactor` as asio's own registration does, but for
// kConnectionEvents; 0 or the error.
int Register(Reactor& reactor, int fd, State*& state) {
  state = (reactor.*MemberOf(AllocateOf{}))();
  {
    Lock lock(state->*MemberOf(LockOf{}));
    state->*MemberOf(ReactorOf{}) = &reactor;
    state->*MemberOf(DescriptorOf{}) = fd;
    state->*MemberOf(ShutdownOf{}) = false;
    for (bool& mark : state->*MemberOf(MarksOf{})) mark = true;
    state->*MemberOf(RegisteredOf{}) = kConnectionEvents;
    // The state may be a recycled one: no events of an earlier socket.
    EventsIn(state) = 0;
  }
  epoll_event ev{};
  ev.events = kConnectionEvents;
  ev.data.ptr = state;
  if (::epoll_ctl(reactor.*MemberOf(EpollFdOf{}), EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  const int err = errno;
  reactor.deregister_descriptor(fd, state, true);
  reactor.cleanup_descriptor_data(state);
  return err;
}

// Whether an event has come since an operation of `op_type` last found the
// socket exhausted (true for a socket not open).
bool MayProceed(SocketIo& io, int op_type) {
  State* s = StateOf(io);
  if (s == nullptr) return true;
  Lock lock(s->*MemberOf(LockOf{}));
  return (s->*MemberOf(MarksOf{}))[op_type];
}

// Makes `attempt`, a system call on the socket that doesn't wait, under the
// socket's lock, and clears the socket's mark for `op_type` when `attempt`
// answers that it found the socket exhausted. Under the lock, an event that
// another thread of the event loop takes in meanwhile sets the mark after it
// is cleared, never before (with one thread the lock is never contended).
// With `only_if_marked`, nothing is attempted while the mark is clear. False
// when nothing was attempted, or the socket is not open.
template <class Attempt>
bool Exhausting(SocketIo& io, int op_type, bool only_if_marked, Attempt&& attempt) {
  State* s = StateOf(io);
  if (s == nullptr) return false;
  Lock lock(s->*MemberOf(LockOf{}));
  bool& mark = (s->*MemberOf(MarksOf{}))[op_type];
  if (only_if_marked && !mark) return false;
  if (attempt(*s)) mark = false;
  return true;
}

// When nothing can have happened on the socket yet.
void FoundExhausted(SocketIo& io, int op_type) {
  Exhausting(io, op_type, false, [](State&) { return true; });
}

// After a receive that came back short, under the socket's lock: whether it
// took everything. Not when the peer's end (or an error) may be waiting
// behind the bytes; only a socket registered here for the peer's end can
// tell, and once the end has come every later report of events carries it.
bool ShortReceiveExhausts(State& s) {
  if ((s.*MemberOf(RegisteredOf{}) & EPOLLRDHUP) == 0) return false;
  return (EventsIn(&s) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

// Whether the socket's events so far report an error or a hang-up.
bool ReportedError(SocketIo& io) {
  State* s = StateOf(io);
  if (s == nullptr) return true;
  Lock lock(s->*MemberOf(LockOf{}));
  return (EventsIn(s) & (EPOLLHUP | EPOLLERR)) != 0;
}

// Cancels a queued readiness wait, as asio's own per-operation cancellation does.
class WaitCancellation {
 public:
  WaitCancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int fd, int op_type)
      : reactor_(reactor), data_(data), fd_(fd), op_type_(op_type) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, op_type_, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
  int op_type_;
};

// Completes once an operation of `op_type` may proceed: at once when
// MayProceed, else at the socket's next such event, or with
// operation_aborted when it is closed or the wait cancelled (through the
// token's cancellation slot).
template <typename Token>
auto AsyncMayProceed(SocketIo& io, int op_type, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&io, op_type](auto handler) {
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
              reactor, &impl.reactor_data_, impl.socket_, op_type);
        }
        // Started as a receive is: tried at once only while the mark is set,
        // else queued (a write, on a socket registered for writability,
        // without touching the registration).
        reactor->start_op(op_type, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
      },
      token);
}

// Makes `socket` the owner of `fd`, a new TCP socket made non-blocking when
// it was made and not shared with another, registered for every event a
// connection can have. On failure `fd` is closed. Whatever `socket` held
// before is closed.
error_code Adopt(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                 asio::ip::tcp::socket& socket) {
  asio::ip::tcp::socket adopted(ex);
  SocketIo& io = IoOf(adopted);
  auto& impl = io.get_implementation();
  auto& reactor =
      asio::use_service<Reactor>(asio::query(io.get_executor(), asio::execution::context));
  if (const int err = Register(reactor, fd, impl.reactor_data_)) {
    ::close(fd);
    return error_code(err, boost::system::system_category());
  }
  namespace ops = asio::detail::socket_ops;
  impl.socket_ = fd;
  impl.state_ = ops::stream_oriented | ops::internal_non_blocking;
  impl.protocol_ = protocol;
  socket = std::move(adopted);
  return {};
}

}  // namespace

error_code AcceptNow(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& ex,
                     asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint& peer) {
  for (;;) {
    asio::ip::tcp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    int fd = -1;
    const bool tried = Exhausting(IoOf(listener), Reactor::read_op, false, [&](State&) {
      fd = ::accept4(listener.native_handle(), from.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    });
    // A closed listener has no state to attempt under: errno is not ours.
    if (!tried) return asio::error::bad_descriptor;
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

asio::awaitable<error_code> WaitAcceptable(asio::ip::tcp::acceptor& listener) {
  auto [ec] = co_await AsyncMayProceed(IoOf(listener), Reactor::read_op, kAwait);
  co_return ec;
}

error_code StartConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer) {
  const int fd =
      ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  if (error_code ec = Adopt(socket.get_executor(), peer.protocol(), fd, socket)) return ec;
  // Nothing can have come before the connect: the first read waits for an
  // event instead of trying a receive that would fail.
  FoundExhausted(IoOf(socket), Reactor::read_op);
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0) return {};
  // Interrupted, the connect goes on as if it were under way.
  if (errno != EINPROGRESS && errno != EINTR) {
    return error_code(errno, boost::system::system_category());
  }
  // Its end comes as an event: writable, or an error.
  FoundExhausted(IoOf(socket), Reactor::write_op);
  return asio::error::would_block;
}

void AwaitConnect(asio::ip::tcp::socket& socket, Wake wake, void* owner) {
  AsyncMayProceed(IoOf(socket), Reactor::write_op, [&socket, wake, owner](const error_code& ec) {
    // Writable with no error reported: connected. Otherwise the socket's
    // error says why not.
    if (ec || !ReportedError(IoOf(socket))) {
      wake(owner, ec);
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    wake(owner, err != 0 ? error_code(err, boost::system::system_category()) : error_code{});
  });
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string text;
  if (addr.is_v4()) {
    AppendIpv4(text, addr.to_v4().to_bytes().data());
  } else {
    text = '[' + addr.to_string() + ']';
  }
  char port[8];
  text += ':';
  text.append(port, std::to_chars(port, port + sizeof port, endpoint.port()).ptr);
  return text;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), watch_(std::make_shared<Watchdog>(socket_.get_executor())) {
  error_code ec;
  const asio::ip::tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = remote;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : socket_(std::move(socket)),
      watch_(std::make_shared<Watchdog>(socket_.get_executor())),
      remote_(remote) {}

std::string TcpStream::RemoteAddress() const {
  return remote_ ? EndpointText(*remote_) : std::string();
}

TcpStream::~TcpStream() { watch_->timer.cancel(); }

bool TcpStream::DeadlinePassed() const {
  return watch_->deadline != Clock::time_point::max() && Clock::now() >= watch_->deadline;
}

IoResult TcpStream::TryReadSome(asio::mutable_buffer buf) {
  // After a short receive the socket is most likely empty: a receive now
  // would fail, so the caller waits.
  if (drained_ && !ended_ && !DeadlinePassed()) return IoResult{asio::error::would_block, 0};
  return ReceiveNow(buf);
}

IoResult TcpStream::Receive(asio::mutable_buffer buf) {
  if (!socket_.is_open()) return IoResult{ended_ = asio::error::bad_descriptor, 0};
  IoResult r{asio::error::would_block, 0};
  Exhausting(IoOf(socket_), Reactor::read_op, true, [&](State& s) {
    // One non-waiting receive; the socket's own mode is left as it is.
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      r = IoResult{{}, static_cast<std::size_t>(n)};
      return r.n < buf.size() && ShortReceiveExhausts(s);
    }
    if (n == 0) {
      r.ec = buf.size() > 0 ? error_code(asio::error::eof) : error_code();
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR) r.ec = error_code(errno, boost::system::system_category());
    return false;
  });
  drained_ = r.n < buf.size();
  if (r.ec && r.ec != asio::error::would_block) ended_ = r.ec;
  return r;
}

bool TcpStream::BeginRead() {
  if (DeadlinePassed()) return false;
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
  auto [ec] = co_await AsyncMayProceed(
      IoOf(socket_), Reactor::read_op,
      asio::bind_cancellation_slot(watch_->read_cancel.slot(), kAwait));
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  for (;;) {
    if (ended_) co_return IoResult{EndRead(ended_), 0};
    IoResult r = Receive(buf);
    if (r.ec != asio::error::would_block) co_return IoResult{EndRead(r.ec), r.n};
    if (error_code ec = co_await WaitMayRead()) co_return IoResult{EndRead(ec), 0};
  }
}

asio::awaitable<IoResult> TcpStream::WaitReadable(asio::mutable_buffer landing) {
  if (landing.size() > 0) co_return co_await ReadSome(landing);
  if (!BeginRead()) co_return IoResult{asio::error::timed_out, 0};
  if (ended_) co_return IoResult{EndRead(ended_), 0};
  if (MayProceed(IoOf(socket_), Reactor::read_op)) co_return IoResult{EndRead({}), 0};
  co_return IoResult{EndRead(co_await WaitMayRead()), 0};
}

IoResult TcpStream::ReceiveNow(asio::mutable_buffer buf) {
  if (DeadlinePassed()) return IoResult{asio::error::timed_out, 0};
  if (ended_) return IoResult{ended_, 0};
  return Receive(buf);
}

void TcpStream::AwaitReceive(Wake wake, void* owner) {
  if (!BeginRead()) {
    asio::post(socket_.get_executor(),
               [wake, owner] { wake(owner, error_code(asio::error::timed_out)); });
    return;
  }
  if (ended_) {
    // The receive reports the end.
    asio::post(socket_.get_executor(), [this, wake, owner] { wake(owner, EndRead({})); });
    return;
  }
  AsyncMayProceed(IoOf(socket_), Reactor::read_op,
                  asio::bind_cancellation_slot(watch_->read_cancel.slot(),
                                               [this, wake, owner](const error_code& ec) {
                                                 // Readable: the next TryReadSome receives.
                                                 if (!ec) drained_ = false;
                                                 wake(owner, EndRead(ec));
                                               }));
}

IoResult TcpStream::SendSome(std::span<const asio::const_buffer> bufs) {
  std::array<iovec, kMaxSendPieces> iov;
  const std::size_t count = std::min(bufs.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  IoResult r{asio::error::bad_descriptor, 0};
  // A send that finds the socket full clears its mark, so that the next wait
  // for room waits for the event instead of trying a send that would fail.
  Exhausting(IoOf(socket_), Reactor::write_op, false, [&](State&) {
    for (;;) {
      const ssize_t n = count == 1 ? ::send(socket_.native_handle(), iov[0].iov_base,
                                            iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                                   : ::sendmsg(socket_.native_handle(), &msg,
                                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        r = IoResult{{}, static_cast<std::size_t>(n)};
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r = IoResult{asio::error::would_block, 0};
        return true;
      }
      r = IoResult{error_code(errno, boost::system::system_category()), 0};
      return false;
    }
  });
  return r;
}

void TcpStream::AwaitSend(Wake wake, void* owner) {
  AsyncMayProceed(IoOf(socket_), Reactor::write_op,
                  [wake, owner](const error_code& ec) { wake(owner, ec); });
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
}

// A send made at once, in place of asio's: asio would try the same send but
// then resume the writer through its scheduler; most writes of a relay fit
// in the socket's buffer, and the writer goes on without that round trip.
// Only what the socket doesn't take goes through asio's write, which waits.
// After a send that the socket took in part, asio's write tries a send of
// its own first, which fails on the full socket.
asio::awaitable<IoResult> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const asio::const_buffer& b : bufs) total += b.size();
  IoResult now = SendSome(bufs);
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
