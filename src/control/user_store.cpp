/*
 * Keeps the last user list in a file so that a start-up without the panel can still serve it. One
 * switch governs writing and reading, and turning it off also deletes the file. Failures are only
 * logged, and a load that fails returns no list.
 */
#include "control/user_store.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/log.h"

namespace control {
namespace {

std::atomic<bool> store_on{true};
std::mutex write_mu;  // serialises writes of the file (they share its temporary name)

}  // namespace

void SetStoreUsers(bool on) {
  store_on.store(on);
  if (on) return;
  std::lock_guard lk(write_mu);
  // A file that does not exist is the wanted result already, so ENOENT is no error.
  if (::unlink(kStoredUsersFile) != 0 && errno != ENOENT) {
    platform::LogError(std::string("remove ") + kStoredUsersFile + ": " + std::strerror(errno));
  }
}

void StoreUsers(const std::vector<master::UserNode>& users) {
  if (!store_on.load()) return;
  const StoredUsers stored{std::chrono::system_clock::now(), users};
  // Encoded before the lock is taken, which is then held only for the write.
  const std::string text = platform::json::Encode(stored);
  std::lock_guard lk(write_mu);
  // Mode 0600, because the list holds the users' passwords.
  if (platform::Error err = platform::WriteFileAtomically(kStoredUsersFile, text, 0600)) {
    platform::LogError("storing the user list:", err);
  }
}

std::optional<StoredUsers> LoadStoredUsers() {
  if (!store_on.load()) return std::nullopt;
  std::string text;
  if (platform::ReadError err = platform::ReadFile(kStoredUsersFile, text, kMaxStoredUsersBytes)) {
    // A missing file is normal before the first store and gets no warning.
    if (!err.NotFound()) platform::LogWarning("stored user list ignored:", err.Text());
    return std::nullopt;
  }
  StoredUsers stored;
  platform::Error err = platform::json::Decode(text, stored);
  // Text that decodes but lacks either field is refused too; ServeStoredUsers dereferences Data
  // and prints SavedAt without checking them.
  if (!err && (!stored.Data || stored.SavedAt == platform::json::Time{})) {
    err = platform::Error("no saved_at or data");
  }
  if (err) {
    platform::LogWarning(std::string("stored user list ignored: ") + kStoredUsersFile + ": " +
                         err.Text());
    return std::nullopt;
  }
  return stored;
}

}  // namespace control
