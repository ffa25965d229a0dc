#include "ss2/internal/salt_filter.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace internal {

namespace {

constexpr const char* kCapacityEnv = "SHADOWSOCKS_SF_CAPACITY";
constexpr const char* kFprEnv = "SHADOWSOCKS_SF_FPR";
constexpr const char* kSlotEnv = "SHADOWSOCKS_SF_SLOT";

std::unique_ptr<BloomRing> g_saltfilter;  // written once under g_init_once (tests aside)
std::once_flag g_init_once;

std::string InvalidMessage(const char* name, std::string_view value) {
  return "Invalid envrionment `" + std::string(name) +
         "` setting in saltfilter: " + std::string(value);
}

// A whole decimal or hexadecimal floating-point text with an optional sign;
// values beyond the double range fail, as does any other text.
bool ParseFloat(std::string_view text, double& out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  const std::string z(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// A value that a cast to a 64-bit integer can take.
bool FitsInt64(double v) { return std::isfinite(v) && v > -9.2e18 && v < 9.2e18; }

void Fatal(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  // Other threads may be running: end at once, without static destructors.
  std::_Exit(1);
}

const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void MakeFromEnvironment() {
  auto ring = NewSaltFilter(EnvOrEmpty(kCapacityEnv), EnvOrEmpty(kFprEnv), EnvOrEmpty(kSlotEnv));
  if (!ring) Fatal(ring.Err().Text());
  g_saltfilter = std::move(*ring);
}

}  // namespace

platform::Result<std::unique_ptr<BloomRing>> NewSaltFilter(std::string_view capacity_text,
                                                           std::string_view fpr_text,
                                                           std::string_view slot_text) {
  double capacity = DefaultSFCapacity, fpr = DefaultSFFPR, slot = DefaultSFSlot;
  const struct {
    const char* name;
    std::string_view text;
    double* value;
  } settings[] = {{kCapacityEnv, capacity_text, &capacity},
                  {kFprEnv, fpr_text, &fpr},
                  {kSlotEnv, slot_text, &slot}};
  for (const auto& s : settings) {
    if (s.text.empty()) continue;
    if (!ParseFloat(s.text, *s.value)) return platform::Error(InvalidMessage(s.name, s.text));
  }
  if (capacity <= 0) return std::unique_ptr<BloomRing>();
  // Values that parse but give no usable ring are refused like unparsable ones,
  // naming the variable that is out of range.
  auto text_of = [](std::string_view text, double def) {
    return text.empty() ? std::to_string(def) : std::string(text);
  };
  if (!FitsInt64(slot) || std::trunc(slot) < 1) {
    return platform::Error(InvalidMessage(kSlotEnv, text_of(slot_text, slot)));
  }
  if (!std::isfinite(fpr) || fpr <= 0 || fpr >= 1) {
    return platform::Error(InvalidMessage(kFprEnv, text_of(fpr_text, fpr)));
  }
  const auto slots = static_cast<std::int64_t>(slot);
  if (!FitsInt64(capacity) || static_cast<std::int64_t>(capacity) / slots < 1) {
    return platform::Error(InvalidMessage(kCapacityEnv, text_of(capacity_text, capacity)));
  }
  return NewBloomRing(slots, static_cast<std::int64_t>(capacity), fpr);
}

void InitSaltFilter() { std::call_once(g_init_once, MakeFromEnvironment); }

BloomRing* getSaltFilterSingleton() {
  InitSaltFilter();
  return g_saltfilter.get();
}

void AddSalt(std::span<const std::uint8_t> b) {
  if (BloomRing* ring = getSaltFilterSingleton()) ring->Add(b);
}

bool CheckSalt(std::span<const std::uint8_t> b) {
  BloomRing* ring = getSaltFilterSingleton();
  return ring != nullptr && ring->Test(b);
}

std::unique_ptr<BloomRing> ReplaceSaltFilterForTest(std::unique_ptr<BloomRing> ring) {
  InitSaltFilter();
  std::swap(ring, g_saltfilter);
  return ring;
}

}  // namespace internal
