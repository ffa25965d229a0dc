// The process-wide record of salts that this node has sent (and, for streams,
// received and opened), used to refuse replayed streams and datagrams.
//
// Settings come from SHADOWSOCKS_SF_CAPACITY (default 1e6), SHADOWSOCKS_SF_FPR
// (1e-6) and SHADOWSOCKS_SF_SLOT (10); an empty variable counts as unset; a
// capacity of 0 or less turns the record off. Start-up calls InitSaltFilter;
// otherwise the record is made on first use. A value that is not a number,
// or that gives no usable ring (slot < 1, capacity per slot < 1, rate not in
// (0, 1), not finite), ends the process with
// "Invalid envrionment `NAME` setting in saltfilter: VALUE" on stderr.
//
// Thread-safe: made once under a one-time guard, then only read; the ring
// locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "ss2/internal/bloom_ring.h"

namespace internal {

inline constexpr std::int64_t DefaultSFCapacity = 1'000'000;
inline constexpr double DefaultSFFPR = 0.000001;
inline constexpr std::int64_t DefaultSFSlot = 10;

// Makes the process-wide filter from the environment now (once).
void InitSaltFilter();

// The process-wide filter, made on the first call; nullptr when turned off.
BloomRing* getSaltFilterSingleton();

void AddSalt(std::span<const std::uint8_t> b);
bool CheckSalt(std::span<const std::uint8_t> b);

// The ring for the three settings' texts (empty = unset): a ring, nullptr
// for "off", or the error message that ends the process.
platform::Result<std::unique_ptr<BloomRing>> NewSaltFilter(std::string_view capacity,
                                                           std::string_view fpr,
                                                           std::string_view slot);

// Tests only: puts `ring` in place of the process-wide filter and returns the
// old one. Must not race with AddSalt / CheckSalt.
std::unique_ptr<BloomRing> ReplaceSaltFilterForTest(std::unique_ptr<BloomRing> ring);

}  // namespace internal
