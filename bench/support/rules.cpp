/*
 * Builds a rules text in memory: a header line, then `count` rules in a repeating cycle of ten,
 * made of five IPv4 networks, two IPv6 networks, two names and a port range. The numbers come from
 * a generator with a fixed seed, and names carry the rule's index, so they don't repeat.
 */
#include "support/rules.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace bench_support {

std::string GeneratedRules(std::size_t count) {
  std::mt19937 rng(29);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::string out = "# " + std::to_string(count) + " generated rules\n";
  char line[96];
  for (std::size_t i = 0; i < count; ++i) {
    // Indexes 49, 99 and so on end in 9, so the allow rules are all port ranges.
    const char* verdict = i % 50 == 49 ? "allow" : "deny";
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        // An IPv4 network of /12 to /32 in 11.0.0.0 to 126.255.255.255.
        const uint32_t length = 12 + pick(21);
        // The mask clears the host bits: a /24 loses its low 8 bits.
        const uint32_t address = ((11 + pick(116)) << 24 | pick(1u << 24)) &
                                 ~((length == 32 ? 0u : (1u << (32 - length)) - 1));
        std::snprintf(line, sizeof line, "%s net %u.%u.%u.%u/%u\n", verdict, address >> 24,
                      address >> 16 & 255, address >> 8 & 255, address & 255, length);
        break;
      }
      case 5:
      case 6:
        std::snprintf(line, sizeof line, "%s net 2001:db8:%x:%x::/64\n", verdict, pick(65536),
                      pick(65536));
        break;
      case 7:
        std::snprintf(line, sizeof line, "%s name *.site%zu.example\n", verdict, i);
        break;
      case 8:
        std::snprintf(line, sizeof line, "%s name host%zu.test\n", verdict, i);
        break;
      default: {
        // The highest possible end is 1000 + 22 = 1022.
        const uint32_t low = 1 + pick(1000);
        std::snprintf(line, sizeof line, "%s port %u-%u\n", verdict, low, low + pick(23));
        break;
      }
    }
    out += line;
  }
  return out;
}

}  // namespace bench_support
