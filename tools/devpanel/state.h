// The devpanel's state file: the node identities it issued, so that a later
// `cmd` can sign for a node. JSON, written whole through a temporary file and
// a rename with mode 0600 (it holds node keys). Not locked: one writer at a
// time (the server, or `issue` before the server starts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace devpanel {

struct NodeEntry {
  uint64_t id = 0;
  std::string ip;
  std::string region;
  std::string key;  // the node's own key: signs the panel's commands to it
  std::string name;
  std::string port_start;
  std::string port_end;
  int64_t registered_at = 0;  // Unix seconds
  int64_t started_at = 0;     // last start announcement, Unix seconds; 0: never
  uint64_t starts = 0;        // start announcements seen
};

struct PanelState {
  std::vector<NodeEntry> nodes;

  uint64_t NextId() const;  // one above the highest id issued, from 1
  NodeEntry* Find(uint64_t id);
};

// A missing file is an empty state; an unreadable or malformed one is an
// error (so that it is never overwritten by mistake).
platform::Result<PanelState> LoadState(const std::string& path);
platform::Error SaveState(const std::string& path, const PanelState& state);

// Registers a node: adds a fresh identity (next id, ip = `host`, region
// "dev", random key) to the state file and returns the identity text the
// node stores (see EncryptIdentity). Nothing is saved when anything fails.
platform::Result<std::string> IssueIdentity(const std::string& state_path,
                                            const std::string& pwd_key, const std::string& host,
                                            const std::string& name, const std::string& port_start,
                                            const std::string& port_end, uint64_t* issued_id);

// The node to sign for: the one with `id`, or with `id` 0 the only one.
platform::Result<NodeEntry> PickNode(const PanelState& state, uint64_t id);

// The node to sign for, from the identity text the node itself keeps (its
// conf/system.text, whichever panel issued it), decrypted with its `pwd_key`:
// so that an operator of a real panel can sign a command by hand. Fails on a
// text that doesn't decrypt, or whose record lacks a numeric id or a key.
platform::Result<NodeEntry> NodeFromIdentityText(std::string_view text,
                                                 const std::string& pwd_key);

}  // namespace devpanel
