/*
 * Turns the text of a rule list into lookup tables and answers queries from them with the lowest
 * matching line. Parse cuts the text into lines and AddRule hands each value to the parser for its
 * kind, which adds ranges or names to one shared Builder. Build then compiles these into the
 * RuleSet, and only when no line had a problem. A query looks in each table that applies on its
 * own, and Earlier merges the hits, so the order of rules holds across kinds though each kind is
 * stored apart.
 */
#include "platform/rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <queue>
#include <utility>

#include "platform/json.h"
#include "platform/text.h"

namespace platform::rules {

Hit Earlier(Hit a, Hit b) {
  if (!a) return b;
  if (!b) return a;
  return a.line <= b.line ? a : b;
}

template <class Key>
Ranges<Key> Ranges<Key>::Of(std::vector<Range> ranges, Key top) {
  // A sweep over the points where a range begins or ends: at each, the
  // first rule among the ranges that cover it. The heap holds the ranges
  // begun so far by line; one that has ended leaves it when it comes up.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.low < b.low; });
  std::vector<Key> points;
  points.reserve(ranges.size() * 2);
  for (const Range& r : ranges) {
    points.push_back(r.low);
    // The point just past the range, where its rule stops counting. At `top` there is no key after
    // it, and for a key type filled to its maximum the sum would wrap to 0.
    if (r.high != top) points.push_back(r.high + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // A priority_queue keeps its greatest element on top, so the comparison is reversed to bring up
  // the lowest line.
  auto later = [&](std::size_t a, std::size_t b) {
    return ranges[a].hit.line > ranges[b].hit.line;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> open(later);
  Ranges out;
  std::size_t next = 0;
  for (const Key p : points) {
    // Comparing with == is enough: each low is itself a point, and both lists ascend, so no range
    // is passed over.
    for (; next < ranges.size() && ranges[next].low == p; ++next) open.push(next);
    while (!open.empty() && ranges[open.top()].high < p) open.pop();
    // The top has begun at or before p and ends at or after it, so it covers p. Ended ranges may
    // remain deeper in the heap; they are dropped if they reach the top.
    const Hit h = open.empty() ? Hit{} : ranges[open.top()].hit;
    // Neighbours with the same rule are one range.
    if (out.hits_.empty() ? static_cast<bool>(h) : h.line != out.hits_.back().line) {
      out.starts_.push_back(p);
      out.hits_.push_back(h);
    }
  }
  out.starts_.shrink_to_fit();
  out.hits_.shrink_to_fit();
  return out;
}

template <class Key>
Hit Ranges<Key>::At(Key k) const {
  // Finds the first start past k; the entry before it covers k. With starts 10, 15, 31, key 20
  // stops at 31 and takes the entry of 15, while key 5 stops at the beginning and has no rule.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), k);
  if (it == starts_.begin()) return {};
  return hits_[static_cast<std::size_t>(it - starts_.begin()) - 1];
}

namespace {

using V6Key = unsigned __int128;

// The first byte ends up highest, so keys sort as addresses do and a network is one unbroken range
// of keys.
V6Key KeyOf(const boost::asio::ip::address_v6& a) {
  V6Key k = 0;
  for (const uint8_t b : a.to_bytes()) k = k << 8 | b;
  return k;
}

// The address as its key and family: an IPv4-mapped IPv6 address counts as
// the IPv4 address it carries.
bool AsV4(const boost::asio::ip::address& a, uint32_t& v4) {
  if (a.is_v4()) {
    v4 = a.to_v4().to_uint();
    return true;
  }
  if (a.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_uint();
    return true;
  }
  return false;
}

// Names are at most 253 characters, and a final dot; a client's longer
// name is matched through a text of its own.
constexpr std::size_t kNameBuffer = 256;

// `name` in small letters without a final dot, in `buf` when it fits.
std::string_view Normalised(std::string_view name, std::array<char, kNameBuffer>& buf,
                            std::string& spill) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // The returned view points into `buf` or `spill`, so the caller must keep both alive while using
  // it.
  char* out = buf.data();
  if (name.size() > buf.size()) {
    spill.resize(name.size());
    out = spill.data();
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {out, name.size()};
}

}  // namespace

Hit RuleSet::MatchName(std::string_view name) const {
  if (names_.empty() || name.empty()) return {};
  std::array<char, kNameBuffer> buf;
  std::string spill;
  std::string_view n = Normalised(name, buf, spill);
  Hit h;
  if (auto it = names_.find(n); it != names_.end()) h = it->second.self;
  // Then the names it lies below: after each dot.
  for (std::size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.', dot + 1)) {
    // For a.b.example.org this tries b.example.org, example.org and org. The search can't stop at
    // the first find, since a shorter name may carry an earlier line.
    if (auto it = names_.find(n.substr(dot + 1)); it != names_.end()) {
      h = Earlier(h, it->second.below);
    }
  }
  return h;
}

Hit RuleSet::MatchNameAndPort(std::string_view name, uint16_t port) const {
  return Earlier(ports_.At(port), MatchName(name));
}

Hit RuleSet::Match(std::string_view name, const boost::asio::ip::address& address,
                   uint16_t port) const {
  uint32_t v4 = 0;
  // AsV4 fills `v4` before the lookup reads it, and to_v6 is reached only for an address that is
  // not IPv4, for which it would throw.
  const Hit net = AsV4(address, v4) ? v4_.At(v4) : v6_.At(KeyOf(address.to_v6()));
  return Earlier(net, MatchNameAndPort(name, port));
}

Hit RuleSet::MatchAnyAddress(std::string_view name, uint16_t port) const {
  const Hit h = MatchNameAndPort(name, port);
  return h.line < first_net_line_ ? h : Hit{};
}

// Gathers the rules line by line, then compiles them.
struct Builder {
  std::vector<Ranges<uint32_t>::Range> ports, v4;
  std::vector<Ranges<V6Key>::Range> v6;
  detail::Names names;
  std::size_t rules = 0;
  uint32_t first_net_line = UINT32_MAX;

  // Moves the gathered lists out, so a Builder is good for one call.
  std::shared_ptr<const RuleSet> Build() {
    auto set = std::make_shared<RuleSet>();
    set->rules_ = rules;
    set->first_net_line_ = first_net_line;
    set->ports_ = Ranges<uint32_t>::Of(std::move(ports), 65535);
    set->v4_ = Ranges<uint32_t>::Of(std::move(v4), UINT32_MAX);
    set->v6_ = Ranges<V6Key>::Of(std::move(v6), ~V6Key{0});
    set->names_ = std::move(names);
    return set;
  }
};

namespace {

// A value for a problem's text: quoted, and cut short when long.
std::string Shown(std::string_view value) {
  constexpr std::size_t kShown = 64;
  std::string out;
  json::AppendString(out, value.substr(0, kShown));
  if (value.size() > kShown) out += "…";
  return out;
}

bool Number(std::string_view text, uint64_t max, uint64_t& out) {
  // 20 digits are the length of the largest uint64_t. The check on `end` refuses trailing text
  // such as "80x". `out` may already be written when the answer is false, so callers use it only
  // on true.
  if (text.empty() || text.size() > 20) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// Each parser adds the value's ranges for `hit`, or says what is wrong.
std::string AddPorts(std::string_view v, Hit hit, Builder& b) {
  // Splits at the first dash: "-5" fails on an empty low end, and "1-2-3" because "2-3" isn't a
  // whole number.
  const std::size_t dash = v.find('-');
  uint64_t low = 0, high = 0;
  if (dash == std::string_view::npos) {
    if (!Number(v, 65535, low)) return Shown(v) + " is not a port (0 to 65535)";
    high = low;
  } else if (!Number(v.substr(0, dash), 65535, low) || !Number(v.substr(dash + 1), 65535, high) ||
             low > high) {
    return Shown(v) + " is not a range of ports (low-high, 0 to 65535)";
  }
  b.ports.push_back({static_cast<uint32_t>(low), static_cast<uint32_t>(high), hit});
  return {};
}

std::string AddNet(std::string_view v, Hit hit, Builder& b) {
  const std::string wrong = Shown(v) + " is not a network (address/length, or an address)";
  const std::size_t slash = v.find('/');
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(v.substr(0, slash)), ec);
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return wrong;
  const uint64_t bits = address.is_v4() ? 32 : 128;
  uint64_t length = bits;
  if (slash != std::string_view::npos && !Number(v.substr(slash + 1), bits, length)) return wrong;
  // An IPv4-mapped network is the IPv4 network, as its addresses are.
  if (address.is_v6() && address.to_v6().is_v4_mapped() && length >= 96) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return AddNet(v4.to_string() + "/" + std::to_string(length - 96), hit, b);
  }
  auto add = [&](auto key, auto& ranges, auto top) {
    using Key = decltype(key);
    // The bits past the length: for IPv4 and /24, 0xFF. A full length is handled apart because
    // shifting by the whole width of a type is undefined.
    const Key host = length == bits ? Key{0} : top >> length;
    if ((key & host) != 0) {
      // A typing error as likely as a wider network meant: say which.
      const Key net = key & ~host;
      std::string shown;
      if constexpr (sizeof(Key) == 4) {
        shown = boost::asio::ip::address_v4(net).to_string();
      } else {
        boost::asio::ip::address_v6::bytes_type bytes;
        // Undoes KeyOf: byte 15 takes the lowest 8 bits, byte 0 the highest.
        for (int i = 15; i >= 0; --i)
          bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(net >> (8 * (15 - i)));
        shown = boost::asio::ip::address_v6(bytes).to_string();
      }
      return Shown(v) + " has bits set past its length (" + shown + "/" + std::to_string(length) +
             "?)";
    }
    ranges.push_back({key, static_cast<Key>(key | host), hit});
    // Spelled out because every return of the lambda must deduce the same type.
    return std::string();
  };
  // Noted even if `add` then refuses the value, which has no effect, as a problem on any line
  // keeps the set from being built.
  b.first_net_line = std::min(b.first_net_line, hit.line);
  if (address.is_v4()) return add(address.to_v4().to_uint(), b.v4, UINT32_MAX);
  return add(KeyOf(address.to_v6()), b.v6, ~V6Key{0});
}

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string AddName(std::string_view v, Hit hit, Builder& b) {
  std::string name = AsciiLower(v);
  const bool below = name.starts_with("*.");
  if (below) name.erase(0, 2);
  if (name.ends_with('.')) name.pop_back();
  // One final dot is already gone, so another here means an empty last label.
  bool ok = !name.empty() && name.size() <= 253 && !name.ends_with('.');
  std::size_t label = 0;  // the length of the label so far
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    // Labels of 1 to 63 characters.
    label = name[i] == '.' ? 0 : label + 1;
    ok = (NameCharacter(name[i]) || (name[i] == '.' && i > 0 && name[i - 1] != '.')) && label <= 63;
  }
  if (!ok) {
    return Shown(v) +
           " is not a name (letters, digits, - and _ in labels separated by dots), nor *. and one";
  }
  detail::NameHits& h = b.names[name];
  h.self = Earlier(h.self, hit);
  if (below) h.below = Earlier(h.below, hit);
  return {};
}

// What is wrong with the rule `line`, or nothing.
std::string AddRule(std::string_view line, Hit hit, Builder& b) {
  // Takes the next word off the front of `line`; gives an empty one when nothing is left, which is
  // how a missing kind is noticed.
  const auto word = [&] {
    line = Trim(line);
    const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
    const std::string_view w = line.substr(0, end);
    line.remove_prefix(end);
    return w;
  };
  const std::string_view verdict = word();
  if (verdict != "allow" && verdict != "deny") {
    return Shown(verdict) + " is not allow or deny";
  }
  // Has to be set before the parsers run, since they copy `hit` into what they store.
  hit.deny = verdict == "deny";
  const std::string_view kind = word();
  std::string (*add)(std::string_view, Hit, Builder&) = nullptr;
  if (kind == "port") {
    add = AddPorts;
  } else if (kind == "net") {
    add = AddNet;
  } else if (kind == "name") {
    add = AddName;
  } else {
    return kind.empty() ? "port, net or name missing after " + std::string(verdict)
                        : Shown(kind) + " is not port, net or name";
  }
  line = Trim(line);
  if (line.empty()) return std::string(kind) + " values missing";
  // Values are separated by commas, and blanks around them are nothing.
  for (;;) {
    const std::size_t comma = std::min(line.find(','), line.size());
    const std::string_view value = Trim(line.substr(0, comma));
    if (value.empty()) return "an empty value in the list (two commas, or one at an end)";
    if (value.find_first_of(kBlanks) != std::string_view::npos) {
      return Shown(value) + " holds blanks: values are separated by commas";
    }
    // Values before a wrong one stay in the Builder; Parse discards it whole in that case.
    if (std::string wrong = add(value, hit, b); !wrong.empty()) return wrong;
    // Tested after the value is handled, so "25," goes round once more and is reported for its
    // empty end.
    if (comma == line.size()) break;
    line.remove_prefix(comma + 1);
  }
  // Counts lines, not values: "deny port 25,465,587" is one rule.
  ++b.rules;
  return {};
}

}  // namespace

Parsed Parse(std::string_view text) {
  Builder b;
  Parsed out;
  uint32_t number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; `end` is then the text's size, and end + 1 would run past
    // it.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (std::string wrong = AddRule(line, Hit{number, false}, b); !wrong.empty()) {
      if (out.problems.size() < kMaxProblems) out.problems.push_back({number, std::move(wrong)});
      ++out.problem_lines;
    }
  }
  // All or nothing: one bad line leaves `rules` null. A text with no rules still gives a set, one
  // that matches nothing.
  if (out.problem_lines == 0) out.rules = b.Build();
  return out;
}

// The members of Ranges are defined in this source file, so the key types in use are instantiated
// here for callers elsewhere to link against.
template class Ranges<uint32_t>;
template class Ranges<V6Key>;

}  // namespace platform::rules
