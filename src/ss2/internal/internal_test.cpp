/*
 * Checks the hash pair, Bloom filter, ring, salt filter settings and buffer pool against known
 * values and exact counts. The ring tests feed numbered salts, so that the slot an entry lands in
 * follows from its number. Settings are mostly tested by passing texts straight to NewSaltFilter;
 * the process-wide filter is made only once per process, so the tests that read the environment do
 * so in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ss2/internal/bloom_ring.h"
#include "ss2/internal/buffer_pool.h"
#include "ss2/internal/salt_filter.h"

namespace internal {
namespace {

// The span only borrows the string's bytes. A temporary, as in Bytes(Salt(1)), lives to the end of
// the full expression, which is long enough for the call it is passed to.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Distinct for each i: the number fills the first 8 of 16 bytes and the rest stay zero.
std::string Salt(std::uint64_t i) {
  std::string s(16, '\0');
  std::memcpy(s.data(), &i, sizeof i);
  return s;
}

// A salt as the wire carries it: 32 random-looking bytes.
std::string RandomSalt(std::mt19937_64& rng) {
  std::string s(32, '\0');
  for (std::size_t i = 0; i < s.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

TEST(DoubleFNV, KnownValues) {
  // Standard 64-bit FNV-1 and FNV-1a results.
  EXPECT_EQ(doubleFNV(Bytes("")),
            std::make_pair(std::uint64_t{0xcbf29ce484222325}, std::uint64_t{0xcbf29ce484222325}));
  EXPECT_EQ(doubleFNV(Bytes("a")),
            std::make_pair(std::uint64_t{0xaf63bd4c8601b7be}, std::uint64_t{0xaf63dc4c8601ec8c}));
  EXPECT_EQ(doubleFNV(Bytes("foobar")),
            std::make_pair(std::uint64_t{0x340d8765a4dda9c2}, std::uint64_t{0x85944171f73967e8}));
}

TEST(BloomFilter, SizingAndRate) {
  // m = ceil(100,000 * 13.8155 / 0.480453) = 2,875,518 bits, about 28.755 an entry; 28.755 *
  // 0.6931 = 19.93 rounds up to 20 hashes.
  BloomFilter f(100'000, 0.000001, &doubleFNV);
  EXPECT_EQ(f.BitCount(), 2'875'518u);
  EXPECT_EQ(f.HashCount(), 20u);
  // The fixed seed gives the same salts on each run, so the false-positive count below doesn't
  // vary between runs.
  std::mt19937_64 rng(7);
  std::vector<std::string> added;
  for (int i = 0; i < 100'000; ++i) {
    added.push_back(RandomSalt(rng));
    f.Add(Bytes(added.back()));
  }
  // A Bloom filter has no false negatives, so a single miss is an error whatever the rate.
  for (const auto& s : added) ASSERT_TRUE(f.Test(Bytes(s)));
  int false_positives = 0;
  for (int i = 0; i < 200'000; ++i) false_positives += f.Test(Bytes(RandomSalt(rng)));
  EXPECT_LE(false_positives, 3);  // expected 0.2 at the configured rate
  f.Reset();
  // With the bits all zero the first position looked at is already clear, so this can't be a false
  // positive.
  EXPECT_FALSE(f.Test(Bytes(Salt(1))));
}

TEST(BloomRing, SlotRotation) {
  // 10 slots of capacity 100,000: each slot takes 100,001 entries.
  auto ring = NewBloomRing(DefaultSFSlot, DefaultSFCapacity, DefaultSFFPR);
  EXPECT_EQ(ring->SlotCapacity(), 100'000);
  for (std::uint64_t i = 0; i < 100'001; ++i) ring->Add(Bytes(Salt(i)));
  // The last of these adds found the counter at 100,000, which is not above the capacity, so the
  // ring stayed on slot 0.
  EXPECT_EQ(ring->SlotPosition(), 0);
  EXPECT_EQ(ring->EntryCounter(), 100'001);
  ring->Add(Bytes(Salt(100'001)));  // the 100,002nd moves on
  EXPECT_EQ(ring->SlotPosition(), 1);
  EXPECT_EQ(ring->EntryCounter(), 1);
  EXPECT_TRUE(ring->SlotTest(1, Bytes(Salt(100'001))));
  EXPECT_TRUE(ring->SlotTest(0, Bytes(Salt(0))));
  EXPECT_TRUE(ring->Test(Bytes(Salt(0))));
}

TEST(BloomRing, ForgetsWholeSlotWhenRingReturns) {
  auto ring = NewBloomRing(2, 4, 0.0001);  // slot capacity 2: three entries a slot
  for (std::uint64_t i = 0; i < 3; ++i) ring->Add(Bytes(Salt(i)));  // slot 0
  for (std::uint64_t i = 3; i < 6; ++i) ring->Add(Bytes(Salt(i)));  // slot 1
  EXPECT_TRUE(ring->Test(Bytes(Salt(0))));
  EXPECT_EQ(ring->SlotPosition(), 1);
  // The counter stands at 3, above the capacity of 2, so the position becomes (1 + 1) % 2 = 0.
  ring->Add(Bytes(Salt(6)));  // back to slot 0, which is cleared first
  EXPECT_EQ(ring->SlotPosition(), 0);
  EXPECT_FALSE(ring->Test(Bytes(Salt(0))));
  // Salts 3 to 5 sit in slot 1, which the return to slot 0 leaves alone.
  EXPECT_TRUE(ring->Test(Bytes(Salt(4))));
  EXPECT_TRUE(ring->Test(Bytes(Salt(6))));
}

TEST(BloomRing, ConcurrentAddAndTest) {
  // Each slot takes 1,001 entries and the threads add 2,000 in all, so only slots 0 and 1 are
  // used. The ring never comes round to clear a used slot, and each thread must find what it has
  // just added.
  auto ring = NewBloomRing(4, 4000, 0.0001);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        ring->Add(Bytes(Salt(t * 1000 + i)));
        EXPECT_TRUE(ring->Test(Bytes(Salt(t * 1000 + i))));
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(NewSaltFilter, Settings) {
  auto def = NewSaltFilter("", "", "");
  ASSERT_TRUE(def.Ok());
  EXPECT_EQ((*def)->SlotCount(), 10);
  EXPECT_EQ((*def)->SlotCapacity(), 100'000);

  // The slot count is cut to a whole number: 2.9 gives 2 slots, and 1000 / 2 gives 500 entries
  // each.
  auto two = NewSaltFilter("1000", "0.01", "2.9");
  ASSERT_TRUE(two.Ok());
  EXPECT_EQ((*two)->SlotCount(), 2);
  EXPECT_EQ((*two)->SlotCapacity(), 500);

  // Turned off is a success that holds a null ring, not an error. The test for capacity <= 0 comes
  // before the one for finite values, so "-inf" also turns the filter off.
  for (const char* off : {"0", "-5", "-1e3", "-inf"}) {
    auto ring = NewSaltFilter(off, "", "");
    ASSERT_TRUE(ring.Ok()) << off;
    EXPECT_EQ(ring->get(), nullptr) << off;
  }
}

// The message must repeat the text as given, the leading space of " 3" included. "0.5" is cut to 0
// slots, and a capacity of 5 over the default 10 slots leaves 0 each. "nan" is not <= 0, so it
// gets past the off switch and fails the range check instead.
TEST(NewSaltFilter, InvalidValues) {
  const struct {
    const char *capacity, *fpr, *slot, *message;
  } cases[] = {
      {"", "abc", "", "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: abc"},
      {"12x", "", "", "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: 12x"},
      {"", "", " 3", "Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter:  3"},
      {"1e999", "", "",
       "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: 1e999"},
      // Parse failures are reported in variable order, before the capacity test.
      {"0", "x", "", "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: x"},
      // Out of range.
      {"", "", "0.5", "Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter: 0.5"},
      {"", "", "nan", "Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter: nan"},
      {"", "1", "", "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: 1"},
      {"", "0", "", "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: 0"},
      {"5", "", "", "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: 5"},
      {"inf", "", "", "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: inf"},
      {"nan", "", "", "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: nan"},
  };
  for (const auto& c : cases) {
    auto r = NewSaltFilter(c.capacity, c.fpr, c.slot);
    ASSERT_FALSE(r.Ok()) << c.message;
    EXPECT_EQ(r.Err().Text(), c.message);
  }
}

TEST(SaltFilterDeathTest, BadEnvironmentEndsProcess) {
  // The threadsafe style runs the test binary afresh for the child, so the one-time guard there is
  // still unused and the filter is made from the value set below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SHADOWSOCKS_SF_FPR", "abc", 1);
        InitSaltFilter();
      },
      ::testing::ExitedWithCode(1),
      "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: abc");
}

TEST(SaltFilter, FromEnvironment) {
  // Runs in a child so that the process-wide filter is made from these values.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means that the checks held and 2 that they didn't, which keeps a failed check
  // apart from the code 1 of a refused setting. With the filter off, AddSalt does nothing and
  // CheckSalt reports false.
  EXPECT_EXIT(
      {
        setenv("SHADOWSOCKS_SF_CAPACITY", "-1", 1);
        setenv("SHADOWSOCKS_SF_FPR", "", 1);
        AddSalt(Bytes("salt"));
        std::_Exit(getSaltFilterSingleton() == nullptr && !CheckSalt(Bytes("salt")) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  // This child is a new process, so the filter turned off above doesn't carry over. The first
  // CheckSalt must come before AddSalt, to show that the salt is unknown until added.
  EXPECT_EXIT(
      {
        unsetenv("SHADOWSOCKS_SF_CAPACITY");
        setenv("SHADOWSOCKS_SF_SLOT", "", 1);
        BloomRing* ring = getSaltFilterSingleton();
        const bool fresh = !CheckSalt(Bytes("salt"));
        AddSalt(Bytes("salt"));
        std::_Exit(ring && ring->SlotCount() == 10 && fresh && CheckSalt(Bytes("salt")) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BufferPool, ReusesAndBounds) {
  BufferPool pool(64, 2);
  std::uint8_t* first;
  {
    auto a = pool.Get();
    first = a.data();
    EXPECT_EQ(a.size(), 64u);
  }
  EXPECT_EQ(pool.FreeCount(), 1u);
  auto b = pool.Get();
  // The free list hands out the buffer returned last. The old pointer is only compared, not read
  // through.
  EXPECT_EQ(b.data(), first);
  {
    // The pool's one idle buffer is held by b, so these three are newly allocated.
    auto c = pool.Get(), d = pool.Get(), e = pool.Get();
    BufferPool::Buffer moved = std::move(c);
    EXPECT_FALSE(c);
  }
  // Three buffers came back, the moved one once through its new owner; the pool kept two and
  // deleted the third.
  EXPECT_EQ(pool.FreeCount(), 2u);
}

}  // namespace
}  // namespace internal
