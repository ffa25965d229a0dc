// Byte-rate limiting of one relayed connection: a Limiter lets through at
// most `rate` bytes per second on average since it was made, summed over
// everything charged to it (both relay directions share one), and a Writer
// charges each write to a Limiter before passing it to a byte stream.
//
// Thread safety: a Limiter may be charged from any number of threads or
// coroutines at once (the count is one atomic add; nothing is held while
// waiting); its AsyncWaits and Stop belong to one executor, the
// connection's. A Writer is used by one relay direction at a time. No errors
// of their own: a Writer returns its stream's.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/byte_stream.h"
#include "platform/reactor.h"

namespace ratelimit {

// Bytes per second of a server whose speed is 0 (20 MiB/s).
inline constexpr int64_t kDefaultRate = 20'971'520;

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` in bytes per second; 0 or less means no limit. Averaging starts
  // at `start`.
  Limiter(int64_t rate, Clock::time_point start) : rate_(rate), t_(start) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Charges `n` bytes (n >= 0) and returns how long the caller must wait
  // before they are due: zero when the total is within rate × elapsed time.
  // The overload with `now` lets tests supply the clock.
  std::chrono::nanoseconds Wait(int64_t n) { return Wait(n, Clock::now()); }
  std::chrono::nanoseconds Wait(int64_t n, Clock::time_point now);

  // Charges `n` bytes and sleeps on a Sleeper of the current executor until
  // they are due; the thread is never blocked. The Limiter must outlive the
  // wait. A cancelled wait ends early without an error.
  boost::asio::awaitable<void> AsyncWait(int64_t n);

  // Ends the waits under way and lets every later one through at once: for
  // a connection being closed, whose writes are then to fail (and its
  // directions to end and file their counts) now, not when their bytes
  // would have been due.
  void Stop();

  int64_t Rate() const { return rate_; }
  // Bytes charged so far.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }

  // A timer that Stop cancels, for as long as it lives: what a wait on the
  // limiter sleeps on. Made, used and destroyed on the limiter's executor.
  class Sleeper {
   public:
    Sleeper(Limiter& l, const boost::asio::any_io_executor& ex);
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Charges `n` bytes: false when they may go now; else true, with the
    // timer set to when they may.
    bool Charge(int64_t n);
    // Once a Charge has returned true.
    platform::Timer& Timer() { return *timer_; }

   private:
    friend class Limiter;
    Limiter& owner_;
    boost::asio::any_io_executor ex_;
    // Made at the first wait: most connections never wait.
    std::optional<platform::Timer> timer_;
    Sleeper* next_;
  };

 private:
  const int64_t rate_;
  std::atomic<int64_t> count_{0};
  const Clock::time_point t_;
  bool stopped_ = false;
  Sleeper* sleepers_ = nullptr;  // those alive
};

// A Limiter of `rate` bytes per second whose averaging starts now.
Limiter New(int64_t rate);

// The limited writer: each Write first waits on the Limiter for the length
// of the buffer, then writes it to the stream. Both must outlive the Writer.
class Writer {
 public:
  Writer(platform::ByteStream& w, Limiter& l) : w_(w), l_(l) {}

  // The stream's own result: the bytes it took and its error.
  boost::asio::awaitable<platform::IoResult> Write(boost::asio::const_buffer buf);
  // The same for buffers written together: one wait for all of their bytes.
  boost::asio::awaitable<platform::IoResult> WriteV(
      std::span<const boost::asio::const_buffer> bufs);

 private:
  platform::ByteStream& w_;
  Limiter& l_;
};

}  // namespace ratelimit
