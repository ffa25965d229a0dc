/*
 * Checks the rule parser and the compiled set it yields: rule texts go through Parse, and targets
 * made of a name, an address and a port are then put to Match or MatchAnyAddress. Expected hits
 * are line numbers of the rule text, counted from 1 with comment and blank lines included, so a
 * mistake in precedence shows up as a wrong line. Bad input is judged by the problem list instead,
 * and one bad line is enough to leave no rule set. The randomised test keeps a naive list of rules
 * beside the text and demands the same answer from both.
 */
#include "platform/rules.h"

#include <gtest/gtest.h>

#include <random>

namespace platform::rules {
namespace {

namespace ip = boost::asio::ip;

// gtest evaluates the streamed operands only when the check fails, so front() is reached only when
// the list has an entry. EXPECT doesn't end the test: after a bad text the caller goes on with
// whatever pointer Parse gave.
std::shared_ptr<const RuleSet> Compiled(std::string_view text) {
  Parsed p = Parse(text);
  EXPECT_TRUE(p.problems.empty()) << p.problems.front().line << ": " << p.problems.front().text;
  return p.rules;
}

TEST(Rules, FirstMatchingLineDecidesAcrossKinds) {
  const auto rules = Compiled(R"(# outbound rules
deny port 25,465,587          # outgoing mail
deny port 6881-6889
deny net 203.0.113.0/24       # a provider's own range
deny name *.Example.ORG.      # a name and its subdomains
allow net 10.1.2.0/24         # an exception placed before a broader deny
deny net 10.0.0.0/8
allow name ok.blocked.test
deny name blocked.test, *.bad.test
deny net 2001:db8::/32
allow port 8080
deny net ::ffff:192.0.2.0/120
deny net 198.51.100.7
allow net 0.0.0.0/0
deny port 22
)");
  // A null set has to end the test here, since the lines below dereference it.
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->Size(), 14u);
  struct Case {
    std::string name;  // as the client named it; empty for an address
    std::string address;
    uint16_t port;
    uint32_t line;  // 0: no rule
    bool deny;
  };
  const Case cases[] = {
      {"", "93.184.216.34", 25, 2, true},
      {"", "93.184.216.34", 587, 2, true},
      {"", "93.184.216.34", 588, 14, false},  // the catch-all allow
      {"", "93.184.216.34", 6881, 3, true},
      {"", "93.184.216.34", 6889, 3, true},
      {"", "93.184.216.34", 6890, 14, false},
      {"", "203.0.113.9", 443, 4, true},
      {"", "203.0.114.9", 443, 14, false},
      {"", "::ffff:203.0.113.9", 443, 4, true},  // IPv4-mapped: the IPv4 address
      // Names, letter case and a final dot aside, with their subdomains.
      {"example.org", "93.184.216.34", 443, 5, true},
      {"WWW.example.org.", "93.184.216.34", 443, 5, true},
      {"a.b.example.org", "93.184.216.34", 443, 5, true},
      {"notexample.org", "93.184.216.34", 443, 14, false},
      {"example.org.evil", "93.184.216.34", 443, 14, false},
      // The exception comes first; the broader deny catches the rest.
      {"", "10.1.2.200", 443, 6, false},
      {"", "10.1.3.1", 443, 7, true},
      {"", "10.255.255.255", 443, 7, true},
      {"", "11.0.0.0", 443, 14, false},
      // A port rule before it wins over the exception.
      {"", "10.1.2.200", 25, 2, true},
      // Exact names match only themselves; *. also the name itself.
      {"ok.blocked.test", "93.184.216.34", 443, 8, false},
      {"blocked.test", "93.184.216.34", 443, 9, true},
      {"x.blocked.test", "93.184.216.34", 443, 14, false},
      {"bad.test", "93.184.216.34", 443, 9, true},
      {"x.y.bad.test", "93.184.216.34", 443, 9, true},
      // A name that resolves into a denied network: the address decides.
      {"harmless.test", "10.9.9.9", 443, 7, true},
      {"harmless.test", "2001:db8::1", 443, 10, true},
      {"harmless.test", "2001:db9::1", 443, 0, false},  // 0.0.0.0/0 is IPv4's alone
      // The IPv4-mapped network is the IPv4 one.
      {"", "192.0.2.77", 443, 12, true},
      {"", "198.51.100.7", 443, 13, true},
      {"", "198.51.100.8", 443, 14, false},
      {"", "2001:db9::1", 8080, 11, false},
      // After the catch-all allow, nothing below is reached.
      {"", "93.184.216.34", 22, 14, false},
  };
  for (const Case& c : cases) {
    // The name goes in as written in the case, capitals and final dot included, so ignoring them
    // is up to Match.
    const Hit h = rules->Match(c.name, ip::make_address(c.address), c.port);
    EXPECT_EQ(h.line, c.line) << c.name << " " << c.address << ":" << c.port;
    EXPECT_EQ(h.deny, c.deny) << c.name << " " << c.address << ":" << c.port;
  }
}

TEST(Rules, NoRuleMatchesMeansNoHit) {
  const auto rules = Compiled("deny port 25\ndeny net 2001:db8::/32\ndeny name x.test\n");
  EXPECT_FALSE(rules->Match("", ip::make_address("192.0.2.1"), 80));
  EXPECT_FALSE(rules->Match("y.test", ip::make_address("2001:db9::1"), 80));
  // A text without rules still compiles: it gives an empty set, not a null pointer, and a lookup
  // in it finds nothing.
  const auto empty = Compiled("# nothing but comments\n\n   \n");
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_FALSE(empty->Match("x.test", ip::make_address("::1"), 0));
}

TEST(Rules, ANameIsDecidedBeforeItsLookupOnlyWhenNoNetworkRuleComesFirst) {
  const auto rules = Compiled(
      "deny port 25\n"
      "deny name early.test\n"
      "allow net 192.0.2.0/24\n"
      "deny name late.test\n"
      "allow name *.fine.test\n");
  EXPECT_EQ(rules->MatchAnyAddress("x.test", 25).line, 1u);
  EXPECT_EQ(rules->MatchAnyAddress("early.test", 80).line, 2u);
  EXPECT_TRUE(rules->MatchAnyAddress("early.test", 80).deny);
  // An address of 192.0.2.0/24 would be allowed by line 3 first.
  EXPECT_FALSE(rules->MatchAnyAddress("late.test", 80));
  EXPECT_FALSE(rules->MatchAnyAddress("a.fine.test", 80));
  EXPECT_FALSE(rules->MatchAnyAddress("other.test", 80));
  EXPECT_EQ(rules->Match("late.test", ip::make_address("192.0.2.1"), 80).line, 3u);
  EXPECT_EQ(rules->Match("late.test", ip::make_address("192.0.3.1"), 80).line, 4u);
}

// The messages are compared word for word, so rewording one in the parser means changing it here
// as well.
TEST(Rules, EveryBadLineIsNamedWithWhatIsWrong) {
  struct Case {
    std::string line;
    std::string problem;
  };
  const Case cases[] = {
      {"permit port 25", "\"permit\" is not allow or deny"},
      {"Deny port 25", "\"Deny\" is not allow or deny"},
      {"deny", "port, net or name missing after deny"},
      {"deny nett 10.0.0.0/8", "\"nett\" is not port, net or name"},
      {"deny port", "port values missing"},
      {"deny port 25,,26", "an empty value in the list (two commas, or one at an end)"},
      {"deny port 25,", "an empty value in the list (two commas, or one at an end)"},
      {"deny port 65536", "\"65536\" is not a port (0 to 65535)"},
      {"deny port -1", "\"-1\" is not a range of ports (low-high, 0 to 65535)"},
      {"deny port 30-20", "\"30-20\" is not a range of ports (low-high, 0 to 65535)"},
      {"deny port 25 465", "\"25 465\" holds blanks: values are separated by commas"},
      {"deny net 10.0.0.0/33", "\"10.0.0.0/33\" is not a network (address/length, or an address)"},
      {"deny net 10.0.0/8", "\"10.0.0/8\" is not a network (address/length, or an address)"},
      {"deny net example.org", "\"example.org\" is not a network (address/length, or an address)"},
      {"deny net fe80::1%eth0",
       "\"fe80::1%eth0\" is not a network (address/length, or an address)"},
      {"deny net 10.1.2.3/8", "\"10.1.2.3/8\" has bits set past its length (10.0.0.0/8?)"},
      {"deny net 2001:db8::1/32",
       "\"2001:db8::1/32\" has bits set past its length (2001:db8::/32?)"},
      {"deny name ex ample.org", "\"ex ample.org\" holds blanks: values are separated by commas"},
      {"deny name *",
       "\"*\" is not a name (letters, digits, - and _ in labels separated by dots), "
       "nor *. and one"},
      {"deny name a..b",
       "\"a..b\" is not a name (letters, digits, - and _ in labels separated by "
       "dots), nor *. and one"},
      {"deny name *.*.b",
       "\"*.*.b\" is not a name (letters, digits, - and _ in labels separated by "
       "dots), nor *. and one"},
      {"deny name " + std::string(64, 'x') + ".test",
       "\"" + std::string(64, 'x') +
           "\"… is not a name (letters, digits, - and _ in labels "
           "separated by dots), nor *. and one"},
      {"deny name " + std::string(100, 'x'),
       "\"" + std::string(64, 'x') +
           "\"… is not a name (letters, digits, - and _ in labels "
           "separated by dots), nor *. and one"},
  };
  for (const Case& c : cases) {
    // The bad line between two good ones: its own number, and nothing compiled.
    const Parsed p = Parse("deny port 1\n\n" + c.line + "   # a comment\nallow port 2\n");
    EXPECT_FALSE(p.rules) << c.line;
    // The checks below read problems[0], so a different count has to stop the test first.
    ASSERT_EQ(p.problems.size(), 1u) << c.line;
    // The blank second line is counted too, which makes the bad line the third.
    EXPECT_EQ(p.problems[0].line, 3u) << c.line;
    EXPECT_EQ(p.problems[0].text, c.problem) << c.line;
  }
}

// Even values of i give the bad lines, which are the odd line numbers 1, 3, 5 and so on: 125 of
// 250. The list stops at kMaxProblems while problem_lines goes on counting. The hundredth bad line
// is 2 * 100 - 1 = 199, the last one listed.
TEST(Rules, ProblemsBeyondTheFirstHundredAreCounted) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += i % 2 ? "deny port 1\n" : "deny port x\n";
  const Parsed p = Parse(text);
  EXPECT_FALSE(p.rules);
  EXPECT_EQ(p.problems.size(), kMaxProblems);
  EXPECT_EQ(p.problem_lines, 125u);
  EXPECT_EQ(p.problems.back().line, 199u);
}

// Random rules over a small world against a plain first-match walk: the
// compiled ranges and names must give the same line for every target.
TEST(Rules, CompiledSetAgreesWithAPlainWalkOverRandomRules) {
  // The seed is fixed and the standard defines mt19937's output, so a failing round comes back on
  // each run. The plain remainder in pick keeps that true, whereas the standard distributions may
  // differ between libraries.
  std::mt19937 rng(29);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The names nest, so that a *. rule for one also covers others: *.a.test takes in b.a.test and
  // c.b.a.test.
  const char* names[] = {"a.test", "b.a.test", "c.b.a.test", "x.test", "test"};
  for (int round = 0; round < 40; ++round) {
    struct Plain {
      // 'p' is a port rule, 'n' a network, 'm' a name.
      char kind;
      uint32_t low, high;  // ports, or an IPv4 range in 10.0.0.0/24
      std::string name;
      bool below;
      bool deny;
    };
    std::vector<Plain> plain;
    std::string text;
    for (int i = 0; i < 30; ++i) {
      // Braced initialisers are evaluated left to right, so the kind is drawn before the verdict
      // and the sequence of draws stays fixed.
      Plain r{"pnm"[pick(3)], 0, 0, "", false, pick(2) == 0};
      text += r.deny ? "deny " : "allow ";
      if (r.kind == 'p') {
        r.low = static_cast<uint32_t>(pick(40));
        // About a third of the port rules may span up to 14 further ports; the others are written
        // as a range of one, such as 7-7.
        r.high = r.low + static_cast<uint32_t>(pick(3) == 0 ? pick(15) : 0);
        text += "port " + std::to_string(r.low) + "-" + std::to_string(r.high);
      } else if (r.kind == 'n') {
        const int length = 24 + pick(9);
        const uint32_t size = 1u << (32 - length);
        // Parse rejects networks with bits set past their length, so the start is rounded down to
        // a multiple of the size. With length 26 the size is 64, and a draw of 200 becomes 192,
        // giving the range 192 to 255.
        r.low = static_cast<uint32_t>(pick(256)) & ~(size - 1);
        r.high = r.low + size - 1;
        text += "net 10.0.0." + std::to_string(r.low) + "/" + std::to_string(length);
      } else {
        r.name = names[pick(5)];
        r.below = pick(2) == 0;
        text += std::string("name ") + (r.below ? "*." : "") + r.name;
      }
      text += "\n";
      // One rule is one line of text, so the rule at index i stands on line i + 1.
      plain.push_back(r);
    }
    const auto rules = Compiled(text);
    ASSERT_TRUE(rules);
    for (int t = 0; t < 300; ++t) {
      const uint32_t host = static_cast<uint32_t>(pick(256));
      const uint16_t port = static_cast<uint16_t>(pick(45));
      const std::string name = pick(4) == 0 ? "" : names[pick(5)];
      Hit want;
      // Ending at the first hit, allow or deny, is what makes this a first-match walk; otherwise
      // later rules would overwrite the answer.
      for (std::size_t i = 0; i < plain.size() && !want; ++i) {
        const Plain& r = plain[i];
        bool match = false;
        if (r.kind == 'p') match = port >= r.low && port <= r.high;
        if (r.kind == 'n') match = host >= r.low && host <= r.high;
        if (r.kind == 'm' && !name.empty()) {
          // The added dot ties the suffix to a label boundary, so a name that merely ends in the
          // same letters isn't taken for a subdomain.
          match = name == r.name || (r.below && name.ends_with("." + r.name));
        }
        if (match) want = Hit{static_cast<uint32_t>(i + 1), r.deny};
      }
      const Hit got = rules->Match(name, ip::make_address_v4(0x0a000000u | host), port);
      ASSERT_EQ(got.line, want.line) << text << name << " 10.0.0." << host << ":" << port;
      ASSERT_EQ(got.deny, want.deny);
    }
  }
}

TEST(Rules, WholeAddressSpacesAndTheirEdges) {
  const auto rules = Compiled(
      "deny net 255.255.255.255\n"
      "deny net ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128\n"
      "deny port 65535\n"
      "deny net 0.0.0.0\n"
      "allow net ::/0\n"
      "allow net 0.0.0.0/0\n"
      "deny port 0-65535\n");
  EXPECT_EQ(rules->Match("", ip::make_address("255.255.255.255"), 1).line, 1u);
  EXPECT_EQ(rules->Match("", ip::make_address("255.255.255.254"), 1).line, 6u);
  EXPECT_EQ(rules->Match("", ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1).line,
            2u);
  EXPECT_EQ(rules->Match("", ip::make_address("::"), 65535).line, 3u);
  EXPECT_EQ(rules->Match("", ip::make_address("0.0.0.0"), 1).line, 4u);
  EXPECT_EQ(rules->Match("", ip::make_address("::"), 1).line, 5u);
  EXPECT_EQ(rules->Match("", ip::make_address("0.0.0.1"), 0).line, 6u);
}

}  // namespace
}  // namespace platform::rules
