// Socket helpers of the proxy services: listening on a server's address,
// the targets a client may reach, looking names up and dialling targets,
// and the completion handler of spawned coroutines.
//
// Errors: NetErrc::kTargetRefused ("target address not allowed") for a
// target that TargetAllowed refuses; RuleDenial ("target denied by rule
// N") for one that an outbound rule denies; a lookup's
// (platform::dns::Errc); otherwise the system's own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/dns.h"
#include "platform/tcp_stream.h"

namespace ss2 {

enum class NetErrc { kTargetRefused = 1 };
boost::system::error_code make_error_code(NetErrc e);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; others as they are.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

// The client host that a share (of waiting connections, of NAT entries) is
// counted by: an IPv4 address as it is, an IPv6 one by its /64 network,
// which one holder usually has whole. Its text is the address, or the
// network with "/64".
struct Source {
  boost::asio::ip::address net;
  Source() = default;
  explicit Source(const boost::asio::ip::address& a);
  std::string Text() const;
  bool operator<(const Source& o) const { return net < o.net; }
};

// Whether a client may reach `a` under config(). Unless allowLocalTargets
// is on, this host is refused (loopback, unspecified, and the addresses of
// its interfaces), and so are link-local, multicast and broadcast
// addresses; with blockPrivateTargets on, private networks are refused too.
// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
bool TargetAllowed(const boost::asio::ip::address& a);

// "target denied by rule <line>", and the line of such an error (0 for any
// other).
boost::system::error_code RuleDenial(uint32_t line);
uint32_t DeniedByRule(const boost::system::error_code& ec);

// Why a client may not reach `port` at `a`, which it named `name` (empty
// when it named the address): the target policy first (kTargetRefused),
// which no rule lifts, then the outbound rules in force (RuleDenial); none
// when it may. An address that carries an IPv4 address (IPv4-mapped,
// NAT64, 6to4) is matched as both.
boost::system::error_code CheckTarget(std::string_view name, const boost::asio::ip::address& a,
                                      unsigned short port);
// A rule's denial of `name` at `port` that holds whatever addresses the
// name has, so it needs no lookup; none otherwise.
boost::system::error_code CheckName(std::string_view name, unsigned short port);

// Opens, binds and listens. An empty host means every local address, IPv6
// and IPv4 together where the system has IPv6. The address is reusable at
// once after a close, so a restarted server rebinds its port. A TCP
// listener carries the relay's socket options (platform::SetTcpOptions), so
// the connections it accepts have them from the start.
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& addr);
boost::system::error_code ListenUdp(boost::asio::ip::udp::socket& socket, const std::string& addr);
// A UDP socket on every local address at a port the system chooses.
boost::system::error_code OpenUdpAny(boost::asio::ip::udp::socket& socket);

// Looks `host` up on the data-plane loop of `ex` (the caller's own), with
// the resolver that config() sets up, and counts the lookup in the metrics.
// The answer comes to `cb` later, on that loop, unless the handle is
// cancelled or destroyed first.
platform::dns::Lookup LookUp(const boost::asio::any_io_executor& ex, const std::string& host,
                             platform::dns::Callback cb);

// Connects a socket to "host:port", looking a name up (LookUp) and trying
// its addresses that CheckTarget passes in turn (the first address's
// refusal when none does). Driven by handlers on the socket's executor,
// which must still hold the dialer and the socket when they run;
// destroying the dialer ends its lookup.
class Dialer {
 public:
  Dialer() = default;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // No error when `socket` connected at once; would_block while it is under
  // way, after which `wake(owner, ec)` tells how it ended; else why it
  // failed.
  boost::system::error_code Start(const std::string& target, platform::Descriptor& socket,
                                  platform::Wake wake, void* owner);
  // The address it connected to.
  const boost::asio::ip::tcp::endpoint& Peer() const { return peer_; }
  // The text of a failure that `wake` or Start gave: a lookup's names the
  // name ("lookup <name>: no such host").
  std::string Failure(const boost::system::error_code& ec) const;
  // Gives up a lookup under way: `wake` then tells operation_aborted, from
  // a handler of its own. Nothing otherwise (a connect under way ends with
  // its socket).
  void Cancel();
  bool LookingUp() const { return lookup_.Pending(); }

 private:
  // Connects to the candidates from next_ on, as Start answers.
  boost::system::error_code Next();
  void Resolved(const platform::dns::Answer& answer);
  static void Connected(void* self, boost::system::error_code ec);

  platform::Descriptor* socket_ = nullptr;
  platform::Wake wake_ = nullptr;
  void* owner_ = nullptr;
  boost::asio::ip::tcp::endpoint peer_;
  // A name's: its lookup, and the name and port while they matter.
  std::string host_;
  unsigned short port_ = 0;
  platform::dns::Lookup lookup_;
  std::vector<boost::asio::ip::tcp::endpoint> candidates_;
  std::size_t next_ = 0;
};

// The UDP address of `name`'s `addresses` at `port`: the first IPv4
// address that CheckTarget passes, else the first it passes; when it
// passes none, nothing, and `refused` says why it refused the first.
std::optional<boost::asio::ip::udp::endpoint> UdpTarget(
    std::string_view name, const std::vector<boost::asio::ip::address>& addresses,
    unsigned short port, boost::system::error_code& refused);

// The completion handler of a spawned service coroutine: a fault inside it
// is logged once and ends only that coroutine.
void LogSpawnFailure(std::exception_ptr e);
inline auto SpawnHandler() {
  return [](std::exception_ptr e) {
    if (e) LogSpawnFailure(e);
  };
}

}  // namespace ss2

template <>
struct boost::system::is_error_code_enum<ss2::NetErrc> : std::true_type {};
