// Synchronisation with the panel: the traffic report (FlowSynchronous) and
// the user-list sync (GetUserNodes), the two steps of the periodic task.
//
// Thread safety: runs may overlap (a run lasting longer than the period);
// they meet only in the registry. Failures go to the console log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "master/records.h"

namespace control {

// What one traffic report did.
struct ReportOutcome {
  enum class State { kNoIdentity, kNothing, kSent, kFailed };
  State state = State::kNothing;
  size_t entries = 0;  // report entries sent, or that failed to go
  int64_t bytes = 0;   // the bytes they count
  size_t removed = 0;  // servers removed by the reply's limit list
};

// What one user-list synchronisation did.
struct UserListOutcome {
  // kApplied: the reply was taken as the user list (a refusal without data
  // as an empty one); kRefused: refused with data, servers kept; kFailed:
  // no reply, or one that doesn't decode, servers kept.
  enum class State { kApplied, kRefused, kFailed };
  State state = State::kFailed;
  size_t listed = 0;   // users in the list
  size_t started = 0;  // servers launched by this run
  size_t removed = 0;  // servers no longer listed, removed
};

// Reports the traffic of every record to the panel, then removes the servers
// of the users it names as over their limit. A reply whose code isn't 200
// is written as an error entry.
ReportOutcome FlowSynchronous();
// Fetches the user list and makes the registry follow it; a list the panel
// sent with code 200 is stored (user_store.h). A reply whose code isn't 200
// is written as an error entry that says what became of the servers.
UserListOutcome GetUserNodes();

// For a start-up whose user list couldn't be fetched: starts the servers of
// the list stored by the last synchronisation that fetched one, and writes
// one warning entry saying how many users, stored when. Returns the number of
// servers started (0 without a stored list, or with storing off).
size_t ServeStoredUsers();

// The text of the information entry of one synchronisation: users listed,
// servers running, started and removed, entries and bytes reported.
std::string SyncSummary(const ReportOutcome& report, const UserListOutcome& users);

// The server key of a user: "ss://" cipher ":" password "@:" port, unescaped.
std::string ServerKey(const std::string& cipher, const std::string& password, int64_t port);
std::string ServerKey(const std::string& cipher, const std::string& password, uint64_t port);

// Reports that never reached the panel, kept for the next run (for tests).
size_t CarriedReports();
void ClearCarriedReports();

}  // namespace control
