// The node's metrics, in one process-wide registry (prometheus-cpp), and
// their text exposition. Labels carry user ids, ports, protocols, reasons
// and endpoint paths only: never a password, a server key, a target or a
// client address.
//
// Thread safety: every function may be called from any thread. The
// counters the data plane touches are atomic (one per user's server and
// direction), so counting costs an atomic add beside work the data plane
// does anyway; the gauges that describe the whole node are set by
// Exposition's caller just before a scrape.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
}  // namespace prometheus

namespace metrics {

// The counters of one user's server, by user id and port. They live while
// a handle from ForServer does (a server started again while one is held
// counts on); once the last is gone, their series go after the next scrape
// has shown their last counts, or after kRetiredGrace without one.
struct ServerMeters {
  prometheus::Counter* tcp_up;    // plaintext bytes, client to target
  prometheus::Counter* tcp_down;  // target to client
  prometheus::Counter* udp_up;
  prometheus::Counter* udp_down;
  prometheus::Counter* connections;  // TCP connections accepted
};
std::shared_ptr<const ServerMeters> ForServer(uint64_t uid, uint64_t port);

inline constexpr std::chrono::minutes kRetiredGrace{10};
// Drops the series of servers whose last handle went before `now` - kRetiredGrace (ForServer
// does it too); for tests.
void DropRetiredServers(std::chrono::steady_clock::time_point now);

// Adds to a counter of ServerMeters; a null counter is left alone.
void Add(prometheus::Counter* counter, uint64_t amount);

// Why a stream's first bytes failed.
enum class Refusal { kShort, kAuthentication, kRepeatedSalt, kAddress };
void StreamRefused(Refusal reason);

// One request to the panel: its endpoint path, how it ended ("ok",
// "refused" for a code other than 200, "error" without a reply,
// "bad_reply" for one that doesn't decode) and how long it took.
void PanelRequest(std::string_view path, std::string_view outcome,
                  std::chrono::steady_clock::duration took);

// How a name lookup of a proxy target ended.
enum class LookupOutcome { kOk, kNotFound, kTimeout, kError };
// One such lookup: how it ended, and whether the cache answered it (then
// with no query, and no duration observed) or else how long it took.
void NameLookup(LookupOutcome outcome, bool cached, std::chrono::steady_clock::duration took);

// A target that an outbound rule denied: the rule's line, and "tcp" or
// "udp". The series are made as rules first deny, so there are at most as
// many as the rules files have had lines.
void TargetDenied(uint32_t line, std::string_view protocol);
// A load of the outbound rules file: whether it was put in force, and then
// how many rules it holds.
void TargetRulesLoaded(bool ok, std::size_t rules);

// The gauges read at a scrape.
struct NodeState {
  int64_t tcp_connections_open = 0;
  int64_t udp_nat_entries = 0;
  int64_t servers_running = 0;
  int64_t servers_stopped = 0;  // by a command
  int64_t servers_failed = 0;   // their last launch failed
  int64_t report_carried_entries = 0;
};

// The whole exposition (text format 0.0.4) with `state` and this process's
// CPU time, resident memory, descriptors and start time.
std::string Exposition(const NodeState& state);

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
