// Benchmark support: a rules file of many outbound rules, as an operator's
// long block list looks (networks of both families, names and their
// subdomains, ports, a few exceptions), that matches nothing on loopback
// and no port above 1023: the benchmarks' traffic is checked against every
// rule and still passes. The same text for the same count.
#pragma once

#include <cstddef>
#include <string>

namespace bench_support {

std::string GeneratedRules(std::size_t count);

}  // namespace bench_support
