// A Bloom filter made for n entries at a false-positive rate p, with bit
// positions derived from a caller-supplied pair of 64-bit hashes: each hash is
// mixed (MurmurHash3's finaliser), then position i is (h1 + i * h2) mod 2^64
// scaled to [0, m) by a multiply-shift, which costs no division.
//
// Sizing: m = ceil(-n ln p / (ln 2)^2) bits, k = ceil(m / n * ln 2) hashes.
// Not thread-safe: the owner locks around it. No errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace internal {

using HashPair = std::pair<std::uint64_t, std::uint64_t> (*)(std::span<const std::uint8_t>);

class BloomFilter {
 public:
  // `n` >= 1, 0 < `p` < 1.
  BloomFilter(std::uint64_t n, double p, HashPair hash);

  // The mixed hash pair of an entry, from which its positions come. Filters
  // made with the same hash function may share one Key for an entry.
  struct Key {
    std::uint64_t h1, h2;
  };
  Key KeyOf(std::span<const std::uint8_t> b) const;

  void Add(std::span<const std::uint8_t> b) { Add(KeyOf(b)); }
  void Add(const Key& key);
  // False: certainly absent. True: possibly present.
  bool Test(std::span<const std::uint8_t> b) const { return Test(KeyOf(b)); }
  bool Test(const Key& key) const;
  void Reset();

  std::uint64_t BitCount() const { return m_; }
  unsigned HashCount() const { return k_; }
  std::size_t MemoryBytes() const { return words_.size() * sizeof(std::uint64_t); }

 private:
  std::uint64_t m_;
  unsigned k_;
  HashPair hash_;
  std::vector<std::uint64_t> words_;
};

// FNV-1 64 of `b`, then FNV-1a 64 of `b`.
std::pair<std::uint64_t, std::uint64_t> doubleFNV(std::span<const std::uint8_t> b);

}  // namespace internal
