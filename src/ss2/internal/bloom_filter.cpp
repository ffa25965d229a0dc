#include "ss2/internal/bloom_filter.h"

#include <algorithm>
#include <cmath>

namespace internal {

namespace {
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
// The finaliser of MurmurHash3: FNV's low bits depend only on the low bits
// of the input bytes, so the pair is mixed before positions are taken from it,
// or the filter misses its false-positive rate by far.
std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// A well-mixed 64-bit value scaled to [0, m): the high half of value * m.
std::uint64_t Position(std::uint64_t value, std::uint64_t m) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(value) * m) >> 64);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> doubleFNV(std::span<const std::uint8_t> b) {
  std::uint64_t fnv1 = kFnvOffset, fnv1a = kFnvOffset;
  for (std::uint8_t c : b) {
    fnv1 = (fnv1 * kFnvPrime) ^ c;
    fnv1a = (fnv1a ^ c) * kFnvPrime;
  }
  return {fnv1, fnv1a};
}

BloomFilter::BloomFilter(std::uint64_t n, double p, HashPair hash) : hash_(hash) {
  const double ln2 = std::log(2.0);
  const double nd = static_cast<double>(std::max<std::uint64_t>(n, 1));
  m_ = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(-nd * std::log(p) / (ln2 * ln2))));
  k_ = std::max(1u, static_cast<unsigned>(std::ceil(static_cast<double>(m_) / nd * ln2)));
  words_.assign((m_ + 63) / 64, 0);
}

BloomFilter::Key BloomFilter::KeyOf(std::span<const std::uint8_t> b) const {
  auto [raw1, raw2] = hash_(b);
  return Key{Mix(raw1), Mix(raw2)};
}

void BloomFilter::Add(const Key& key) {
  for (unsigned i = 0; i < k_; ++i) {
    const std::uint64_t bit = Position(key.h1 + i * key.h2, m_);
    words_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

bool BloomFilter::Test(const Key& key) const {
  for (unsigned i = 0; i < k_; ++i) {
    const std::uint64_t bit = Position(key.h1 + i * key.h2, m_);
    if ((words_[bit >> 6] & (std::uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

void BloomFilter::Reset() { std::fill(words_.begin(), words_.end(), 0); }

}  // namespace internal
