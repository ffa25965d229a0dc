// The metrics endpoint: GET /metrics on the `metricsAddr` setting, served by
// the node's own web layer on a thread of its own, apart from the control
// API and without its signature.
#pragma once

#include <cstdint>
#include <string>

namespace sysinit {

// Parses "host:port" ("[v6]:port"; an empty host is every local address)
// into its parts; false when it isn't one.
bool ParseListenAddress(const std::string& text, std::string& host, uint16_t& port);

// Starts serving on `addr` ("host:port"). An address that doesn't parse or
// can't listen is written as an error entry; the node goes on without
// metrics.
void StartMetricsServer(const std::string& addr);

}  // namespace sysinit
