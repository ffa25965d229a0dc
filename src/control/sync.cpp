#include "control/sync.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "control/registry.h"
#include "master/http.h"
#include "platform/log.h"
#include "utils/utils.h"

namespace control {

namespace {

// Report entries that certainly never reached the panel (no connection, or
// the request could not be sent), by server key; the next run sends them
// again, merged with its own, so an outage of the panel loses no traffic.
std::mutex carried_mu;  // guards carried
std::map<std::string, master::UserNodeSynchronous> carried;

void WriteMarker(uint64_t id) {
  std::string line = "______________________>>> " + std::to_string(id) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Adds `more` into `into`: counts summed, access records appended (a list
// wins over null), the later collection time kept.
void Merge(master::UserNodeSynchronous& into, master::UserNodeSynchronous&& more) {
  into.Flow += more.Flow;
  if (more.Logs) {
    if (!into.Logs) into.Logs.emplace();
    for (auto& l : *more.Logs) into.Logs->push_back(std::move(l));
  }
  into.CreatedAt = std::max(into.CreatedAt, more.CreatedAt);
}

void Collect(const Registry::Pairs& pairs, uint64_t nid,
             std::map<std::string, master::UserNodeSynchronous>& out) {
  for (const auto& [key, flag] : pairs) {
    std::optional<ss2::Collected> c = flag->Drain();
    if (!c) continue;
    master::UserNodeSynchronous e;
    e.Flow = c->Flow;
    if (c->Logs) {
      e.Logs.emplace();
      e.Logs->reserve(c->Logs->size());
      for (auto& l : *c->Logs) {
        e.Logs->push_back(
            master::LogAddress{std::move(l.Proxy), std::move(l.To), l.Uid, l.CreatedAt});
      }
    }
    e.Link = key;
    e.Nid = nid;
    e.CreatedAt = std::chrono::system_clock::now();
    auto [it, fresh] = out.try_emplace(key, std::move(e));
    if (!fresh) Merge(it->second, std::move(e));
  }
}

}  // namespace

std::string ServerKey(const std::string& cipher, const std::string& password, int64_t port) {
  return "ss://" + cipher + ":" + password + "@:" + std::to_string(port);
}

std::string ServerKey(const std::string& cipher, const std::string& password, uint64_t port) {
  return "ss://" + cipher + ":" + password + "@:" + std::to_string(port);
}

size_t CarriedReports() {
  std::lock_guard lk(carried_mu);
  return carried.size();
}

void ClearCarriedReports() {
  std::lock_guard lk(carried_mu);
  carried.clear();
}

void FlowSynchronous() {
  const uint64_t nid = master::n.Id;
  WriteMarker(nid);
  if (nid == 0) return;

  std::map<std::string, master::UserNodeSynchronous> entries;
  Collect(clients().Snapshot(), nid, entries);
  Collect(clients().TakeRetired(), nid, entries);
  {
    std::lock_guard lk(carried_mu);
    for (auto& [key, e] : carried) {
      auto [it, fresh] = entries.try_emplace(key, std::move(e));
      if (!fresh) Merge(it->second, std::move(e));
    }
    carried.clear();
  }
  if (entries.empty()) return;

  master::NodeLogsReq req;
  req.Data.reserve(entries.size());
  for (auto& [key, e] : entries) req.Data.push_back(std::move(e));
  auto [resp, err] = master::Logs(req);
  if (err) {
    platform::LogError(err);
    if (err.NotSent()) {
      std::lock_guard lk(carried_mu);
      for (auto& e : req.Data) {
        std::string key = e.Link;
        auto [it, fresh] = carried.try_emplace(key, std::move(e));
        if (!fresh) Merge(it->second, std::move(e));
      }
    }
  }

  if (resp.LimitData.empty()) return;
  for (const auto& [key, flag] : clients().Snapshot()) {
    if (std::find(resp.LimitData.begin(), resp.LimitData.end(), flag->Uid) !=
        resp.LimitData.end()) {
      clients().Remove(key);
    }
  }
}

void GetUserNodes() {
  auto [resp, err] = master::Users(master::NodeUsersReq{master::n.Id});
  if (err) {
    platform::LogError(err);
    return;
  }
  if (resp.Code != 200 && resp.Data.has_value()) return;

  std::vector<std::string> keys;
  if (resp.Data) {
    keys.reserve(resp.Data->size());
    for (const master::UserNode& u : *resp.Data) {
      std::string key = ServerKey(u.Cipher, u.Password, u.Port);
      // A user listed twice is served as its first entry says.
      if (utils::InArrayString(keys, key)) continue;
      keys.push_back(key);
      // Every user whose server isn't running is started, so a launch that
      // failed (a port that was taken, say) is tried again by each run.
      clients().Start(
          key, UserServer{u.Cipher, u.Password, static_cast<int64_t>(u.Port), u.Speed, u.Uid});
    }
  }
  for (const auto& [key, flag] : clients().Snapshot()) {
    if (!utils::InArrayString(keys, key)) clients().Remove(key);
  }
}

}  // namespace control
