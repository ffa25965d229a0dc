// The readiness of sockets and the node's timers, on an event loop of their
// own per context.
//
// Each context that runs sockets of this kind has one Reactor: an epoll set
// in which every socket is registered once, edge-triggered, for every event
// it can have, and one ordered set of deadlines (read deadlines and timers).
// A context that its own Loop runs waits for them directly, in one
// epoll_wait; any other context waits for the epoll set like any other
// descriptor, and for the first deadline with one timer. Its one wake-up
// reads every event that has come and runs each socket's waiting handler at
// once, with no operation queued per wait and no system call per wait.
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

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform {

// How a wait is told its end: `wake(owner, ec)` runs on the socket's
// context, which must still hold the owner then.
using Wake = void (*)(void* owner, boost::system::error_code ec);

struct Watch;
struct TimerState;
class Reactor;

// A non-blocking descriptor watched for readiness: a TCP socket or
// listener, a UDP socket, a resolver's socket.
class Descriptor {
 public:
  using Clock = std::chrono::steady_clock;
  enum Kind { kRead = 0, kWrite = 1 };

  // Not open; its waits run on `ex`'s context.
  explicit Descriptor(boost::asio::any_io_executor ex);
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();

  // Takes `fd`, a non-blocking stream socket that no other descriptor
  // shares, closing what it held. Every kind of attempt may proceed.
  void Assign(int fd);
  bool is_open() const;
  int native_handle() const;
  const boost::asio::any_io_executor& get_executor() const { return ex_; }

  // Closes the descriptor; waits under way end with operation_aborted.
  boost::system::error_code Close();
  // Gives the descriptor up without closing it (-1 when not open); waits
  // under way end with operation_aborted.
  int Release();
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

namespace detail {

// Calls `wake(owner, ec)` by running the completion handler `Handler` that
// `owner` holds: the glue of the waits to completion tokens.
template <typename Handler>
void WakeHandler(void* p, boost::system::error_code ec) {
  std::unique_ptr<Handler> own(static_cast<Handler*>(p));
  Handler h = std::move(*own);
  own.reset();
  std::move(h)(ec);
}

template <typename Handler>
void DropHandler(void* p) {
  delete static_cast<Handler*>(p);
}

}  // namespace detail

// Descriptor::Await for a coroutine or any other completion token:
// completes with the wait's error code. The handler runs on the socket's
// context.
template <typename Token>
auto AsyncWait(Descriptor& socket, Descriptor::Kind kind, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, kind](auto handler) {
        using Handler = decltype(handler);
        socket.Await(kind, &detail::WakeHandler<Handler>, new Handler(std::move(handler)),
                     &detail::DropHandler<Handler>);
      },
      token);
}

// A timer on its context's reactor, with the part of a steady timer's
// interface that the node uses: one wait at a time, which a new expiry or
// cancel() ends with operation_aborted, as does the timer's end.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(boost::asio::any_io_executor ex);
  Timer(boost::asio::any_io_executor ex, Clock::duration after);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  const boost::asio::any_io_executor& get_executor() const { return ex_; }
  Clock::time_point expiry() const;
  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
  void cancel();

  // Wakes at the expiry (posted at once when it has passed), or with
  // operation_aborted. `drop` as for Descriptor::Await.
  void Await(Wake wake, void* owner, void (*drop)(void*) = nullptr);

  template <typename Token>
  auto async_wait(Token&& token);

 private:
  boost::asio::any_io_executor ex_;
  std::unique_ptr<TimerState> s_;
};

template <typename Token>
auto Timer::async_wait(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [this](auto handler) {
        using Handler = decltype(handler);
        Await(&detail::WakeHandler<Handler>, new Handler(std::move(handler)),
              &detail::DropHandler<Handler>);
      },
      token);
}

// What a handler posted from another thread does to wake a Loop that waits.
class LoopWake {
 public:
  // After a handler was queued on the loop's context.
  void Queued() const;

 private:
  friend class Loop;
  void Signal() const;
  mutable std::atomic<bool> queued_{false};  // handlers to run
  mutable std::atomic<bool> sleeping_{false};
  int fd_ = -1;  // an eventfd in the loop's epoll set
};

// An executor of a context that a Loop runs: what it is given to run is
// queued on the context as by its own executor, and wakes the loop.
template <typename Inner>
class LoopExecutor {
 public:
  LoopExecutor(Inner inner, const LoopWake* wake) : inner_(std::move(inner)), wake_(wake) {}

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
    wake_->Queued();
  }

  template <typename P>
    requires boost::asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <typename P>
    requires boost::asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    return LoopExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(
        boost::asio::require(inner_, p), wake_);
  }
  template <typename P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    return LoopExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(
        boost::asio::prefer(inner_, p), wake_);
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.wake_ == b.wake_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  const LoopWake* wake_;
};

// The event loop of a data-plane thread: runs `io`'s handlers and blocks in
// its reactor's epoll set, so that a socket's event costs one epoll_wait.
// Whatever runs on `io` must be given executor(): a handler queued from
// another thread through `io`'s own executor would wait until something
// else wakes the loop. The event library's own sockets and timers have no
// place on `io`.
class Loop {
 public:
  // Throws system_error when the system refuses a descriptor.
  explicit Loop(boost::asio::io_context& io);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::any_io_executor executor() const;
  // Runs until Stop(), on the one thread that runs `io`.
  void Run();
  // From any thread.
  void Stop();

 private:
  boost::asio::io_context& io_;
  // Keeps `io` from running out of work between turns.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Reactor& reactor_;
  LoopWake wake_;
  std::atomic<bool> stop_{false};
};

}  // namespace platform
