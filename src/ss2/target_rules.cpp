/*
 * Compiles the rules file and hands the result to threads through a mutex-guarded shared pointer
 * and a generation counter. A load reads, parses, then publishes; a file that yields no rules
 * stops short of publishing. Each reading thread keeps its own reference and refreshes it when the
 * counter has moved.
 */
#include "ss2/target_rules.h"

#include <atomic>
#include <mutex>

#include "metrics/metrics.h"
#include "platform/files.h"
#include "ss2/flag.h"

namespace ss2 {

namespace {

std::mutex published_mu;  // guards published
std::shared_ptr<const platform::rules::RuleSet> published;
// Moved on by every change, under published_mu; read without it.
std::atomic<uint64_t> generation{0};

// A thread's copy of the set in force, and the generation it was taken at.
struct Seen {
  // Equals the counter's starting value, so a thread asking before any change gets null without
  // locking.
  uint64_t generation = 0;
  std::shared_ptr<const platform::rules::RuleSet> rules;
};
thread_local Seen seen;

}  // namespace

RulesFile ReadTargetRules(const std::string& path) {
  RulesFile out;
  std::string text;
  if (platform::ReadError err = platform::ReadFile(path, text, kMaxRulesFile)) {
    out.problems.push_back(path + ": " + err.Text());
    return out;
  }
  platform::rules::Parsed parsed = platform::rules::Parse(text);
  for (const platform::rules::Problem& p : parsed.problems) {
    out.problems.push_back(path + ":" + std::to_string(p.line) + ": " + p.text);
  }
  // With 130 problem lines and 100 described, this adds "30 more lines with problems".
  if (parsed.problem_lines > parsed.problems.size()) {
    out.problems.push_back(path + ": " +
                           std::to_string(parsed.problem_lines - parsed.problems.size()) +
                           " more lines with problems");
  }
  out.rules = std::move(parsed.rules);
  return out;
}

void SetTargetRules(std::shared_ptr<const platform::rules::RuleSet> rules) {
  std::lock_guard lk(published_mu);
  published = std::move(rules);
  generation.fetch_add(1, std::memory_order_release);
}

const platform::rules::RuleSet* TargetRules() {
  const uint64_t now = generation.load(std::memory_order_acquire);
  if (now != seen.generation) {
    std::lock_guard lk(published_mu);
    seen.rules = published;
    // Read again under the lock to match the set just copied: had a change moved 4 to 5 meanwhile,
    // storing `now` would force a needless refresh.
    seen.generation = generation.load(std::memory_order_relaxed);
  }
  return seen.rules.get();
}

std::vector<std::string> LoadTargetRules() {
  const std::string& path = config().targetRules;
  if (path.empty()) {
    SetTargetRules(nullptr);
    return {};
  }
  RulesFile file = ReadTargetRules(path);
  // Must precede the move below, which empties `file.rules`.
  metrics::TargetRulesLoaded(file.rules != nullptr, file.rules ? file.rules->Size() : 0);
  if (file.rules) SetTargetRules(std::move(file.rules));
  return std::move(file.problems);
}

}  // namespace ss2
