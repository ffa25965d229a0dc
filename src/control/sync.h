// Synchronisation with the panel: the traffic report (FlowSynchronous) and
// the user-list sync (GetUserNodes), the two steps of the periodic task.
//
// Thread safety: runs may overlap (a run lasting longer than the period);
// they meet only in the registry. Failures go to the console log.
#pragma once

#include <chrono>
#include <string>

#include "master/records.h"

namespace control {

void FlowSynchronous();
void GetUserNodes();

// The server key of a user: "ss://" cipher ":" password "@:" port, unescaped.
std::string ServerKey(const std::string& cipher, const std::string& password, int64_t port);
std::string ServerKey(const std::string& cipher, const std::string& password, uint64_t port);

// Reports that never reached the panel, kept for the next run (for tests).
size_t CarriedReports();
void ClearCarriedReports();

}  // namespace control
