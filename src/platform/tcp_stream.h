// TcpStream: a ByteStream over a connected TCP socket, with a read deadline.
//
// Its socket's readiness comes from the context's reactor (reactor.h); the
// context must be run by one thread, and every call, SetReadDeadline
// included, comes from it, as do the coroutines that await its reads and
// writes. The deadline ends a read waiting then, or started later, alone:
// a write in flight at the same time goes on.
//
// Errors: eof on a clean end, boost::asio::error::timed_out when a read hit
// its deadline, otherwise the socket's own error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "platform/byte_stream.h"
#include "platform/reactor.h"

namespace platform {

// Turns on keep-alive with a 15 s idle time and probe interval, and turns
// Nagle's algorithm off, as every relayed connection wants, on the socket
// `fd`. Set on a listening socket, they hold for the connections it accepts.
boost::system::error_code SetTcpOptions(int fd);

// `fd`, made non-blocking.
int MakeNonBlocking(int fd);

// The descriptor of `socket` (a socket or acceptor of the event library),
// which gives it up, made non-blocking; -1 when it holds none.
template <class Socket>
int ReleaseNonBlocking(Socket& socket) {
  if (!socket.is_open()) return -1;
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  return ec ? -1 : MakeNonBlocking(fd);
}

// A context that is never run, for sockets made and set up with
// synchronous calls before a Descriptor or UdpSocket takes their descriptor.
boost::asio::io_context& SetupContext();

// The listening socket of `acceptor`, which gives it up, for AcceptNow, and
// for waits (kRead), on `ex`'s context, until a client may be waiting.
Descriptor TakeListener(boost::asio::ip::tcp::acceptor& acceptor,
                       const boost::asio::any_io_executor& ex);

// Takes the next connection waiting on `listener` without waiting: its
// descriptor, non-blocking and closed on exec, in `fd`, or would_block when
// none is waiting (the listener's next wait waits for a client then). One
// accept4 call. Connections that the peer gave up while they waited are
// passed over. bad_descriptor once `listener` is closed.
boost::system::error_code AcceptNow(Descriptor& listener, int& fd,
                                    boost::asio::ip::tcp::endpoint& peer);

// Opens `socket` anew (closing what it held) and starts connecting it to
// `peer`: a socket made non-blocking as it is created, and one connect call.
// No error when it connected at once; would_block while the connect is under
// way, for AwaitConnect; else why it failed (the socket may stay open then,
// for the caller to close or to connect again).
boost::system::error_code StartConnect(Descriptor& socket,
                                       const boost::asio::ip::tcp::endpoint& peer);
// Wakes once a connect under way has ended; ConnectResult then tells how.
void AwaitConnect(Descriptor& socket, Wake wake, void* owner);
// The result of the connect that AwaitConnect's wake-up, with `ec`, ended:
// the socket's error is read only when its events report one.
boost::system::error_code ConnectResult(Descriptor& socket, boost::system::error_code ec);

// "host:port" with an IPv6 host in brackets; IPv4-mapped IPv6 prints as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(Descriptor socket);
  // With the peer's address already known, from the accept or the connect.
  TcpStream(Descriptor socket, const boost::asio::ip::tcp::endpoint& remote);
  // Takes over the descriptor of a connected socket of asio's.
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  TcpStream(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote);
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<IoResult> WriteV(std::span<const boost::asio::const_buffer> bufs) override;
  // With a `landing`, a read into it; with none, a readiness wait.
  boost::asio::awaitable<IoResult> WaitReadable(boost::asio::mutable_buffer landing) override;
  IoResult TryReadSome(boost::asio::mutable_buffer buf) override;
  void SetReadDeadline(Clock::time_point deadline) override;
  boost::system::error_code Close() override;
  std::string RemoteAddress() const override;

  Descriptor& Socket() { return socket_; }

  // For a connection driven by handlers of its own instead of coroutines:
  // one wait of each kind at a time.
  //
  // One receive that doesn't wait, whether or not the last one came back
  // short (TryReadSome skips it then): would_block when nothing has come;
  // the deadline and a kept end are reported as by ReadSome.
  IoResult ReceiveNow(boost::asio::mutable_buffer buf);
  // Wakes once a receive may not fail for want of data, after which
  // TryReadSome receives: at once when the stream has ended, or with
  // timed_out at the read deadline, which cuts this wait short as it does a
  // read.
  void AwaitReceive(Wake wake, void* owner);
  // Sends what the socket takes now, without waiting: the count, or
  // would_block when it takes nothing, after which AwaitSend waits for room.
  IoResult SendSome(std::span<const boost::asio::const_buffer> bufs);
  // Wakes once the socket may take more, or with operation_aborted when it
  // is closed or its operations cancelled.
  void AwaitSend(Wake wake, void* owner);

 private:
  // One receive that doesn't wait, made only while an event has come since
  // a receive last found the socket exhausted (nothing, or a short receive
  // with no end reported): would_block otherwise, or when nothing has come.
  // An end or error is kept.
  IoResult Receive(boost::asio::mutable_buffer buf);
  // Until the socket may be read or written, or the wait is cut short.
  boost::asio::awaitable<boost::system::error_code> WaitMay(Descriptor::Kind kind);
  // At most this many buffers go to one send.
  static constexpr std::size_t kMaxSendPieces = 64;

  Descriptor socket_;
  // The end of stream or connection error that a read has met: every later
  // read reports it at once; the socket's readiness for it may be spent.
  boost::system::error_code ended_;
  // The last receive came back short, so most likely took everything there
  // was: a non-waiting read leaves the next receive to a read that may wait.
  // Starts true: the first read is one that may wait. A readiness wake
  // (AwaitReceive) clears it.
  bool drained_ = true;
  // The peer's address when known; its text is made only when asked for.
  std::optional<boost::asio::ip::tcp::endpoint> remote_;
};

}  // namespace platform
