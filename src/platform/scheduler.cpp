#include "platform/scheduler.h"

#include <utility>
#include <vector>

namespace platform {

bool SystemClock::WaitUntil(TimePoint when) {
  std::unique_lock lock(mutex_);
  // system_clock waits follow changes of the wall clock, as cron times do.
  cv_.wait_until(lock, when, [&] { return interrupted_; });
  return !std::exchange(interrupted_, false);
}

void SystemClock::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Add(std::string name, CronSchedule schedule, std::function<void()> body) {
  const std::optional<Clock::TimePoint> due = schedule.Next(clock_->Now());
  {
    std::lock_guard lock(mutex_);
    tasks_.insert_or_assign(
        std::move(name), Task{std::move(schedule),
                              std::make_shared<const std::function<void()>>(std::move(body)), due});
  }
  // A running loop may be waiting for a later time than this task's.
  clock_->Interrupt();
}

Error Scheduler::Add(std::string name, std::string_view cron_expr, std::function<void()> body) {
  Result<CronSchedule> schedule = CronSchedule::Parse(cron_expr);
  if (!schedule) return schedule.Err();
  Add(std::move(name), std::move(*schedule), std::move(body));
  return Error();
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  clock_->Interrupt();
  if (thread.joinable()) thread.join();
}

void Scheduler::Loop() {
  for (;;) {
    std::optional<Clock::TimePoint> earliest;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [name, task] : tasks_) {
        if (task.due && (!earliest || *task.due < *earliest)) earliest = task.due;
      }
    }
    // With nothing due, wake now and then anyway; Add interrupts the wait.
    if (!clock_->WaitUntil(earliest.value_or(clock_->Now() + std::chrono::hours(1)))) continue;

    const Clock::TimePoint now = clock_->Now();
    std::vector<std::shared_ptr<const std::function<void()>>> due_bodies;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [name, task] : tasks_) {
        if (!task.due || *task.due > now) continue;
        due_bodies.push_back(task.body);
        task.due = task.schedule.Next(now);
      }
    }
    // Runs are never waited for, so one that outlasts its period doesn't
    // hold back the next.
    for (auto& body : due_bodies) {
      std::thread([body = std::move(body)] { (*body)(); }).detach();
    }
  }
}

}  // namespace platform
