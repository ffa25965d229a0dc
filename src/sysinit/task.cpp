#include "sysinit/task.h"

#include "control/sync.h"
#include "platform/log.h"

namespace sysinit {

namespace {

// One run. At start-up, a user list that can't be fetched gives way to the
// stored one, so a panel outage doesn't leave the node serving nobody.
void Synchronise(bool at_start) {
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
