// The synchronisation task: a traffic report and a user-list sync, run once
// during start-up and then on a schedule: by default at second 0 of every
// fifth minute.
#pragma once

#include <memory>
#include <string>

#include "platform/scheduler.h"

namespace sysinit {

inline constexpr const char* kTask2Schedule = "0 */5 * * * *";

// The task's body: the traffic report, then the user-list sync, one after
// the other on the calling thread; then an information entry that sums the
// run up.
void task2();

// Runs the body once, now (serving the stored user list when the panel's
// can't be fetched), then registers it with `scheduler` as "task2" on
// `schedule` (kTask2Schedule when that is empty or doesn't parse) and starts
// the scheduler.
void taskInit(platform::Scheduler& scheduler, const std::string& schedule = kTask2Schedule);

// The process-wide scheduler.
platform::Scheduler& TaskScheduler();

}  // namespace sysinit
