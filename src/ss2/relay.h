// The two-way relay of a connection whose target is connected: client to
// target, the client's chunks opened; target to client, what the target
// sends sealed (through a plain client, as it comes).
//
// Each direction is a small state machine run by the connection's own
// handlers (a readiness wait, a wait for room, a limiter's timer), not a
// coroutine: a connection that waits holds no frames and no payload
// buffer, and a byte that arrives costs one handler, not a chain of
// resumed frames.
//
// Thread safety: on the connection's executor, like its streams.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <span>

#include "platform/tcp_stream.h"
#include "ratelimit/ratelimit.h"
#include "ss2/internal/buffer_pool.h"

namespace prometheus {
class Counter;
}
namespace shadowaead {
class streamConn;
}

namespace ss2 {

class Flag;
class BusyConnection;
class Conn;
class Relay;

namespace test_hooks {
// When set (by a test, to make one throw), run at the start of every step
// of a connection's handlers, the relay's directions' included.
inline void (*on_step)() = nullptr;
}  // namespace test_hooks

namespace relay_detail {

// Opened chunks of one receive that go out in one send; past this many
// (tiny chunks) the rest waits for the next send.
inline constexpr std::size_t kMaxPieces = 16;

// One direction: takes a read's worth of plaintext from `src` (opening the
// client's chunks with `opener`), charges it to the limiter, and sends it to
// `dst` (sealed by `sealer`), until the source ends or something fails.
// At most one wait of its own is under way at a time.
class Direction {
 public:
  Direction(Relay& relay, platform::TcpStream& src, platform::TcpStream& dst,
            shadowaead::streamConn* opener, shadowaead::streamConn* sealer,
            ratelimit::Limiter& limiter, prometheus::Counter* meter);
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  void Start();
  const boost::system::error_code& Result() const { return result_; }

 private:
  // Runs `step` from a handler: a throw ends the direction, and the
  // connection is closed so that the other one ends too.
  template <typename Step>
  void Contain(Step step);
  void Run();
  bool Take();
  bool Wait();
  bool Flush();
  void Advance(std::size_t n);
  bool Failed(const boost::system::error_code& ec);
  bool End(const boost::system::error_code& ec);
  static void Readable(void* self, boost::system::error_code ec);
  static void Room(void* self, boost::system::error_code ec);

  Relay& relay_;
  platform::TcpStream& src_;
  platform::TcpStream& dst_;
  shadowaead::streamConn* const opener_;
  shadowaead::streamConn* const sealer_;
  ratelimit::Limiter::Sleeper sleeper_;
  prometheus::Counter* const meter_;

  internal::BufferPool::Buffer in_;                        // a plain source's bytes
  internal::BufferPool::Buffer sealed_;                    // the sealer's batch
  std::array<boost::asio::const_buffer, kMaxPieces> out_;  // to send: [out_first_, out_n_)
  std::size_t out_first_ = 0, out_n_ = 0;
  std::span<const std::uint8_t> plain_;  // still to seal
  std::size_t charge_ = 0;               // the plaintext of the last Take
  std::size_t batch_sent_ = 0;           // of the sealed batch in out_, bytes sent
  boost::system::error_code after_;      // the opener's failure behind the pieces
  std::size_t count_ = 0;
  bool ended_ = false;
  boost::system::error_code result_;
};

}  // namespace relay_detail

// The relay of one connection, until both directions have ended. A
// direction ends at its source's end or on an error; it then files its
// count (the plaintext that its destination took) with `f`, stops counting
// the connection as busy, and gives the other direction's source the
// hand-over to end in. A direction whose step throws closes `conn`, which
// ends the other one at once. `codec` is the client's protocol layer over
// `client` (null for a plain client), its reading half set up. Every byte
// written waits on `limiter` first.
class Relay {
 public:
  // Run by the handler in which the second direction ends, as the last
  // thing it does: it may destroy the relay.
  using Done = void (*)(void* owner);

  Relay(Flag& f, Conn& conn, platform::TcpStream& client, shadowaead::streamConn* codec,
        platform::TcpStream& target, ratelimit::Limiter& limiter, BusyConnection& busy, Done done,
        void* owner);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts both directions; `done` may run before this returns.
  void Start();
  // The client-to-target direction's error, once done: none for a clean
  // end or the hand-over's deadline.
  boost::system::error_code Result() const;

 private:
  friend class relay_detail::Direction;
  // A direction has ended.
  void Ended() { --running_; }
  // Tells the owner once both have, at the end of a handler.
  void Settle();

  Flag& flag_;
  Conn& conn_;
  BusyConnection& busy_;
  const Done done_;
  void* const owner_;
  int running_ = 2;
  relay_detail::Direction up_, down_;
};

}  // namespace ss2
