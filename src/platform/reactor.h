// The readiness of TCP sockets, on an event loop of their own per context.
//
// Each context that runs TCP sockets of this kind has one Reactor: an epoll
// set in which every socket is registered once, edge-triggered, for every
// event it can have, whose own readiness the context waits for like any
// other descriptor's. Its one wake-up reads every event that has come and
// runs each socket's waiting handler at once, with no operation queued per
// wait and no system call per wait; deadlines of reads share one timer.
//
// Per socket it keeps, for reading and for writing, whether an event has
// come since an attempt last found the socket exhausted: an attempt is worth
// making only then. The socket's owner makes the non-blocking system calls
// itself and tells the socket when one found nothing (FoundExhausted).
//
// Everything here runs on the socket's context, which one thread runs; a
// socket may be made (and its descriptor assigned) elsewhere, but is
// registered at its first wait, on its context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

// How a wait is told its end: `wake(owner, ec)` runs on the socket's
// context, which must still hold the owner then.
using Wake = void (*)(void* owner, boost::system::error_code ec);

struct Watch;

class TcpSocket {
 public:
  using Clock = std::chrono::steady_clock;
  enum Kind { kRead = 0, kWrite = 1 };

  // Not open; its waits run on `ex`'s context.
  explicit TcpSocket(boost::asio::any_io_executor ex);
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  ~TcpSocket();

  // Takes `fd`, a non-blocking stream socket that no other descriptor
  // shares, closing what it held. Every kind of attempt may proceed.
  void Assign(int fd);
  bool is_open() const;
  int native_handle() const;
  const boost::asio::any_io_executor& get_executor() const { return ex_; }

  // Closes the descriptor; waits under way end with operation_aborted.
  boost::system::error_code Close();
  // shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR.
  boost::system::error_code Shutdown(int how);
  // Ends the waits under way with operation_aborted.
  void Cancel();

  // Whether an attempt of `kind` may find something: an event has come
  // since one last found the socket exhausted (true for a socket not open).
  bool MayProceed(Kind kind) const;
  // An attempt of `kind` found the socket exhausted: the next wait waits
  // for an event.
  void FoundExhausted(Kind kind);
  // Whether the socket's events so far carry the peer's end of sending or
  // an error, behind which a receive may still find bytes' end.
  bool EndReported() const;
  // Whether they carry an error or a hang-up.
  bool ErrorReported() const;

  // Reads' deadline: a read wait under way or started later ends with
  // timed_out once it has passed. Clock::time_point::max() for none.
  void SetReadDeadline(Clock::time_point deadline);
  bool DeadlinePassed() const;

  // Wakes once an attempt of `kind` may proceed (posted at once when it
  // may already), with operation_aborted when the socket is closed or its
  // waits cancelled meanwhile, or bad_descriptor when it isn't open; a read
  // wait also ends at the read deadline. One wait of each kind at a time.
  // `drop`, when given, disposes of `owner` in place of the wake-up when
  // the context goes away first.
  void Await(Kind kind, Wake wake, void* owner, void (*drop)(void*) = nullptr);

 private:
  boost::asio::any_io_executor ex_;
  Watch* w_ = nullptr;  // the descriptor and its readiness, while open
};

// TcpSocket::Await for a coroutine or any other completion token:
// completes with the wait's error code. The handler runs on the socket's
// context.
template <typename Token>
auto AsyncWait(TcpSocket& socket, TcpSocket::Kind kind, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, kind](auto handler) {
        using Handler = decltype(handler);
        auto* held = new Handler(std::move(handler));
        socket.Await(
            kind,
            [](void* p, boost::system::error_code ec) {
              std::unique_ptr<Handler> own(static_cast<Handler*>(p));
              Handler h = std::move(*own);
              own.reset();
              std::move(h)(ec);
            },
            held, [](void* p) { delete static_cast<Handler*>(p); });
      },
      token);
}

// Keeps `ctx`'s reactor waiting for events even while no socket is
// registered: for a context that runs until it is stopped, so that a socket
// that comes doesn't pay to start the wait again.
// From any thread.
void KeepReactorWaiting(const boost::asio::any_io_executor& ex);

}  // namespace platform
