#include "ss2/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "ss2/flag.h"

namespace ss2 {

namespace {

std::atomic<int64_t> held{0};  // descriptors of the data plane's claims
// What a claim may bring the total to: the limit less the reserve and less
// what the rest of the process held at set-up. Unlimited until set up.
std::atomic<int64_t> ceiling{std::numeric_limits<int64_t>::max()};

// Descriptors open in this process now; the one the walk itself opens is
// not counted.
int64_t OpenDescriptors(int64_t limit) {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (!ec && n > 0) return n - 1;
  // Without /proc: ask for each number in turn.
  n = 0;
  for (int fd = 0; fd < limit && fd < (1 << 20); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

}  // namespace

void SetUpDescriptorBudget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int32_t>::max())) {
    ceiling = std::numeric_limits<int64_t>::max();
    return;
  }
  const auto limit = static_cast<int64_t>(lim.rlim_cur);
  const int64_t others = OpenDescriptors(limit) - held.load();
  ceiling = limit - config().fdReserve - std::max<int64_t>(others, 0);
}

int64_t DescriptorsLeft() { return ceiling.load() - held.load(); }

int64_t LaunchHeadroom() { return config().fdReserve; }

FdClaim FdClaim::Take(int n, int64_t keep) {
  if (held.fetch_add(n) + n + keep > ceiling.load(std::memory_order_relaxed)) {
    held.fetch_sub(n);
    return {};
  }
  return FdClaim(n);
}

FdClaim& FdClaim::operator=(FdClaim&& other) noexcept {
  if (this != &other) {
    if (n_ > 0) held.fetch_sub(n_);
    n_ = other.n_;
    other.n_ = 0;
  }
  return *this;
}

FdClaim::~FdClaim() {
  if (n_ > 0) held.fetch_sub(n_);
}

}  // namespace ss2
