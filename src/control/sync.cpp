/*
 * Runs the two halves of a synchronisation with the panel. The report drains the live and the
 * retired records, adds what an earlier run could not send, posts it as one request and removes
 * the servers of users over their limit. The user-list half starts a server for each listed user,
 * removes the servers that are not listed and stores a list that came with code 200. When no list
 * can be fetched, the stored one can start the servers instead. Both halves change servers only
 * through the registry; unsent entries wait in `carried`, under a lock of its own.
 */
#include "control/sync.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>

#include "control/registry.h"
#include "control/user_store.h"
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
  // A write may take only part of the line: if 20 of 30 bytes went out, the next turn sends the
  // last 10 from offset 20. An error ends the loop and the rest of the marker is dropped.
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

// The panel's message as text: a JSON text as it is, another value as JSON.
std::string Text(const platform::json::Any& msg) {
  if (msg.is_string()) return std::string(msg.as_string());
  // Null becomes empty text, not the word "null".
  return msg.is_null() ? "" : boost::json::serialize(msg);
}

std::string Servers(size_t count) {
  return std::to_string(count) + (count == 1 ? " server" : " servers");
}

// Starts the server of every user that has none yet or whose launch failed
// (a port that was taken, say: each run tries again); a server that a
// command stopped stays stopped while its user stays listed. A user listed
// twice is served as its first entry says. Returns the server keys of the
// list; `started` counts the servers launched.
std::vector<std::string> StartUsers(const std::vector<master::UserNode>& users, size_t& started) {
  std::vector<std::string> keys;
  keys.reserve(users.size());
  for (const master::UserNode& u : users) {
    std::string key = ServerKey(u.Cipher, u.Password, u.Port);
    // The key holds cipher, password and port only, so two entries that differ just in speed or
    // user id count as the same server.
    if (utils::InArrayString(keys, key)) continue;
    keys.push_back(key);
    // Must come before Start, which would launch a stopped server again.
    if (clients().StoppedByCommand(key)) continue;
    // Start also returns success for a server that already runs, so the earlier state is needed to
    // count only real launches.
    const bool was_running = clients().Running(key);
    platform::Error launch = clients().Start(
        key, UserServer{u.Cipher, u.Password, static_cast<int64_t>(u.Port), u.Speed, u.Uid});
    if (!was_running && !launch) ++started;
  }
  return keys;
}

void Collect(const Registry::Pairs& pairs, uint64_t nid,
             std::map<std::string, master::UserNodeSynchronous>& out) {
  for (const auto& [key, flag] : pairs) {
    std::optional<ss2::Collected> c = flag->Drain();
    // A record with nothing to report makes no entry, so an idle node ends up with an empty map
    // and sends no request.
    if (!c) continue;
    master::UserNodeSynchronous e;
    e.Flow = c->Flow;
    // A list that is present but empty stays a list; only a missing one stays null in the entry.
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
    // try_emplace leaves `e` untouched when the key exists, so it can still be merged here. One
    // key can come up twice, as a live record and as a retired one that it replaced.
    if (!fresh) Merge(it->second, std::move(e));
  }
}

}  // namespace

std::string ServerKey(const std::string& cipher, const std::string& password, int64_t port) {
  return "ss://" + cipher + ":" + password + "@:" + std::to_string(port);
}

// Gives the same text as the signed overload for ports both types can hold. A plain int argument
// is ambiguous between the two and needs a cast.
std::string ServerKey(const std::string& cipher, const std::string& password, uint64_t port) {
  return "ss://" + cipher + ":" + password + "@:" + std::to_string(port);
}

// Counts server keys, not runs: what several failed runs left for one server is merged into one
// entry.
size_t CarriedReports() {
  std::lock_guard lk(carried_mu);
  return carried.size();
}

void ClearCarriedReports() {
  std::lock_guard lk(carried_mu);
  carried.clear();
}

ReportOutcome FlowSynchronous() {
  ReportOutcome out;
  const uint64_t nid = master::n.Id;
  WriteMarker(nid);
  // Returns before anything is drained, so the traffic stays in the records until the node has an
  // identity.
  if (nid == 0) {
    out.state = ReportOutcome::State::kNoIdentity;
    return out;
  }

  std::map<std::string, master::UserNodeSynchronous> entries;
  // Live records come first, so one that is retired between the two calls is still found by the
  // second. The snapshot is destroyed at the end of this statement and no longer adds to the use
  // counts TakeRetired looks at.
  Collect(clients().Snapshot(), nid, entries);
  Collect(clients().TakeRetired(), nid, entries);
  {
    std::lock_guard lk(carried_mu);
    // Taken and cleared under one lock, so an overlapping run cannot send the same entries as
    // well. With 100 bytes carried and 50 new for a key, one entry of 150 goes out.
    for (auto& [key, e] : carried) {
      auto [it, fresh] = entries.try_emplace(key, std::move(e));
      if (!fresh) Merge(it->second, std::move(e));
    }
    carried.clear();
  }
  if (entries.empty()) return out;

  master::NodeLogsReq req;
  req.Data.reserve(entries.size());
  for (auto& [key, e] : entries) {
    out.bytes += e.Flow;
    req.Data.push_back(std::move(e));
  }
  out.entries = req.Data.size();
  auto [resp, err] = master::Logs(req);
  if (err) {
    out.state = ReportOutcome::State::kFailed;
    platform::LogError(err);
    // Only entries that surely did not arrive are kept. After another failure the panel may
    // already have counted them, and sending them again could count them twice.
    if (err.NotSent()) {
      std::lock_guard lk(carried_mu);
      for (auto& e : req.Data) {
        // Copied first, because `e` is moved in the call that uses the key.
        std::string key = e.Link;
        auto [it, fresh] = carried.try_emplace(key, std::move(e));
        if (!fresh) Merge(it->second, std::move(e));
      }
    }
  } else {
    // A reply with another code still counts as sent: the panel was reached, so the entries are
    // not carried over.
    out.state = ReportOutcome::State::kSent;
    if (resp.Code != 200)
      platform::LogError(master::Refusal(master::kLogsPath, resp.Code, resp.Msg));
  }

  if (resp.LimitData.empty()) return out;
  // Walks a copy, since Remove takes the registry lock and erases from the map. The traffic a
  // removed record still holds goes out with a later report through the retired list.
  for (const auto& [key, flag] : clients().Snapshot()) {
    if (std::find(resp.LimitData.begin(), resp.LimitData.end(), flag->Uid) !=
        resp.LimitData.end()) {
      clients().Remove(key);
      ++out.removed;
    }
  }
  return out;
}

UserListOutcome GetUserNodes() {
  UserListOutcome out;
  auto [resp, err] = master::Users(master::NodeUsersReq{master::n.Id});
  if (err) {
    platform::LogError(err);
    // The state is still kFailed, its default, and the servers are left alone.
    return out;
  }
  const std::string refusal =
      resp.Code == 200 ? "" : master::Refusal(master::kUsersPath, resp.Code, Text(resp.Msg));
  // A refusal that carries data changes nothing. One without data goes on below as an empty list,
  // which removes the registry's servers.
  if (resp.Code != 200 && resp.Data.has_value()) {
    platform::LogError(refusal + "; the servers stay as they are");
    out.state = UserListOutcome::State::kRefused;
    return out;
  }
  out.state = UserListOutcome::State::kApplied;

  std::vector<master::UserNode> users;
  if (resp.Data) users = std::move(*resp.Data);
  out.listed = users.size();
  // The keys decide what survives: with keys A and B listed and A, B and C in the registry, only C
  // is removed.
  const std::vector<std::string> keys = StartUsers(users, out.started);
  for (const auto& [key, flag] : clients().Snapshot()) {
    if (!utils::InArrayString(keys, key)) {
      clients().Remove(key);
      ++out.removed;
    }
  }
  if (resp.Code != 200) {
    platform::LogError(refusal + "; taken as an empty user list: " + Servers(out.removed) +
                       " removed");
  } else {
    // Only a list that came with code 200 replaces the stored one, so an empty list taken from a
    // refusal does not wipe what a later start-up may need.
    StoreUsers(users);
  }
  return out;
}

size_t ServeStoredUsers() {
  std::optional<StoredUsers> stored = LoadStoredUsers();
  if (!stored) return 0;
  size_t started = 0;
  // Data can be dereferenced because LoadStoredUsers rejects a file without it. The returned keys
  // are not used, as nothing is removed here.
  StartUsers(*stored->Data, started);
  platform::LogWarning("the panel's user list is out of reach: serving the " +
                       std::to_string(stored->Data->size()) + " users stored at " +
                       platform::json::FormatTime(stored->SavedAt) + " (" + kStoredUsersFile +
                       "), " + Servers(started) + " started");
  return started;
}

// Builds one line from both outcomes, for example "synchronised: 2 users listed, 1 started, 0
// removed, 2 servers running; reported 2 entries, 1500 bytes".
std::string SyncSummary(const ReportOutcome& report, const UserListOutcome& users) {
  std::string text = "synchronised: ";
  switch (users.state) {
    case UserListOutcome::State::kApplied:
      text += std::to_string(users.listed) + (users.listed == 1 ? " user" : " users") +
              " listed, " + std::to_string(users.started) + " started, ";
      break;
    case UserListOutcome::State::kRefused:
      text += "user list refused, ";
      break;
    case UserListOutcome::State::kFailed:
      text += "user list not fetched, ";
      break;
  }
  // Removals by the limit list and by the user list are added up, while the running count is read
  // from the registry now, not when the run ended.
  text += std::to_string(users.removed + report.removed) + " removed, " +
          Servers(clients().Count().running) + " running; ";
  const std::string counted = std::to_string(report.entries) +
                              (report.entries == 1 ? " entry, " : " entries, ") +
                              std::to_string(report.bytes) + " bytes";
  switch (report.state) {
    case ReportOutcome::State::kNoIdentity:
      text += "no report without an identity";
      break;
    case ReportOutcome::State::kNothing:
      text += "nothing to report";
      break;
    case ReportOutcome::State::kSent:
      text += "reported " + counted;
      break;
    case ReportOutcome::State::kFailed:
      text += "report of " + counted + " failed";
      break;
  }
  return text;
}

}  // namespace control
