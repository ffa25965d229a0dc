/*
 * Keeps a list of node identities in a JSON file and turns entries into encrypted identity text
 * and back. Each change is a full cycle: LoadState reads the file into a PanelState, the caller
 * alters it in memory, and SaveState writes the whole list again. IssueIdentity runs that cycle to
 * add a node. PickNode and NodeFromIdentityText are two ways to get a NodeEntry, from a loaded
 * state or from a node's own text without the state file. Node id 0 means "no id" throughout, so
 * real ids start at 1.
 */
#include "devpanel/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devpanel/crypto.h"

namespace devpanel {
namespace json = boost::json;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing key and a value of another type both give an empty string, so a port stored as the
// number 8000 instead of "8000" reads as empty.
std::string Text(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Falls back to 0 when the key is missing, isn't a number or doesn't fit T exactly: with T =
// uint64_t, both -1 and 2.5 give 0.
template <class T>
T Number(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (!v) return 0;
  boost::system::error_code ec;
  T n = v->to_number<T>(ec);
  return ec ? 0 : n;
}

}  // namespace

// Gaps are not filled: with ids 1 and 4 the next is 5. An empty list gives 1, which keeps 0 free
// as the "no id" value.
uint64_t PanelState::NextId() const {
  uint64_t top = 0;
  for (const auto& n : nodes) top = std::max(top, n.id);
  return top + 1;
}

// The pointer leads into the vector, so adding to `nodes` can invalidate it. If ids repeat, the
// first entry wins.
NodeEntry* PanelState::Find(uint64_t id) {
  for (auto& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

platform::Result<PanelState> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return PanelState{};
    return platform::Error("cannot read state file " + path + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(ss.str(), ec);
  // Points into `doc`, which must outlive the loop below. It stays null for a parse error, a
  // non-object document and a missing or non-array "nodes", so one check covers them all.
  const json::array* nodes = nullptr;
  if (!ec && doc.is_object()) {
    if (const auto* v = doc.get_object().if_contains("nodes")) nodes = v->if_array();
  }
  if (!nodes) return platform::Error("state file " + path + " is not a devpanel state");
  PanelState state;
  for (const auto& v : *nodes) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    NodeEntry n;
    n.id = Number<uint64_t>(o, "id");
    n.ip = Text(o, "ip");
    n.region = Text(o, "region");
    n.key = Text(o, "key");
    n.name = Text(o, "name");
    n.port_start = Text(o, "port_start");
    n.port_end = Text(o, "port_end");
    n.registered_at = Number<int64_t>(o, "registered_at");
    n.started_at = Number<int64_t>(o, "started_at");
    n.starts = Number<uint64_t>(o, "starts");
    state.nodes.push_back(std::move(n));
  }
  return state;
}

platform::Error SaveState(const std::string& path, const PanelState& state) {
  json::array nodes;
  for (const auto& n : state.nodes) {
    // The key names must match those LoadState reads; a mismatch would load as empty or 0 without
    // an error.
    nodes.push_back(json::object{{"id", n.id},
                                 {"ip", n.ip},
                                 {"region", n.region},
                                 {"key", n.key},
                                 {"name", n.name},
                                 {"port_start", n.port_start},
                                 {"port_end", n.port_end},
                                 {"registered_at", n.registered_at},
                                 {"started_at", n.started_at},
                                 {"starts", n.starts}});
  }
  std::string text = json::serialize(json::object{{"nodes", std::move(nodes)}}) + "\n";
  // Written beside the target and renamed over it, so a crash never leaves a
  // half-written state that would lose the keys of registered nodes.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Error("cannot write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  // write() may take only part of the text, so `done` tracks the progress and the next call
  // resumes there. A signal that interrupts the call before any byte is written just repeats it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before the cleanup calls, since those may change errno.
      platform::Error err("cannot write " + tmp + ": " + std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // The order matters: the data is flushed to disk before the rename makes it the current state.
  // The chain stops at the first failure, so a failed flush or close leaves the old file in place.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    platform::Error err("cannot save " + path + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

platform::Result<std::string> IssueIdentity(const std::string& state_path,
                                            const std::string& pwd_key, const std::string& host,
                                            const std::string& name, const std::string& port_start,
                                            const std::string& port_end, uint64_t* issued_id) {
  auto state = LoadState(state_path);
  if (!state) return state.Err();
  NodeEntry n;
  n.id = state->NextId();
  n.ip = host;
  n.region = "dev";
  n.key = RandomHex(16);
  n.name = name;
  n.port_start = port_start;
  n.port_end = port_end;
  n.registered_at = NowSeconds();
  // Key order id, ip, region, key: the node's identity record.
  std::string plain = json::serialize(
      json::object{{"id", n.id}, {"ip", n.ip}, {"region", n.region}, {"key", n.key}});
  // Encrypting comes before the save, so a key that EncryptIdentity rejects leaves the file
  // unchanged and uses up no id.
  auto text = EncryptIdentity(plain, pwd_key);
  if (!text) return text.Err();
  state->nodes.push_back(std::move(n));
  if (auto err = SaveState(state_path, *state)) return err;
  // `n` was moved from, so the id is read from the stored entry. The caller's variable is set only
  // once the save has succeeded.
  if (issued_id) *issued_id = state->nodes.back().id;
  return text;
}

// Returns a copy, so the result doesn't depend on `state` staying alive. With id 0, exactly one
// node must exist, since guessing among several could sign with the wrong key.
platform::Result<NodeEntry> PickNode(const PanelState& state, uint64_t id) {
  if (id != 0) {
    for (const auto& n : state.nodes) {
      if (n.id == id) return n;
    }
    return platform::Error("no node with id " + std::to_string(id) + " in the state file");
  }
  if (state.nodes.size() == 1) return state.nodes.front();
  if (state.nodes.empty()) return platform::Error("the state file holds no node yet");
  return platform::Error("the state file holds several nodes; choose one with --id");
}

platform::Result<NodeEntry> NodeFromIdentityText(std::string_view text,
                                                 const std::string& pwd_key) {
  auto plain = DecryptIdentity(text, pwd_key);
  if (!plain) return platform::Error("the identity doesn't decrypt with this pwdKey: " +
                                     plain.Err().Text());
  boost::system::error_code ec;
  json::value doc = json::parse(*plain, ec);
  const json::value* id = nullptr;
  if (!ec && doc.is_object()) id = doc.get_object().if_contains("id");
  NodeEntry n;
  // The conversion resets `ec` and sets it again when "id" isn't an exact unsigned number, so "7"
  // in quotes is refused just like 0.
  if (id) n.id = id->to_number<uint64_t>(ec);
  if (!id || ec || n.id == 0) return platform::Error("the identity has no node id");
  // A non-null `id` proves that `doc` is an object, so get_object() can't fail here.
  const auto& o = doc.get_object();
  n.key = Text(o, "key");
  if (n.key.empty()) return platform::Error("the identity has no key");
  // Unlike id and key, ip and region may be missing and are then empty. The remaining fields keep
  // their defaults, as they aren't part of the identity record.
  n.ip = Text(o, "ip");
  n.region = Text(o, "region");
  return n;
}

}  // namespace devpanel
