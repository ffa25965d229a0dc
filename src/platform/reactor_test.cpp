#include "platform/reactor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/tcp_stream.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected pair of stream sockets: `near` a Descriptor on `ctx`, `far` a
// plain descriptor the test writes to.
struct Pair {
  explicit Pair(asio::io_context& ctx) : Pair(ctx.get_executor()) {}
  explicit Pair(const asio::any_io_executor& ex) : near(ex) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    near.Assign(fds[0]);
    far = fds[1];
  }
  ~Pair() { ::close(far); }
  void Send(const std::string& s) const { ASSERT_EQ(::write(far, s.data(), s.size()), ssize_t(s.size())); }

  Descriptor near;
  int far = -1;
};

// A named wait's owner that writes what it was told to a list several
// owners share, so that the list shows their order.
struct Entry {
  std::vector<std::string>* order;
  std::string name;
  static void Wake(void* self, error_code ec) {
    auto* e = static_cast<Entry*>(self);
    e->order->push_back(e->name + ":" + (ec ? ec.message() : "ready"));
  }
};

// What a wait's owner was told, in order.
struct Told {
  std::vector<std::string> events;
  static void Wake(void* self, error_code ec) {
    static_cast<Told*>(self)->events.push_back(ec ? ec.message() : "ready");
  }
};

// Runs `ctx` until `done` holds, for up to 5 s.
template <class Done>
void RunUntil(asio::io_context& ctx, Done done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ctx.restart();
    ctx.run_for(10ms);
  }
}

// Events for two sockets read in one batch, the first one's wake-up closing
// the second: the second is told only that its wait was cut short, once.
// Then, with no wait left, the context runs out of work, though a socket
// is still open.
TEST(Reactor, AWakeUpThatClosesAnotherSocketOfTheSameBatch) {
  asio::io_context ctx;
  Pair a(ctx), b(ctx);
  Told told_b;
  struct Closer {
    Descriptor* other;
    bool woken = false;
  } closer{&b.near};
  a.near.Await(
      Descriptor::kRead,
      [](void* self, error_code) {
        auto* c = static_cast<Closer*>(self);
        c->woken = true;
        c->other->Close();
      },
      &closer);
  b.near.Await(Descriptor::kRead, &Told::Wake, &told_b);
  ctx.poll();  // both registered, nothing has come
  // In the order the events are read.
  a.Send("a");
  b.Send("b");
  RunUntil(ctx, [&] { return closer.woken && !told_b.events.empty(); });
  EXPECT_TRUE(closer.woken);
  EXPECT_EQ(told_b.events, std::vector<std::string>{make_error_code(asio::error::operation_aborted).message()});
  ctx.restart();
  ctx.run_for(1s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(told_b.events.size(), 1u);
}

// Read waits end at their deadlines, earliest first, whatever the order they
// were set in; a deadline moved away lets its wait go on to the bytes; a
// write wait on the same socket is untouched by the read's deadline.
TEST(Reactor, DeadlinesEndReadWaitsInTheirOrder) {
  asio::io_context ctx;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::string> order;
  std::vector<Entry> entries = {{&order, "late"}, {&order, "early"}, {&order, "middle"},
                                {&order, "moved"}};
  const std::vector<std::chrono::milliseconds> after = {90ms, 30ms, 60ms, 10ms};
  const auto now = Descriptor::Clock::now();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    pairs.push_back(std::make_unique<Pair>(ctx));
    pairs[i]->near.SetReadDeadline(now + after[i]);
    pairs[i]->near.Await(Descriptor::kRead, &Entry::Wake, &entries[i]);
  }
  Told write_told;
  pairs[0]->near.Await(Descriptor::kWrite, &Told::Wake, &write_told);
  pairs[3]->near.SetReadDeadline(Descriptor::Clock::time_point::max());
  RunUntil(ctx, [&] { return order.size() == 3; });
  pairs[3]->Send("x");
  RunUntil(ctx, [&] { return order.size() == 4; });
  const std::string timed_out = make_error_code(asio::error::timed_out).message();
  EXPECT_EQ(order, (std::vector<std::string>{"early:" + timed_out, "middle:" + timed_out,
                                             "late:" + timed_out, "moved:ready"}));
  EXPECT_EQ(write_told.events, std::vector<std::string>{"ready"});
  EXPECT_TRUE(pairs[0]->near.DeadlinePassed());
  // A wait started past the deadline ends at once.
  Told late;
  pairs[0]->near.Await(Descriptor::kRead, &Told::Wake, &late);
  RunUntil(ctx, [&] { return !late.events.empty(); });
  EXPECT_EQ(late.events, std::vector<std::string>{timed_out});
}

// A coroutine waiting on a stream when its context goes away is destroyed
// with it, its frame and stream included.
TEST(Reactor, WaitsLeftWhenTheContextGoesAwayAreDropped) {
  auto gone = std::make_shared<bool>(false);
  int far = -1;
  {
    asio::io_context ctx;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    far = fds[1];
    Descriptor s(ctx.get_executor());
    s.Assign(fds[0]);
    asio::co_spawn(
        ctx,
        [](Descriptor s, std::shared_ptr<bool> gone) -> asio::awaitable<void> {
          struct Mark {
            std::shared_ptr<bool> gone;
            ~Mark() { *gone = true; }
          } mark{std::move(gone)};
          TcpStream stream(std::move(s));
          char buf[4];
          co_await stream.ReadSome(asio::buffer(buf));
          ADD_FAILURE() << "the read ended";
        }(std::move(s), gone),
        asio::detached);
    ctx.run_for(50ms);
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone);
  // Its end of the pair was closed with it.
  char c;
  EXPECT_EQ(::read(far, &c, 1), 0);
  ::close(far);
}

// Timers and read deadlines share one order: each wait ends at its time,
// earliest first; a timer given a new expiry or cancelled while it waits
// ends with operation_aborted, and one whose expiry has passed wakes at once.
TEST(Timer, WaitsEndInTheOrderOfTheirTimesBesideReadDeadlines) {
  asio::io_context ctx;
  std::vector<std::string> order;
  Entry e60{&order, "t60"}, e20{&order, "t20"}, e40{&order, "t40"}, sock{&order, "sock30"},
      moved{&order, "moved"}, cancelled{&order, "cancelled"}, past{&order, "past"};
  Timer t60(ctx.get_executor(), 60ms), t20(ctx.get_executor(), 20ms), t40(ctx.get_executor(), 40ms),
      tm(ctx.get_executor(), 10ms), tc(ctx.get_executor(), 10ms), tp(ctx.get_executor());
  Pair pair(ctx);
  pair.near.SetReadDeadline(Descriptor::Clock::now() + 30ms);
  t60.Await(&Entry::Wake, &e60);
  t20.Await(&Entry::Wake, &e20);
  t40.Await(&Entry::Wake, &e40);
  pair.near.Await(Descriptor::kRead, &Entry::Wake, &sock);
  tm.Await(&Entry::Wake, &moved);
  tc.Await(&Entry::Wake, &cancelled);
  tm.expires_after(1h);
  tc.cancel();
  tp.expires_at(Timer::Clock::now() - 1s);
  tp.Await(&Entry::Wake, &past);
  RunUntil(ctx, [&] { return order.size() == 7; });
  const std::string aborted = make_error_code(asio::error::operation_aborted).message();
  const std::string timed_out = make_error_code(asio::error::timed_out).message();
  EXPECT_EQ(order, (std::vector<std::string>{"moved:" + aborted, "cancelled:" + aborted,
                                             "past:ready", "t20:ready", "sock30:" + timed_out,
                                             "t40:ready", "t60:ready"}));
}

// A context run by a Loop: handlers queued from other threads, many at once,
// wake it; a socket's event and a timer wake it; Stop ends it. Everything
// runs on the loop's thread.
TEST(Loop, WakesForHandlersFromOtherThreadsSocketsAndTimers) {
  asio::io_context io(1);
  Loop loop(io);
  const asio::any_io_executor ex = loop.executor();
  std::thread runner([&] { loop.Run(); });
  const std::thread::id loop_thread = runner.get_id();

  // Four threads queue 2,000 handlers each while the loop comes and goes.
  std::atomic<int> ran{0};
  std::atomic<bool> elsewhere{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        asio::post(ex, [&] {
          if (std::this_thread::get_id() != loop_thread) elsewhere = true;
          ++ran;
        });
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::thread& p : posters) p.join();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (ran < 8000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 8000);
  EXPECT_FALSE(elsewhere);

  // A timer and a socket's bytes, each waited for on the loop.
  Pair pair(ex);
  std::promise<std::string> timer_done, read_done;
  Timer timer(ex);
  const auto began = std::chrono::steady_clock::now();
  asio::post(ex, [&] {
    timer.expires_after(30ms);
    timer.async_wait([&](error_code ec) { timer_done.set_value(ec ? ec.message() : "ready"); });
    AsyncWait(pair.near, Descriptor::kRead,
              [&](error_code ec) { read_done.set_value(ec ? ec.message() : "ready"); });
  });
  auto timer_result = timer_done.get_future();
  ASSERT_EQ(timer_result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(timer_result.get(), "ready");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);
  auto read_result = read_done.get_future();
  EXPECT_EQ(read_result.wait_for(50ms), std::future_status::timeout);
  pair.Send("x");
  ASSERT_EQ(read_result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read_result.get(), "ready");

  std::promise<void> closed;
  asio::post(ex, [&] {
    pair.near.Close();
    closed.set_value();
  });
  closed.get_future().wait();
  loop.Stop();
  runner.join();
}

}  // namespace
}  // namespace platform
