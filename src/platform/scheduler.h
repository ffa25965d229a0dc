// A cron-style task scheduler: runs named tasks at the moments their
// schedules give, each run on a new detached thread of its own.
//
// The scheduler never waits for a run: a run that outlasts its period
// overlaps the next one. Time comes from a Clock, so tests can drive it.
//
// Thread safety: every member may be called from any thread. Runs still
// going when the scheduler stops or is destroyed are left to finish; their
// bodies must not depend on the Scheduler object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/cron.h"
#include "platform/result.h"

namespace platform {

// The scheduler's source of time and of waiting.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() has reached `when`, or until Interrupt; an Interrupt
  // that comes while nobody waits ends the next wait at once. Returns false
  // when interrupted.
  virtual bool WaitUntil(TimePoint when) = 0;
  virtual void Interrupt() = 0;
};

// The wall clock (the system clock, in step with time changes).
class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(TimePoint when) override;
  void Interrupt() override;

 private:
  std::mutex mutex_;  // guards interrupted_
  std::condition_variable cv_;
  bool interrupted_ = false;
};

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers (or replaces) the task `name`; its first run is the first
  // moment after now that matches `schedule`.
  void Add(std::string name, CronSchedule schedule, std::function<void()> body);
  // As above; the error is the cron expression's.
  Error Add(std::string name, std::string_view cron_expr, std::function<void()> body);

  // Starts the scheduler's thread; a second Start does nothing.
  void Start();
  // Ends the scheduler's thread and waits for it (not for the runs).
  void Stop();

 private:
  struct Task {
    CronSchedule schedule;
    std::shared_ptr<const std::function<void()>> body;
    std::optional<Clock::TimePoint> due;  // nothing: the schedule never matches again
  };

  void Loop();

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;  // guards tasks_, stopping_ and thread_
  std::map<std::string, Task, std::less<>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
