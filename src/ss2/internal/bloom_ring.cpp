/*
 * Remembers recent entries in a circle of Bloom filters. New entries go to the filter at
 * slotPosition; when that one is full, the next is cleared and takes over, so its old entries go
 * together. Lookups ask the filters in turn until one reports a match.
 */
#include "ss2/internal/bloom_ring.h"

#include <mutex>

namespace internal {

BloomRing::BloomRing(std::int64_t slot, std::int64_t capacity, double falsePositiveRate)
    : slotCapacity(capacity / slot), slotCount(slot) {
  slots.reserve(static_cast<std::size_t>(slot));
  for (std::int64_t i = 0; i < slot; ++i) {
    slots.emplace_back(static_cast<std::uint64_t>(slotCapacity), falsePositiveRate, &doubleFNV);
  }
}

std::unique_ptr<BloomRing> NewBloomRing(std::int64_t slot, std::int64_t capacity,
                                        double falsePositiveRate) {
  return std::make_unique<BloomRing>(slot, capacity, falsePositiveRate);
}

void BloomRing::add(std::span<const std::uint8_t> b) {
  // Checked before counting and with >, so a slot of capacity 2 takes entries at counter 0, 1 and
  // 2; the fourth finds 3 and moves on.
  if (entryCounter > slotCapacity) {
    slotPosition = (slotPosition + 1) % slotCount;
    slots[static_cast<std::size_t>(slotPosition)].Reset();
    entryCounter = 0;
  }
  ++entryCounter;
  slots[static_cast<std::size_t>(slotPosition)].Add(b);
}

bool BloomRing::test(std::span<const std::uint8_t> b) const {
  // Every slot hashes alike: the entry is hashed once for all of them.
  const BloomFilter::Key key = slots.front().KeyOf(b);
  for (const BloomFilter& f : slots) {
    if (f.Test(key)) return true;
  }
  return false;
}

void BloomRing::Add(std::span<const std::uint8_t> b) {
  std::unique_lock lock(mutex);
  add(b);
}

bool BloomRing::Test(std::span<const std::uint8_t> b) const {
  std::shared_lock lock(mutex);
  return test(b);
}

std::int64_t BloomRing::SlotPosition() const {
  std::shared_lock lock(mutex);
  return slotPosition;
}

std::int64_t BloomRing::EntryCounter() const {
  std::shared_lock lock(mutex);
  return entryCounter;
}

// An index out of range, a negative one included, makes at() throw std::out_of_range.
bool BloomRing::SlotTest(std::int64_t i, std::span<const std::uint8_t> b) const {
  std::shared_lock lock(mutex);
  return slots.at(static_cast<std::size_t>(i)).Test(b);
}

// Reads only sizes that stay fixed after construction, so it takes no lock.
std::size_t BloomRing::MemoryBytes() const {
  std::size_t total = sizeof(*this);
  for (const BloomFilter& f : slots) total += sizeof f + f.MemoryBytes();
  return total;
}

}  // namespace internal
