// The registry of server records (`clients`): one record per server key,
// changed only through Add, Start, Stop and Remove.
//
// Thread safety: the registry lock is held by each operation for its whole
// length, so each is atomic towards the others; whole-registry walks hold it
// only while copying. Lock order: registry lock, then a record's lock. The
// operations run on the control plane only (Stop and Remove wait for the
// data plane to close sockets).
//
// Records that leave the registry (replaced by Start, deleted by Remove) are
// retired, not dropped: their uncollected traffic, and whatever their open
// connections still add, reach the next report, which then lets them go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "ss2/flag.h"

namespace control {

// The fields of a user's record that its server is launched with; its
// server key is built from the same cipher, password and port.
struct UserServer {
  std::string Cipher;
  std::string Password;
  int64_t Port = 0;
  uint64_t Speed = 0;  // bytes per second, 0 for the default
  uint64_t Uid = 0;
};

class Registry {
 public:
  using Pairs = std::vector<std::pair<std::string, std::shared_ptr<ss2::Flag>>>;

  // Stores `flag` under its server key unless that key has a record.
  void Add(std::shared_ptr<ss2::Flag> flag);
  // Starts the server of `service` with a fresh record unless it runs. The
  // server listens on the user's port with the user's cipher and password
  // as given, whatever characters they hold; the key only names it. A launch
  // that fails leaves the fresh record in place, not running, and returns
  // the reason, also written as an error entry that names the key with its
  // password left out; neither holds any part of the password. The plain
  // cipher (DUMMY) is refused as "cipher not supported" unless allowed.
  platform::Error Start(const std::string& service, const UserServer& user);
  // Stops the server of `service`; the record stays.
  void Stop(const std::string& service);
  // Stops the server of `service` if it runs and takes the record out.
  void Remove(const std::string& service);

  // A copy of the pairs of server key and record at this moment.
  Pairs Snapshot();
  // The retired records; those that no connection holds any more and that
  // have nothing left to report are let go by this call.
  Pairs TakeRetired();

  std::shared_ptr<ss2::Flag> Find(const std::string& service);
  // Whether the server of `service` runs at this moment.
  bool Running(const std::string& service);

  // Whether the server of `service` was stopped by a command (kept, not
  // running, its last launch a success).
  bool StoppedByCommand(const std::string& service);

  struct Counts {
    size_t running = 0;
    size_t stopped = 0;  // stopped by a command
    size_t failed = 0;   // their last launch failed
  };
  Counts Count();

  // Whether Start serves the plain cipher, which relays for anyone who
  // finds the port; off unless the configuration allows it.
  void SetAllowPlainCipher(bool allow);

 private:
  void Retire(std::shared_ptr<ss2::Flag> flag);

  std::mutex mu_;  // the registry lock: guards everything below
  std::map<std::string, std::shared_ptr<ss2::Flag>> m_;
  std::vector<std::shared_ptr<ss2::Flag>> retired_;
  bool allow_plain_cipher_ = false;
};

// The process-wide registry, made empty at start-up.
Registry& clients();

}  // namespace control
