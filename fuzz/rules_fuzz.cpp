// The outbound rules' compiler. Input: two bytes that pick a port and an
// address, then the text of a rules file. Whatever the text, the parse
// either compiles or names each bad line in order; a compiled set answers
// every query, and a name it decides before a lookup is decided so for the
// address the name turns out to have.
#include "fuzz/fuzz_util.h"
#include "platform/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint16_t port = in.U16();
  const std::string text = in.Rest();
  const platform::rules::Parsed parsed = platform::rules::Parse(text);

  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++lines;
  FUZZ_CHECK(parsed.problems.size() <= platform::rules::kMaxProblems);
  FUZZ_CHECK(parsed.problem_lines >= parsed.problems.size());
  FUZZ_CHECK(static_cast<bool>(parsed.rules) == (parsed.problem_lines == 0));
  std::uint32_t last = 0;
  for (const platform::rules::Problem& p : parsed.problems) {
    FUZZ_CHECK(p.line > last && p.line <= lines);
    FUZZ_CHECK(!p.text.empty() && p.text.size() < 512);
    last = p.line;
  }
  if (!parsed.rules) return 0;

  const platform::rules::RuleSet& rules = *parsed.rules;
  FUZZ_CHECK(rules.Size() <= lines);
  namespace ip = boost::asio::ip;
  const ip::address addresses[] = {
      ip::make_address_v4(static_cast<std::uint32_t>(port) * 65537u),
      ip::make_address("::ffff:10.1.2.3"),
      ip::make_address("2001:db8::1"),
      ip::address_v4::any(),
      ip::address_v4::broadcast(),
      ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
  };
  const std::string names[] = {"", "example.org", "A.B.Example.ORG.", "x", "a.b.c.d.e.f"};
  for (const std::string& name : names) {
    const platform::rules::Hit any = rules.MatchAnyAddress(name, port);
    for (const ip::address& a : addresses) {
      const platform::rules::Hit hit = rules.Match(name, a, port);
      FUZZ_CHECK(hit.line <= lines);
      if (any) FUZZ_CHECK(hit.line == any.line && hit.deny == any.deny);
    }
  }
  return 0;
}
