/*
 * Checks the limiter's arithmetic on a supplied clock, then its waits and the Writer on the real
 * one. The arithmetic tests call Wait with fixed times and compare exact nanoseconds. The
 * coroutine tests run on a single-threaded io_context, where the order of spawning and posting
 * decides who is asleep when the other coroutine runs.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/memory_stream.h"

namespace {

using namespace std::chrono_literals;
using ratelimit::kDefaultRate;
using ratelimit::Limiter;
using std::chrono::nanoseconds;

// The clock's epoch serves as the start. Wait uses just the difference from it, so the expected
// values are exact.
const Limiter::Clock::time_point t0{};

TEST(Limiter, WaitIsTheTimeUntilTheTotalIsDue) {
  struct Step {
    int64_t n;
    std::chrono::nanoseconds at;  // since the limiter was made
    nanoseconds want;
  };
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
  constexpr int64_t kGB = 1'000'000'000;
  // Steps of a case share one Limiter, so their bytes add up. In the 10 GB case the first total is
  // due at 476,837,158,203 ns; the second step is charged at that moment, and one more second's
  // worth of bytes therefore waits 1 s.
  const Case cases[] = {
      {"one second's worth up front", kDefaultRate, {{kDefaultRate, 0s, 1s}}},
      {"within the rate", kDefaultRate, {{kDefaultRate / 2, 1s, 0ns}}},
      {"idle 10 s, then 10 s worth at once",
       kDefaultRate,
       {{10 * kDefaultRate, 10s, 0ns}, {1, 10s, 47ns}}},  // 10^9 / rate = 47.68
      // Upload and download of 10 MiB each draw on one budget.
      {"both directions", kDefaultRate, {{10 << 20, 0s, 500ms}, {10 << 20, 0s, 1s}}},
      // total × 10^9 needs more than 64 bits past 9,223,372,036 bytes.
      {"just past the 64-bit product", kDefaultRate, {{9'223'372'037, 0s, 439'804'651'117ns}}},
      {"10 GB moved, still held to the rate",
       kDefaultRate,
       {{10 * kGB, 400s, 476'837'158'203ns - 400s}, {kDefaultRate, 476'837'158'203ns, 1s}}},
      {"no limit below 1", 0, {{10 * kGB, 0s, 0ns}}},
      {"negative rate", -5, {{1, 0s, 0ns}}},
  };
  for (const auto& c : cases) {
    Limiter l(c.rate, t0);
    int64_t total = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(l.Wait(s.n, t0 + s.at), s.want) << c.name << " at " << s.at.count();
      total += s.n;
    }
    EXPECT_EQ(l.Count(), total) << c.name;
  }
}

TEST(Limiter, ConcurrentChargesAllCount) {
  Limiter l(kDefaultRate, t0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) l.Wait(3, t0);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 10,000 charges × 3 bytes = 120,000; a lost update would leave the count lower.
  EXPECT_EQ(l.Count(), 4 * 10000 * 3);
}

// A wait sleeps on a timer: another coroutine on the same single thread
// runs to its end meanwhile.
TEST(Limiter, AsyncWaitLeavesTheThreadFree) {
  boost::asio::io_context ctx;
  Limiter l = ratelimit::New(1000);  // 50 bytes take 50 ms
  std::vector<std::string> order;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        co_await l.AsyncWait(50);
        order.push_back("limited");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        co_await boost::asio::post(ctx, boost::asio::use_awaitable);
        order.push_back("other");
      },
      boost::asio::detached);
  // Returns as soon as no work is left, after about 50 ms; the 10 s are just an upper bound.
  ctx.run_for(10s);
  EXPECT_EQ(order, (std::vector<std::string>{"other", "limited"}));
  EXPECT_EQ(l.Count(), 50);
}

// Stop ends both directions' waits at once, and later waits don't sleep.
TEST(Limiter, StopEndsEveryWaitNowAndLater) {
  boost::asio::io_context ctx;
  Limiter l = ratelimit::New(1000);  // 1,000,000 bytes take about 1,000 s
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          co_await l.AsyncWait(500'000);
          ++ended;
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        // Spawned after the two waits and posted once more, so both are asleep on their timers
        // when Stop runs.
        co_await boost::asio::post(ctx, boost::asio::use_awaitable);
        l.Stop();
        // Takes the stopped branch of Charge: the bytes are counted, but no timer is set.
        co_await l.AsyncWait(500'000);
        ++ended;
      },
      boost::asio::detached);
  ctx.run_for(60s);  // unstopped, the waits would take about 1,000 s
  // Two waits cut short by Stop, and the one begun after it.
  EXPECT_EQ(ended, 3);
}

TEST(Writer, ChargesThenWrites) {
  platform::MemoryStream stream;
  Limiter l = ratelimit::New(kDefaultRate);
  ratelimit::Writer w(stream, l);
  const std::string a = "hello";
  const std::string b(1000, 'x');
  // 5 bytes at 20,971,520 per second are due after 238 ns, and the 1,005 of both writes after
  // about 48 µs, so the test hardly sleeps.
  auto r1 = platform::RunSync(w.Write(boost::asio::buffer(a)));
  auto r2 = platform::RunSync(w.Write(boost::asio::buffer(b)));
  EXPECT_FALSE(r1.ec);
  EXPECT_EQ(r1.n, a.size());
  EXPECT_EQ(r2.n, b.size());
  EXPECT_EQ(stream.Writes(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(l.Count(), 1005);

  // The stream's failure is the writer's; the bytes were charged anyway.
  stream.FailWrites(boost::asio::error::broken_pipe);
  // The charge comes before the write, so 5 more bytes are counted although the stream takes none:
  // 1,005 + 5 = 1,010.
  auto r3 = platform::RunSync(w.Write(boost::asio::buffer(a)));
  EXPECT_EQ(r3.ec, boost::asio::error::broken_pipe);
  EXPECT_EQ(l.Count(), 1010);
}

}  // namespace
