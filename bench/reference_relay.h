// The reference relay: the least a relay of plain TCP must do for each
// connection, to measure the servers against on the same machine in the same
// run. One thread, one epoll set with every socket registered once,
// edge-triggered; accept4 and socket with SOCK_NONBLOCK, a non-blocking
// connect, plain receive and send loops, no encryption and no asio.
//
// A connection starts with the target's address as the pass-through route's
// client sends it (type 1 with an IPv4 address or 4 with an IPv6 one, then
// the port; names are not resolved), followed by payload. Each direction
// moves through a buffer of its own, taken from a free list while it holds
// bytes, and a full destination stops the reading of its source. When one
// direction ends, the other side has 5 seconds to end too (deadlines on an
// 8 ms grid, as the servers keep them; they fall in order, so a queue holds
// them); then both sockets close. An error on either side closes both.
#pragma once

namespace bench_support {

// Serves 127.0.0.1:`port` until the process is killed.
[[noreturn]] void RunReferenceRelay(unsigned short port);

}  // namespace bench_support
