// TcpStream: a ByteStream over a connected TCP socket, with a read deadline.
//
// Construct it from a socket whose executor runs one handler at a time (a
// context run by one thread, or a strand); every call, SetReadDeadline
// included, must come from that executor. The deadline is a time point plus
// a watchdog timer on the same executor: when the timer fires it
// cancels the pending read (or readiness wait) alone, through a cancellation
// signal bound to that one operation, so a write in flight at the same time
// goes on. A read started once the deadline has passed fails at once.
//
// Errors: eof on a clean end, boost::asio::error::timed_out when a read hit
// its deadline, otherwise the socket's own error.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/byte_stream.h"

namespace platform {

// Turns on keep-alive with a 15 s idle time and probe interval, and turns
// Nagle's algorithm off, as every relayed connection wants, on the socket
// `fd`. Set on a listening socket, they hold for the connections it accepts.
boost::system::error_code SetTcpOptions(int fd);

// Takes the next connection waiting on `listener` (which must be in
// non-blocking mode) without waiting, as a non-blocking socket on `ex`:
// would_block when none is waiting. One accept4 call, where asio's own
// accept also pays an ioctl to set the mode on the new socket and, since it
// adopts the descriptor as one that may be shared, an epoll_ctl to remove
// it from the event loop at close. Connections that the peer gave up while
// they waited are passed over. bad_descriptor once `listener` is closed.
boost::system::error_code AcceptNow(boost::asio::ip::tcp::acceptor& listener,
                                    const boost::asio::any_io_executor& ex,
                                    boost::asio::ip::tcp::socket& socket,
                                    boost::asio::ip::tcp::endpoint& peer);

// Waits until `listener` may have a connection waiting, after AcceptNow
// found none: at its next event, without the system call that asio's own
// wait makes each time to re-arm the descriptor. operation_aborted when the
// listener is closed.
boost::asio::awaitable<boost::system::error_code> WaitAcceptable(
    boost::asio::ip::tcp::acceptor& listener);

// How a connection driven by handlers of its own, not coroutines, is woken:
// `wake(owner, ec)` runs on the socket's executor, which must still hold
// the owner then.
using Wake = void (*)(void* owner, boost::system::error_code ec);

// Opens `socket` anew (closing what it held) and starts connecting it to
// `peer`: a socket made non-blocking as it is created and registered with
// the event loop for every event at once, and one connect call. No error
// when it connected at once; would_block while the connect is under way,
// for AwaitConnect; else why it failed. asio's own connect also pays an
// ioctl to set the mode, an epoll_ctl to add writability to the
// registration, a poll, and the read of the error. On failure the socket
// may stay open, for the caller to close or to connect again.
boost::system::error_code StartConnect(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& peer);
// Wakes once a connect under way has ended, with its result: the socket's
// error is read only when its event reports one. operation_aborted when the
// socket is closed meanwhile.
void AwaitConnect(boost::asio::ip::tcp::socket& socket, Wake wake, void* owner);

// "host:port" with an IPv6 host in brackets; IPv4-mapped IPv6 prints as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  // With the peer's address already known, from the accept or the connect.
  TcpStream(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote);
  ~TcpStream() override;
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

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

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
  // What the watchdog's completion handler touches; shared with it so that a
  // handler still queued when the stream goes away finds it alive.
  struct Watchdog {
    explicit Watchdog(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal read_cancel;  // bound to the pending read only
    Clock::time_point deadline = Clock::time_point::max();
    bool read_pending = false;
    bool fired = false;       // the watchdog cancelled the pending read
    unsigned generation = 0;  // tells a stale timer completion from the live one
  };

  bool DeadlinePassed() const;
  // Runs before each read: false when the deadline has already passed.
  bool BeginRead();
  // After each read: turns the watchdog's cancellation into timed_out, and
  // remembers an end.
  boost::system::error_code EndRead(boost::system::error_code ec);
  // One receive that doesn't wait, made only while an event has come since
  // a receive last found the socket exhausted (nothing, or a short receive
  // with no end reported): would_block otherwise, or when nothing has come.
  // An end or error is kept.
  IoResult Receive(boost::asio::mutable_buffer buf);
  // Until the socket may be read, or the pending read is cut short.
  boost::asio::awaitable<boost::system::error_code> WaitMayRead();
  void Arm();
  // At most this many buffers go to one send.
  static constexpr std::size_t kMaxSendPieces = 64;

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Watchdog> watch_;
  // The end of stream or connection error that a read has met: every later
  // read reports it at once. Asked again, asio would wait for a readiness
  // that has already been spent.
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
