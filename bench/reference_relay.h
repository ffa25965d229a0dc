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
// them); then both sockets close. An error on either side closes both. Out
// of descriptors, it leaves its listener alone until a connection closes.
//
// The lean server is the same loop speaking the AEAD stream protocol to its
// clients with AES-256-GCM: what a server of the protocol must spend at
// least on this machine, the protocol's own work on a loop without a
// framework. Its client side is a salt, then sealed chunks each way (the
// subkey derived per salt with HKDF-SHA1, a salt seen before refused through
// a Bloom filter); the target's address opens out of the first chunks. It
// writes a log line per connection to standard error, gathered over each
// round of events, and keeps an access record of each in memory as a
// server that reports them does. Its sockets also keep the servers'
// keep-alive. It uses the crypto library alone.
#pragma once

namespace bench_support {

// Serves 127.0.0.1:`port` until the process is killed.
[[noreturn]] void RunReferenceRelay(unsigned short port);

// Serves the protocol on 127.0.0.1:`port` with AES-256-GCM under
// `password` until the process is killed.
[[noreturn]] void RunLeanServer(unsigned short port, const char* password);

}  // namespace bench_support
