// The data plane's share of the process's file descriptors. The proxy
// services take a claim before each descriptor they open (a listener, a
// packet socket, an accepted or dialled connection, a NAT entry's socket)
// and give it back when it is closed. A claim is refused while it would
// leave fewer than config().fdReserve descriptors below the process's
// limit, so the control API, the panel link, the log and the identity file
// always find one, however many clients the proxy ports attract.
//
// The count is what the data plane holds now (one atomic) plus what the
// rest of the process held when the budget was set up; nothing is counted
// per call. Thread safety: claims may be taken and given back from any
// thread.
#pragma once

#include <cstdint>

namespace ss2 {

// Reads the limit (the soft RLIMIT_NOFILE) and counts the descriptors open
// outside the data plane now. Start-up calls it once the settings are in.
void SetUpDescriptorBudget();

// Descriptors the data plane may still open before it reaches the reserve.
int64_t DescriptorsLeft();

// What a launch must leave in the budget (as much again as the reserve), so
// that the servers that run have descriptors for their clients.
int64_t LaunchHeadroom();

// A claim on descriptors of the budget, given back on destruction.
class FdClaim {
 public:
  FdClaim() = default;
  // A claim on `n` descriptors; an empty one when the budget can't spare
  // them and still have `keep` left.
  static FdClaim Take(int n, int64_t keep = 0);

  FdClaim(FdClaim&& other) noexcept : n_(other.n_) { other.n_ = 0; }
  FdClaim& operator=(FdClaim&& other) noexcept;
  FdClaim(const FdClaim&) = delete;
  FdClaim& operator=(const FdClaim&) = delete;
  ~FdClaim();

  explicit operator bool() const { return n_ > 0; }

 private:
  explicit FdClaim(int n) : n_(n) {}
  int n_ = 0;
};

}  // namespace ss2
