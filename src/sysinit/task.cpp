#include "sysinit/task.h"

#include <atomic>

#include "control/sync.h"
#include "platform/log.h"

namespace sysinit {

namespace {

// Whether a run is under way: runs never overlap.
std::atomic<bool> running{false};

// One run, unless one is still under way (then a warning, and nothing). At
// start-up, a user list that can't be fetched gives way to the stored one,
// so a panel outage doesn't leave the node serving nobody.
void Synchronise(bool at_start) {
  if (running.exchange(true)) {
    platform::LogWarning("synchronisation skipped: the last one is still running");
    return;
  }
  struct Done {
    ~Done() { running = false; }
  } done;
  const control::ReportOutcome report = control::FlowSynchronous();
  const control::UserListOutcome users = control::GetUserNodes();
  if (at_start && users.state == control::UserListOutcome::State::kFailed) {
    control::ServeStoredUsers();
  }
  platform::LogInfo(control::SyncSummary(report, users));
}

}  // namespace

void task2() { Synchronise(false); }

void taskInit(platform::Scheduler& scheduler, const std::string& schedule) {
  Synchronise(true);
  // A schedule that doesn't parse was reported by the configuration check.
  if (schedule.empty() || scheduler.Add("task2", schedule, task2)) {
    if (platform::Error err = scheduler.Add("task2", kTask2Schedule, task2)) {
      platform::LogError(err);
    }
  }
  scheduler.Start();
}

platform::Scheduler& TaskScheduler() {
  static platform::Scheduler s;
  return s;
}

}  // namespace sysinit
