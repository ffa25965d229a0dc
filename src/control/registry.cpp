/*
 * Keeps the server records in a map under one lock and launches, stops and replaces the servers
 * behind them. A record moves from the map to the retired list when Start replaces it or Remove
 * takes it out, and TakeRetired hands it out until nothing else needs it. IsRun and LaunchFailed
 * together tell running, failed and stopped records apart.
 */
#include "control/registry.h"

#include "platform/log.h"
#include "ss2/core/cipher.h"

namespace control {

Registry& clients() {
  static Registry r;
  return r;
}

void Registry::Add(std::shared_ptr<ss2::Flag> flag) {
  std::lock_guard lk(mu_);
  m_.try_emplace(flag->Server, std::move(flag));
}

platform::Error Registry::Start(const std::string& service, const UserServer& user) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  if (it != m_.end() && it->second->IsRun) return {};
  // The plain cipher relays for anyone who finds the port.
  platform::Error err(core::ErrCipherNotSupported);
  if (allow_plain_cipher_ || !core::IsDummy(user.Cipher)) {
    auto fresh = std::make_shared<ss2::Flag>();
    fresh->Server = service;
    fresh->Cipher = user.Cipher;
    fresh->Password = user.Password;
    fresh->Addr = ':' + std::to_string(user.Port);
    fresh->TCP = true;
    fresh->UDP = true;
    fresh->Speed = user.Speed;
    fresh->Uid = user.Uid;
    if (it != m_.end()) {
      // Moved, not copied: Retire reads a use count of 1 as "nobody else holds it", and a copy
      // left in the map would make that 2.
      Retire(std::move(it->second));
      it->second = fresh;
    } else {
      m_.emplace(service, fresh);
    }
    err = fresh->Run();
    // Set on success too; this flag is what tells a failed launch from a stop by command once
    // IsRun is false.
    fresh->LaunchFailed = static_cast<bool>(err);
  }
  if (err) platform::LogError("server launch failed:", ss2::Redacted(service) + ':', err);
  return err;
}

void Registry::Stop(const std::string& service) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  if (it == m_.end() || !it->second->IsRun) return;
  it->second->StopServices();
  it->second->IsRun = false;
}

void Registry::Remove(const std::string& service) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  if (it == m_.end()) return;
  if (it->second->IsRun) {
    it->second->StopServices();
    it->second->IsRun = false;
  }
  // The move leaves a null pointer in the map, which nobody sees because the entry is erased under
  // the same lock.
  Retire(std::move(it->second));
  m_.erase(it);
}

Registry::Pairs Registry::Snapshot() {
  std::lock_guard lk(mu_);
  return Pairs(m_.begin(), m_.end());
}

Registry::Pairs Registry::TakeRetired() {
  std::lock_guard lk(mu_);
  Pairs out;
  std::vector<std::shared_ptr<ss2::Flag>> keep;
  for (auto& f : retired_) {
    out.emplace_back(f->Server, f);
    // Only this list holds it (no connection, no other walk) and nothing
    // waits to be reported: the caller's drain is its last.
    if (f.use_count() > 2 || f->HasTraffic()) keep.push_back(f);
  }
  retired_ = std::move(keep);
  return out;
}

std::shared_ptr<ss2::Flag> Registry::Find(const std::string& service) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  return it == m_.end() ? nullptr : it->second;
}

bool Registry::StoppedByCommand(const std::string& service) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  return it != m_.end() && !it->second->IsRun && !it->second->LaunchFailed;
}

bool Registry::Running(const std::string& service) {
  std::lock_guard lk(mu_);
  auto it = m_.find(service);
  return it != m_.end() && it->second->IsRun;
}

Registry::Counts Registry::Count() {
  std::lock_guard lk(mu_);
  Counts c;
  for (const auto& [key, flag] : m_) {
    // Running wins over the other two, so a record is counted exactly once.
    ++(flag->IsRun ? c.running : flag->LaunchFailed ? c.failed : c.stopped);
  }
  return c;
}

void Registry::SetAllowPlainCipher(bool allow) {
  std::lock_guard lk(mu_);
  allow_plain_cipher_ = allow;
}

void Registry::Retire(std::shared_ptr<ss2::Flag> flag) {
  // A record that never carried traffic and that nothing holds has nothing
  // to hand over.
  if (flag.use_count() == 1 && !flag->HasTraffic()) return;
  retired_.push_back(std::move(flag));
}

}  // namespace control
