#include "sysinit/task.h"

#include "control/sync.h"
#include "platform/log.h"

namespace sysinit {

void task2() {
  const control::ReportOutcome report = control::FlowSynchronous();
  const control::UserListOutcome users = control::GetUserNodes();
  platform::LogInfo(control::SyncSummary(report, users));
}

void taskInit(platform::Scheduler& scheduler) {
  task2();
  if (platform::Error err = scheduler.Add("task2", kTask2Schedule, task2)) {
    platform::LogError(err);
  }
  scheduler.Start();
}

platform::Scheduler& TaskScheduler() {
  static platform::Scheduler s;
  return s;
}

}  // namespace sysinit
