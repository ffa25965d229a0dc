#include "platform/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

constexpr auto kBound = 10s;  // no wait in these tests lasts longer

// A clock that moves only when the test sets it. The test can see what the
// scheduler is waiting for.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint now) : now_(now) {}

  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool WaitUntil(TimePoint when) override {
    std::unique_lock lock(mutex_);
    waiting_for_ = when;
    cv_.notify_all();
    cv_.wait(lock, [&] { return interrupted_ || now_ >= when; });
    waiting_for_.reset();
    return !std::exchange(interrupted_, false);
  }
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    cv_.notify_all();
  }

  void Set(TimePoint now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    cv_.notify_all();
  }
  // Waits until the scheduler waits for `when`; false after kBound.
  bool AwaitWaitFor(TimePoint when) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return waiting_for_ == when; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  TimePoint now_;
  std::optional<TimePoint> waiting_for_;
  bool interrupted_ = false;
};

// What the task's runs saw; shared with the runs, which may outlive a test
// that fails early.
struct Runs {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TimePoint> started;
  int finished = 0;
  bool release_first = false;

  bool AwaitStarted(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return started.size() >= n; });
  }
  bool AwaitFinished(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return finished >= n; });
  }
};

TimePoint LocalToday(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Scheduler, RunsAtEveryDueTime) {
  auto clock = std::make_shared<FakeClock>(LocalToday(10, 3, 20));
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(clock);
  ASSERT_FALSE(scheduler.Add("task2", "0 */5 * * * *", [runs, clock] {
    std::lock_guard lock(runs->mutex);
    runs->started.push_back(clock->Now());
    ++runs->finished;
    runs->cv.notify_all();
  }));
  scheduler.Start();

  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 5, 0)));
  clock->Set(LocalToday(10, 5, 0));
  ASSERT_TRUE(runs->AwaitStarted(1));
  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 10, 0)));
  // Waking a little late still runs once, and the next due time follows the
  // schedule, not the late moment.
  clock->Set(LocalToday(10, 10, 0) + 1500ms);
  ASSERT_TRUE(runs->AwaitStarted(2));
  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 15, 0)));
  scheduler.Stop();

  std::lock_guard lock(runs->mutex);
  EXPECT_EQ(runs->started,
            (std::vector<TimePoint>{LocalToday(10, 5, 0), LocalToday(10, 10, 0) + 1500ms}));
}

TEST(Scheduler, LongRunDoesNotDelayTheNext) {
  auto clock = std::make_shared<FakeClock>(LocalToday(10, 3, 20));
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(clock);
  ASSERT_FALSE(scheduler.Add("task2", "0 */5 * * * *", [runs, clock] {
    std::unique_lock lock(runs->mutex);
    const bool first = runs->started.empty();
    runs->started.push_back(clock->Now());
    runs->cv.notify_all();
    // The first run lasts "seven minutes": until the test releases it.
    if (first) runs->cv.wait(lock, [&] { return runs->release_first; });
    ++runs->finished;
    runs->cv.notify_all();
  }));
  scheduler.Start();

  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 5, 0)));
  clock->Set(LocalToday(10, 5, 0));
  ASSERT_TRUE(runs->AwaitStarted(1));
  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 10, 0)));
  clock->Set(LocalToday(10, 10, 0));
  const bool second_started = runs->AwaitStarted(2);
  {
    std::lock_guard lock(runs->mutex);
    EXPECT_EQ(runs->finished, second_started ? 1 : 0);  // the first still runs
    runs->release_first = true;
    runs->cv.notify_all();
  }
  EXPECT_TRUE(second_started);
  clock->Set(LocalToday(10, 12, 0));
  EXPECT_TRUE(runs->AwaitFinished(2));
  scheduler.Stop();
}

TEST(Scheduler, RunsEveryTaskDueAtTheSameMoment) {
  auto clock = std::make_shared<FakeClock>(LocalToday(10, 3, 20));
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(clock);
  for (const char* name : {"a", "b"}) {
    ASSERT_FALSE(scheduler.Add(name, "0 */5 * * * *", [runs] {
      std::lock_guard lock(runs->mutex);
      ++runs->finished;
      runs->cv.notify_all();
    }));
  }
  scheduler.Start();
  ASSERT_TRUE(clock->AwaitWaitFor(LocalToday(10, 5, 0)));
  clock->Set(LocalToday(10, 5, 0));
  EXPECT_TRUE(runs->AwaitFinished(2));
  scheduler.Stop();
}

TEST(Scheduler, StopEndsTheWait) {
  Scheduler scheduler;  // the real clock; the next run is far off
  ASSERT_FALSE(scheduler.Add("yearly", "0 0 0 1 1 *", [] {}));
  scheduler.Start();
  scheduler.Stop();  // returns at once rather than at New Year
  scheduler.Start();
  scheduler.Stop();
}

TEST(Scheduler, BadExpressionIsAnError) {
  Scheduler scheduler;
  EXPECT_TRUE(scheduler.Add("bad", "0 */5 * * *", [] {}));
}

}  // namespace
}  // namespace platform
