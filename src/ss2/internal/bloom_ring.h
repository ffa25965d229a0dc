// BloomRing: a ring of Bloom filters that remembers recent entries and
// forgets them a whole slot at a time, so its memory is fixed when made.
// Each slot takes slotCapacity + 1 entries before the ring moves on and
// clears the next slot; a test looks at every slot.
//
// Thread-safe: Add takes the lock for writing, Test for reading; add and test
// do the work without locking (for callers that hold the lock). No errors.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "ss2/internal/bloom_filter.h"

namespace internal {

class BloomRing {
 public:
  // `slot` >= 1 slots for `capacity` entries in all; capacity / slot >= 1.
  BloomRing(std::int64_t slot, std::int64_t capacity, double falsePositiveRate);

  void Add(std::span<const std::uint8_t> b);
  bool Test(std::span<const std::uint8_t> b) const;
  void add(std::span<const std::uint8_t> b);
  bool test(std::span<const std::uint8_t> b) const;

  std::int64_t SlotCapacity() const { return slotCapacity; }
  std::int64_t SlotCount() const { return slotCount; }
  std::int64_t SlotPosition() const;
  std::int64_t EntryCounter() const;
  // Whether slot `i` alone reports `b` as possibly present.
  bool SlotTest(std::int64_t i, std::span<const std::uint8_t> b) const;
  std::size_t MemoryBytes() const;

 private:
  const std::int64_t slotCapacity;
  std::int64_t slotPosition = 0;  // guarded by mutex
  const std::int64_t slotCount;
  std::int64_t entryCounter = 0;   // guarded by mutex
  std::vector<BloomFilter> slots;  // the filters' bits guarded by mutex
  mutable std::shared_mutex mutex;
};

std::unique_ptr<BloomRing> NewBloomRing(std::int64_t slot, std::int64_t capacity,
                                        double falsePositiveRate);

}  // namespace internal
