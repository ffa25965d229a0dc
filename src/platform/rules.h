// Outbound rules: an operator's list of where clients may go, one rule a
// line, evaluated in order, the first that matches wins, and a target that
// none matches is allowed.
//
//   deny port 25,465,587        # outgoing mail
//   deny net 203.0.113.0/24     # a provider's own range
//   deny name *.example.org     # the name and every name below it
//   allow net 10.1.2.0/24       # an exception before a broader deny
//   deny net 10.0.0.0/8
//
// A rule is `allow` or `deny`, a kind and its values, separated by commas:
// `port`: ports (0 to 65535) and ranges (6881-6889); `net`: IPv4 and IPv6
// networks (address/length; an address alone stands for itself); `name`:
// names, matched letter case aside and with or without a final dot, each
// exact or `*.` and a name for that name and every name below it. `#`
// starts a comment. Keywords are lower case.
//
// Parse compiles a text into an immutable RuleSet: ports and networks
// become sorted disjoint ranges, each carrying the first rule that covers
// it; names a hash map. A query costs a binary search over the ports and
// one over the networks of the address's family, and a map lookup per
// label of a name; memory grows with the rules, not with their ranges.
//
// Thread safety: a RuleSet never changes; any number of threads may query
// one at once.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::rules {

// The rule that matched: its line (from 1), and whether it denies; line 0
// is no rule.
struct Hit {
  uint32_t line = 0;
  bool deny = false;
  explicit operator bool() const { return line != 0; }
};

// The one of two hits whose rule comes first.
Hit Earlier(Hit a, Hit b);

// Sorted disjoint ranges of keys, each with the first rule that covers it.
template <class Key>
class Ranges {
 public:
  struct Range {
    Key low, high;  // both included
    Hit hit;
  };
  // From ranges that may overlap, over keys 0 to `top`.
  static Ranges Of(std::vector<Range> ranges, Key top);
  Hit At(Key k) const;
  std::size_t Size() const { return starts_.size(); }

 private:
  // hits_[i] covers starts_[i] up to the next start; keys before the first
  // start have none.
  std::vector<Key> starts_;
  std::vector<Hit> hits_;
};

namespace detail {
struct NameHits {
  Hit self;   // the name itself, from `name` or `*.name`
  Hit below;  // names below it, from `*.name`
};
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Names = std::unordered_map<std::string, NameHits, NameHash, std::equal_to<>>;
}  // namespace detail

class RuleSet {
 public:
  // The first rule that matches a target of `port` at `address`, named
  // `name` by the client (empty when it named the address).
  Hit Match(std::string_view name, const boost::asio::ip::address& address, uint16_t port) const;
  // The rule that decides for `name` at `port` whatever address the name
  // turns out to have: the first rule of ports or names that matches, when
  // no rule of networks comes before it; no hit otherwise.
  Hit MatchAnyAddress(std::string_view name, uint16_t port) const;
  // Rules (lines that hold one).
  std::size_t Size() const { return rules_; }

 private:
  friend struct Builder;
  Hit MatchName(std::string_view name) const;
  Hit MatchNameAndPort(std::string_view name, uint16_t port) const;

  std::size_t rules_ = 0;
  uint32_t first_net_line_ = UINT32_MAX;  // the first rule of networks
  Ranges<uint32_t> ports_;
  Ranges<uint32_t> v4_;
  Ranges<unsigned __int128> v6_;
  detail::Names names_;
};

// A line that doesn't make a rule: its number and what is wrong.
struct Problem {
  uint32_t line = 0;
  std::string text;
};

// The most problems a parse keeps; the lines past them are only counted.
inline constexpr std::size_t kMaxProblems = 100;

struct Parsed {
  // The rules, when no line had a problem; null otherwise.
  std::shared_ptr<const RuleSet> rules;
  std::vector<Problem> problems;  // the first kMaxProblems
  std::size_t problem_lines = 0;  // all of them
};

Parsed Parse(std::string_view text);

}  // namespace platform::rules
