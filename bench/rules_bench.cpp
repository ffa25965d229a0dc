// What the outbound rules cost a connection, beside the same checks with no
// rules in force (the reference, measured in the same run):
//   CheckAddress/R   the check of a target given as an address (the target
//                    policy, then R rules), as a TCP dial or a datagram makes it
//   CheckName/R      a target given as a name: the check before its lookup,
//                    then the check of the address it resolved to
//   Compile/R        reading R rules into a rule set, as a reload does, with
//                    the memory the set keeps as a counter
// R is 0 (no rules in force) or 10,000 (bench_support::GeneratedRules).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdlib>
#include <string>

#include "platform/rules.h"
#include "ss2/flag.h"
#include "ss2/net.h"
#include "ss2/target_rules.h"
#include "support/rules.h"

namespace {

namespace ip = boost::asio::ip;

// Puts `count` generated rules in force (none for 0).
void UseRules(std::size_t count) {
  ss2::config() = ss2::Config{};
  if (count == 0) {
    ss2::SetTargetRules(nullptr);
    return;
  }
  auto rules = platform::rules::Parse(bench_support::GeneratedRules(count)).rules;
  if (!rules) std::abort();  // a generated line that doesn't parse: nothing would be measured
  ss2::SetTargetRules(std::move(rules));
}

// Public addresses, some inside the generated networks and some not.
const std::array<ip::address, 8> kTargets = {
    ip::make_address("93.184.216.34"),   ip::make_address("20.30.40.50"),
    ip::make_address("104.16.1.1"),      ip::make_address("11.1.2.3"),
    ip::make_address("2001:db8:1:2::1"), ip::make_address("2606:4700::1111"),
    ip::make_address("126.255.0.1"),     ip::make_address("8.8.8.8")};

void CheckAddress(benchmark::State& state) {
  UseRules(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0, denied = 0;
  for (auto _ : state) {
    const auto ec = ss2::CheckTarget({}, kTargets[i++ % kTargets.size()], 8443);
    denied += ec ? 1 : 0;
    benchmark::DoNotOptimize(ec);
  }
  state.counters["denied"] =
      benchmark::Counter(static_cast<double>(denied) / static_cast<double>(state.iterations()));
}
BENCHMARK(CheckAddress)->Arg(0)->Arg(10000);

void CheckName(benchmark::State& state) {
  UseRules(static_cast<std::size_t>(state.range(0)));
  const std::array<std::string, 4> names = {"www.site17.example", "cdn.assets.example.com",
                                            "host28.test", "a.b.c.d.e.example.net"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& name = names[i % names.size()];
    auto ec = ss2::CheckName(name, 8443);
    if (!ec) ec = ss2::CheckTarget(name, kTargets[i % kTargets.size()], 8443);
    ++i;
    benchmark::DoNotOptimize(ec);
  }
}
BENCHMARK(CheckName)->Arg(0)->Arg(10000);

void Compile(benchmark::State& state) {
  const std::string text = bench_support::GeneratedRules(static_cast<std::size_t>(state.range(0)));
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto parsed = platform::rules::Parse(text);
    kept = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(parsed.rules);
  }
  state.counters["set_bytes"] = static_cast<double>(kept);
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(Compile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
