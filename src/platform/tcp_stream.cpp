/*
 * Carries TCP over non-blocking descriptors: it sets sockets up, accepts and connects, and moves a
 * stream's bytes. System calls are tried first; one that would block marks its direction through
 * FoundExhausted, so that the next wait waits for an event. Callers with a wake function pair
 * TryReadSome with AwaitReceive and SendSome with AwaitSend, while the coroutines loop over the
 * same receive and send code. Reads share two members: drained_ notes that the last receive fell
 * short, and ended_ keeps the error or end of stream that later reads report again.
 */
#include "platform/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/address.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Seconds of silence before the first keep-alive probe, and also the time between probes.
constexpr int kKeepAliveSeconds = 15;
}  // namespace

// Stops at the first option that fails, leaving the earlier ones set. TCP_NODELAY sends small
// writes at once instead of holding them back to be merged.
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

error_code SystemError(int err) { return error_code(err, boost::system::system_category()); }

// Moves the descriptor out of an Asio socket or acceptor. If none could be released, the result
// has no descriptor assigned.
template <class Socket>
Descriptor Adopted(Socket& socket, const asio::any_io_executor& ex) {
  Descriptor s(ex);
  if (const int fd = ReleaseNonBlocking(socket); fd >= 0) s.Assign(fd);
  return s;
}

}  // namespace

// Returns fd itself, so the call can be wrapped around an expression. A negative fd makes fcntl
// fail and comes back unchanged.
int MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

asio::io_context& SetupContext() {
  // Never destroyed, so objects tied to this context may still exist while static objects are torn
  // down at exit.
  static auto* io = new asio::io_context(1);
  return *io;
}

Descriptor TakeListener(asio::ip::tcp::acceptor& acceptor, const asio::any_io_executor& ex) {
  return Adopted(acceptor, ex);
}

// Takes one waiting client without blocking. peer is written only on success, when fd holds the
// new descriptor, already non-blocking and closed on exec. would_block means that nobody is
// waiting.
error_code AcceptNow(Descriptor& listener, int& fd, asio::ip::tcp::endpoint& peer) {
  if (!listener.is_open()) return asio::error::bad_descriptor;
  for (;;) {
    asio::ip::tcp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    fd = ::accept4(listener.native_handle(), from.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that gave up before it was accepted; another may be
      // waiting behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The next wait for a client waits for the event.
        listener.FoundExhausted(Descriptor::kRead);
        return asio::error::would_block;
      }
      return SystemError(errno);
    }
    // accept4 stored the real address length in len, and the endpoint needs it to tell IPv4 from
    // IPv6 sizes.
    from.resize(len);
    peer = from;
    return {};
  }
}

// No error means connected at once. would_block means under way: call AwaitConnect, then pass the
// outcome to ConnectResult. Other errors are final, though the descriptor stays assigned to
// socket.
error_code StartConnect(Descriptor& socket, const asio::ip::tcp::endpoint& peer) {
  const int fd =
      ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SystemError(errno);
  socket.Assign(fd);
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0) return {};
  // Interrupted, the connect goes on as if it were under way.
  if (errno != EINPROGRESS && errno != EINTR) return SystemError(errno);
  return asio::error::would_block;
}

void AwaitConnect(Descriptor& socket, Wake wake, void* owner) {
  // Its end comes as an event: writable, or an error.
  socket.Await(Descriptor::kWrite, wake, owner);
}

error_code ConnectResult(Descriptor& socket, error_code ec) {
  // Writable with no error reported: connected. Otherwise the socket's
  // error says why not.
  if (ec || !socket.ErrorReported()) return ec;
  // Reading SO_ERROR also clears it, so the reason for a failed connect can be fetched this way
  // only once.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err != 0 ? SystemError(err) : error_code{};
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
  // to_chars writes no terminator; its ptr marks the end of the digits, at most five for a port.
  text.append(port, std::to_chars(port, port + sizeof port, endpoint.port()).ptr);
  return text;
}

// Asks the system for the peer. On a socket that is closed or not connected remote_ stays empty,
// and RemoteAddress then returns an empty string.
TcpStream::TcpStream(Descriptor socket) : socket_(std::move(socket)) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (socket_.is_open() &&
      ::getpeername(socket_.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      len <= sizeof addr) {
    asio::ip::tcp::endpoint remote;
    std::memcpy(remote.data(), &addr, len);
    remote.resize(len);
    remote_ = remote;
  }
}

TcpStream::TcpStream(Descriptor socket, const asio::ip::tcp::endpoint& remote)
    : socket_(std::move(socket)), remote_(remote) {}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : TcpStream(Adopted(socket, socket.get_executor())) {}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : TcpStream(Adopted(socket, socket.get_executor()), remote) {}

std::string TcpStream::RemoteAddress() const {
  return remote_ ? EndpointText(*remote_) : std::string();
}

IoResult TcpStream::TryReadSome(asio::mutable_buffer buf) {
  // After a short receive the socket is most likely empty: a receive now
  // would fail, so the caller waits.
  if (drained_ && !ended_ && !socket_.DeadlinePassed()) {
    return IoResult{asio::error::would_block, 0};
  }
  return ReceiveNow(buf);
}

IoResult TcpStream::Receive(asio::mutable_buffer buf) {
  if (!socket_.is_open()) return IoResult{ended_ = asio::error::bad_descriptor, 0};
  IoResult r{asio::error::would_block, 0};
  // While the direction is marked exhausted, no system call is made and would_block stands.
  if (socket_.MayProceed(Descriptor::kRead)) {
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        r = IoResult{{}, static_cast<std::size_t>(n)};
        // A short receive took everything, unless the peer's end came
        // behind the bytes, whose event may be spent already: only the
        // next receive reports that end.
        if (r.n < buf.size() && !socket_.EndReported()) socket_.FoundExhausted(Descriptor::kRead);
      } else if (n == 0) {
        // A receive into an empty buffer also returns 0, which says nothing about the end of the
        // stream.
        r.ec = buf.size() > 0 ? error_code(asio::error::eof) : error_code();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.FoundExhausted(Descriptor::kRead);
      } else if (errno == EINTR) {
        continue;
      } else {
        r.ec = SystemError(errno);
      }
      break;
    }
  }
  // Errors and would_block count as short too, as n is 0. With a buffer of 4096, receiving 100
  // bytes sets this, while a full 4096 doesn't, since more may be waiting.
  drained_ = r.n < buf.size();
  // would_block passes, so it isn't kept; an end of stream or a real error is, and later reads
  // report it without another system call.
  if (r.ec && r.ec != asio::error::would_block) ended_ = r.ec;
  return r;
}

asio::awaitable<error_code> TcpStream::WaitMay(Descriptor::Kind kind) {
  auto [ec] = co_await AsyncWait(socket_, kind, kAwait);
  co_return ec;
}

// Loops because a wake-up doesn't promise bytes: the receive may still find nothing and wait
// again. A passed deadline is reported ahead of a known end.
asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  for (;;) {
    if (socket_.DeadlinePassed()) co_return IoResult{asio::error::timed_out, 0};
    if (ended_) co_return IoResult{ended_, 0};
    IoResult r = Receive(buf);
    if (r.ec != asio::error::would_block) co_return r;
    if (error_code ec = co_await WaitMay(Descriptor::kRead)) co_return IoResult{ec, 0};
  }
}

// With room in landing this waits and reads in one step, and n tells how many bytes arrived. With
// an empty landing nothing is read: success with n of 0 means only that a receive is worth trying.
asio::awaitable<IoResult> TcpStream::WaitReadable(asio::mutable_buffer landing) {
  if (landing.size() > 0) co_return co_await ReadSome(landing);
  if (socket_.DeadlinePassed()) co_return IoResult{asio::error::timed_out, 0};
  if (ended_) co_return IoResult{ended_, 0};
  if (socket_.MayProceed(Descriptor::kRead)) co_return IoResult{};
  co_return IoResult{co_await WaitMay(Descriptor::kRead), 0};
}

// Unlike TryReadSome, this ignores drained_ and goes on to Receive even after a short one.
IoResult TcpStream::ReceiveNow(asio::mutable_buffer buf) {
  if (socket_.DeadlinePassed()) return IoResult{asio::error::timed_out, 0};
  if (ended_) return IoResult{ended_, 0};
  return Receive(buf);
}

void TcpStream::AwaitReceive(Wake wake, void* owner) {
  // Once ended, the receive reports the end at once.
  if (ended_ && !socket_.DeadlinePassed()) {
    // Posted rather than called directly, so that wake doesn't run inside the caller's own call.
    // owner must stay valid until it has run.
    asio::post(socket_.get_executor(), [wake, owner] { wake(owner, {}); });
    return;
  }
  // Readable: the next TryReadSome receives.
  drained_ = false;
  socket_.Await(Descriptor::kRead, wake, owner);
}

// Makes one successful send at most and reports how much was taken, which may be less than
// offered. Pieces past kMaxSendPieces are left out, so the caller has to compare n with its total.
IoResult TcpStream::SendSome(std::span<const asio::const_buffer> bufs) {
  std::array<iovec, kMaxSendPieces> iov;
  const std::size_t count = std::min(bufs.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    // iovec has no const form; sending only reads the bytes.
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  if (!socket_.is_open()) return IoResult{asio::error::bad_descriptor, 0};
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t n = count == 1 ? ::send(socket_.native_handle(), iov[0].iov_base, iov[0].iov_len,
                                          MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::sendmsg(socket_.native_handle(), &msg,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The next wait for room waits for the event.
      socket_.FoundExhausted(Descriptor::kWrite);
      return IoResult{asio::error::would_block, 0};
    }
    return IoResult{SystemError(errno), 0};
  }
}

void TcpStream::AwaitSend(Wake wake, void* owner) { socket_.Await(Descriptor::kWrite, wake, owner); }

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  // The span points at buf in this coroutine's frame, which lives on until WriteV has finished.
  co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
}

// Sends at once what the socket takes, and waits for room only for the rest.
asio::awaitable<IoResult> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  // Owns the pieces that bufs refers to after the first short send, so it has to outlive each pass
  // of the loop.
  std::vector<asio::const_buffer> rest;  // what is left once a send fell short
  std::size_t sent = 0;
  for (;;) {
    const IoResult now = SendSome(bufs);
    // Bytes sent before the failure are still reported, so the caller knows how far the data got.
    if (now.ec && now.ec != asio::error::would_block) co_return IoResult{now.ec, sent};
    sent += now.n;
    // What is left: the buffers past the sent bytes, the first one cut.
    std::vector<asio::const_buffer> left;
    // With buffers of 10 and 20 bytes and 14 sent, the first is dropped, skip falls to 4, and the
    // last 16 bytes of the second remain. Empty buffers are dropped as well, so they can't keep
    // the loop going.
    std::size_t skip = now.n;
    for (const asio::const_buffer& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      left.push_back(b + skip);
      skip = 0;
    }
    if (left.empty()) co_return IoResult{{}, sent};
    // left has to be complete before rest is replaced, because bufs may still refer to rest. bufs
    // is then pointed at the new contents.
    rest = std::move(left);
    bufs = rest;
    // After a partial send the loop tries again at once; it waits only when the socket has
    // refused.
    if (now.ec == asio::error::would_block) {
      if (error_code ec = co_await WaitMay(Descriptor::kWrite)) co_return IoResult{ec, sent};
    }
  }
}

void TcpStream::SetReadDeadline(Clock::time_point deadline) { socket_.SetReadDeadline(deadline); }

error_code TcpStream::Close() { return socket_.Close(); }

}  // namespace platform
