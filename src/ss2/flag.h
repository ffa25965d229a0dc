// The per-user proxy server record (`Flag`), its launch (`Run`), and the
// package-wide proxy settings.
//
// Thread safety: the public fields are written by the registry before `Run`
// and only read afterwards. The record lock `mu_` guards the listener, the
// packet connection and the traffic gathered for the next report; the
// services append under it and the report drains under it. `Run` and
// `StopServices` are called by the registry only, under its lock, on the
// control plane (never on a data-plane thread: `StopServices` waits for the
// data plane).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/packet_socket.h"
#include "platform/reactor.h"
#include "platform/result.h"
#include "ss2/descriptors.h"
#include "ss2/log.h"

namespace core {
class Cipher;
}

namespace ss2 {

// The lines that anyone who reaches a server's port can set off, each kind
// paced for that server alone: a flood at one port leaves every other
// user's lines alone.
struct ServerLines {
  LogRate address_errors, discard_errors, accept_errors;  // TCP
  LogRate read_errors, split_errors, resolve_errors, refused_targets, nat_refusals, listen_errors,
      write_errors, waiting_drops;  // UDP
};

// Package-wide settings, made once at start-up.
struct Config {
  bool Verbose = true;
  std::chrono::milliseconds UDPTimeout = std::chrono::seconds(300);
  bool TCPCork = false;

  // Targets on this host (loopback, unspecified, its own addresses),
  // link-local and multicast targets are refused unless this is on.
  bool allowLocalTargets = false;
  // Also refuse private networks (10/8, 172.16/12, 192.168/16, 100.64/10,
  // fc00::/7).
  bool blockPrivateTargets = false;
  // NAT entries of one UDP service, and of one client address there; 0: no cap.
  size_t natPerServer = 1024;
  size_t natPerClient = 128;
  // Life of a NAT entry that hasn't had a reply yet (UDPTimeout once one came).
  std::chrono::milliseconds natNoReplyTimeout = std::chrono::seconds(30);
  // TCP connections of one source address, over every server, that may wait
  // for their first chunk or be drained at once; 0: no cap.
  size_t pendingPerSource = 32;
  // How long such a connection may wait before the cap, or a shortage of
  // descriptors, may close it: a burst that sends promptly is left alone.
  std::chrono::milliseconds pendingGrace = std::chrono::seconds(2);
  // Descriptors kept free for the rest of the process (see descriptors.h).
  int64_t fdReserve = 64;
  // A client whose first bytes failed is drained for this long plus a random
  // part of as much again, then closed; 0: until the client ends.
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(60);
  // The DNS servers that targets' names are looked up with
  // ("address[:port]", separated by commas); empty: the system's.
  std::string dnsServers;
  // Answers to those lookups kept by each data-plane thread, each for its
  // TTL; 0: none, every name is looked up anew.
  size_t dnsCacheSize = 0;
  // The operator's outbound rules file (see target_rules.h); empty: none.
  std::string targetRules;
};
Config& config();

// Start-up step of the proxy package: the salt filter (a bad environment
// value ends the process here), the settings, the data plane (a failure is
// logged; launches try again) and the descriptor budget.
void Init(Config settings = {});

// One TCP connection that reached its target.
struct LogAddress {
  std::string Proxy;  // client address, "host:port"
  std::string To;     // target, as the client named it
  uint64_t Uid = 0;
  std::chrono::system_clock::time_point CreatedAt;
};

// What a report takes out of a record.
struct Collected {
  int64_t Entries = 0;  // byte counts summed into Flow
  int64_t Flow = 0;
  // Empty (nullopt) when no access record was ever added and no earlier
  // report collected from the record.
  std::optional<std::vector<LogAddress>> Logs;
};

class Flag : public std::enable_shared_from_this<Flag> {
 public:
  // The server key, or a plain listen address.
  std::string Server;
  std::string Cipher;
  std::string Key;
  std::string Password;
  // The listen address (":" and the port) of a server launched from a
  // user's fields. When set, Run listens there with Cipher and Password as
  // they are, and the server key only names the record: a password may
  // hold any character.
  std::string Addr;
  uint64_t Speed = 0;
  bool UDP = false;
  bool TCP = false;
  bool IsRun = false;
  // Its last launch failed (each sync tries it again); not running otherwise, it was
  // stopped by a command.
  bool LaunchFailed = false;
  uint64_t Uid = 0;
  // Declared for completeness; the services follow config() instead.
  bool Verbose = false;
  std::chrono::milliseconds UDPTimeout{0};
  bool TCPCork = false;

  // Launches the record's services. An error (a key that doesn't decode, a
  // server key that doesn't parse, a cipher that isn't offered, a port that
  // can't be bound) leaves the record not running; its text never holds any
  // part of the password.
  platform::Error Run();

  // The stop of the registry: gives the stop signal, closes the listener and
  // the packet connection, and returns once both are closed, so the port is
  // free. Open connections go on.
  void StopServices();

  bool Quit() const { return quit_.load(std::memory_order_acquire); }

  // Appends one byte count (a finished relay direction or a datagram).
  void AddFlow(int64_t bytes);
  void AddLog(LogAddress entry);
  // Takes the flow sum and the access records, unless no byte count was
  // added since the last drain (then nothing is taken).
  std::optional<Collected> Drain();
  // True when a drain would take something or access records wait.
  bool HasTraffic();

  // The pace of each kind of line that this server's clients can set off,
  // made when the first such line comes (most servers never log one). Safe
  // from any thread.
  ServerLines& Lines();

  // For tests: the bound port of the TCP service, 0 when not listening.
  unsigned short TcpPort();

  // The metrics of this user's server (by Uid and listen port), set by Run
  // before the services start; counters are null before. They live as long
  // as the record, or MetersHeld.
  const metrics::ServerMeters& Meters() const {
    static constexpr metrics::ServerMeters kNone{};
    return meters_ ? *meters_ : kNone;
  }
  const std::shared_ptr<const metrics::ServerMeters>& MetersHeld() const { return meters_; }

 private:
  // Bind a service's socket and record it; the bind's failure, already
  // logged. Then, once every bind has succeeded, serve on what they recorded.
  boost::system::error_code BindTcp(const std::string& addr);
  boost::system::error_code BindUdp(const std::string& addr, const core::Cipher& cipher);
  void ServeTcp(const std::string& addr, std::shared_ptr<const core::Cipher> cipher);
  void ServeUdp(const std::string& addr);

  std::atomic<bool> quit_{false};
  std::shared_ptr<const metrics::ServerMeters> meters_;
  std::once_flag lines_made_;
  std::unique_ptr<ServerLines> lines_;
  // The data-plane context of the services, set by Run.
  std::optional<boost::asio::any_io_executor> ex_;

  std::mutex mu_;                            // the record lock: guards everything below
  std::shared_ptr<platform::Descriptor> li_;  // the listener
  std::shared_ptr<platform::PacketSocket> pc_;
  FdClaim li_fd_, pc_fd_;  // their descriptors
  int64_t flow_entries_ = 0;
  int64_t flow_sum_ = 0;
  std::vector<LogAddress> logs_;
  bool logs_made_ = false;  // a record was added or a report collected
};

// A new record, not running, with both services on.
std::shared_ptr<Flag> NewFlag(const std::string& s, uint64_t uid, const std::string& cipher);

struct ParsedURL {
  std::string addr;
  std::string cipher;
  std::string password;
};
// Splits a server key "ss://cipher:password@:port" into listen address,
// cipher name and password. The key carries the password unescaped, so a
// password holding "/", "?", "#" or "@:" splits it in the wrong place: a
// record made from a user's fields is launched from them (Addr) instead.
platform::Result<ParsedURL> parseURL(const std::string& s);

// A server key with its password left out ("ss://cipher:xxxxx@:port"), for
// error texts and log entries; a text that isn't an "ss://" key unchanged.
std::string Redacted(const std::string& s);

}  // namespace ss2
