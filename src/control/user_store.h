// The last user list the panel sent, stored beside the identity file, so
// that a node started while the panel can't be reached can serve the users
// it served before instead of nobody.
//
// The file holds the users' passwords: it is written with mode 0600,
// atomically (a crash leaves the old list or the new one). Thread safety:
// any function from any thread; writes are serialised. Failures are written
// to the console log, never with a password.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "master/records.h"

namespace control {

// Relative to the working directory, beside conf/system.text.
inline constexpr const char* kStoredUsersFile = "conf/users.json";

// The largest list read back, far above a list of 20,000 users (3.6 MB).
inline constexpr std::size_t kMaxStoredUsersBytes = std::size_t{64} << 20;

// On by default. Turning it off deletes a list stored earlier.
void SetStoreUsers(bool on);

// Replaces the stored list with `users`, while storing is on.
void StoreUsers(const std::vector<master::UserNode>& users);

struct StoredUsers {
  platform::json::Time SavedAt;  // when the panel sent the list
  std::optional<std::vector<master::UserNode>> Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("saved_at", &StoredUsers::SavedAt),
                           platform::json::Field("data", &StoredUsers::Data));
  }
};

// The stored list, while storing is on. Nothing when there is none, or when
// it doesn't decode (then with a warning entry: the file is ignored).
std::optional<StoredUsers> LoadStoredUsers();

}  // namespace control
