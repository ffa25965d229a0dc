// The operator's outbound rules (the file that config().targetRules names)
// and their hand-over to the data plane.
//
// The control plane reads and compiles a file (ReadTargetRules) and puts
// its rules in force (SetTargetRules) as a whole: every later check on any
// thread sees the new set, or, if it began before, the old one; never a
// mix. A data-plane thread finds the set in force with one atomic load
// while nothing changes, and takes a lock only for its first check after a
// change. With no rules in force a check costs that load alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rules.h"

namespace ss2 {

// The largest rules file read, in bytes.
inline constexpr std::size_t kMaxRulesFile = 64 << 20;

struct RulesFile {
  // The compiled rules; null when the file has a problem.
  std::shared_ptr<const platform::rules::RuleSet> rules;
  // One line each: "<path>:<line>: <what is wrong>", or "<path>: <why it
  // can't be read>"; past the first 100, a line that counts the rest.
  std::vector<std::string> problems;
};

// Reads and compiles the rules file at `path` (relative to the working
// directory). Blocking: for the control plane.
RulesFile ReadTargetRules(const std::string& path);

// Puts `rules` in force (null: none) for every check from now on.
void SetTargetRules(std::shared_ptr<const platform::rules::RuleSet> rules);

// The rules in force, as the calling thread sees them: null when there are
// none. Valid until the thread's next call; never kept across a wait.
const platform::rules::RuleSet* TargetRules();

// Reads the file that config().targetRules names and puts its rules in
// force (none when it names none). A file that can't be read or has a
// problem leaves the rules in force as they are, and its problems come
// back. Connections already relayed are not touched: rules are checked
// when a target is dialled or a datagram sent. Counted in the metrics.
std::vector<std::string> LoadTargetRules();

}  // namespace ss2
