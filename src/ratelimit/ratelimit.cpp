/*
 * Turns a running byte total into the time a write has to be held back. A Writer charges its bytes
 * first, sleeps while the total is ahead of the rate, and then passes the buffer on. Waits link
 * themselves into a list on the Limiter, which Stop walks to cancel their timers; the list and the
 * stop flag are plain fields, so both stay on the limiter's executor.
 */
#include "ratelimit/ratelimit.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "platform/await.h"

namespace ratelimit {

std::chrono::nanoseconds Limiter::Wait(int64_t n, Clock::time_point now) {
  // fetch_add returns the count before this charge, so adding n gives this caller's own total even
  // when charges race. Counting comes before the rate test, so an unlimited connection is counted
  // too.
  const int64_t total = count_.fetch_add(n, std::memory_order_relaxed) + n;
  if (rate_ <= 0) return std::chrono::nanoseconds::zero();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t_).count();
  // total × 10^9 leaves 64 bits once a connection has moved about 9.2 GB.
  const __int128 due = static_cast<__int128>(total) * 1'000'000'000 / rate_;
  if (due <= elapsed) return std::chrono::nanoseconds::zero();
  const __int128 ahead = due - elapsed;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return std::chrono::nanoseconds(ahead > kMax ? kMax : static_cast<int64_t>(ahead));
}

Limiter::Sleeper::Sleeper(Limiter& l, const boost::asio::any_io_executor& ex)
    : owner_(l), ex_(ex), next_(l.sleepers_) {
  owner_.sleepers_ = this;
}

Limiter::Sleeper::~Sleeper() {
  // Walks the links rather than the nodes, so unlinking the head needs no special case; waits may
  // end in any order.
  for (Sleeper** s = &owner_.sleepers_; *s; s = &(*s)->next_) {
    if (*s == this) {
      *s = next_;
      break;
    }
  }
}

bool Limiter::Sleeper::Charge(int64_t n) {
  const auto delay = owner_.Wait(n);
  if (owner_.stopped_ || delay <= std::chrono::nanoseconds::zero()) return false;
  if (!timer_) timer_.emplace(ex_);
  timer_->expires_after(delay);
  return true;
}

boost::asio::awaitable<void> Limiter::AsyncWait(int64_t n) {
  Sleeper me(*this, co_await boost::asio::this_coro::executor);
  if (!me.Charge(n)) co_return;
  // Only a cancellation can end the wait early; the write that follows
  // meets the same cancellation, so the error is not needed here.
  co_await me.Timer().async_wait(platform::kAwait);
}

void Limiter::Stop() {
  stopped_ = true;
  for (Sleeper* s = sleepers_; s; s = s->next_) {
    if (s->timer_) s->timer_->cancel();
  }
}

Limiter New(int64_t rate) { return Limiter(rate, Limiter::Clock::now()); }

boost::asio::awaitable<platform::IoResult> Writer::Write(boost::asio::const_buffer buf) {
  co_await l_.AsyncWait(static_cast<int64_t>(buf.size()));
  co_return co_await w_.Write(buf);
}

boost::asio::awaitable<platform::IoResult> Writer::WriteV(
    std::span<const boost::asio::const_buffer> bufs) {
  co_await l_.AsyncWait(static_cast<int64_t>(boost::asio::buffer_size(bufs)));
  co_return co_await w_.WriteV(bufs);
}

}  // namespace ratelimit
