/*
 * Decides which targets a proxy client may reach, and opens the sockets the services listen on and
 * connect out with. Each check answers with an error_code, whose category tells the address policy
 * from an outbound rule. A dial of an address goes straight through CheckTarget to the connect; a
 * dial of a name passes CheckName, then the lookup, then CheckTarget for each address found, and
 * the ones that pass are tried in turn. The policy on local and private addresses runs before the
 * rules, so no rule can open what it refuses. The list of this host's own addresses is kept per
 * thread.
 */
#include "ss2/net.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "metrics/metrics.h"
#include "platform/address.h"
#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "ss2/flag.h"
#include "ss2/log.h"
#include "ss2/target_rules.h"

namespace ss2 {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ss2.net"; }
  std::string message(int ev) const override {
    if (static_cast<NetErrc>(ev) == NetErrc::kTargetRefused) return "target address not allowed";
    return "ss2.net error " + std::to_string(ev);
  }
};

// Lets a plain error_code carry which rule refused a target, so that DeniedByRule can read the
// line back later.
class RuleCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ss2.rules"; }
  // The value is the rule's line.
  std::string message(int ev) const override {
    return "target denied by rule " + std::to_string(ev);
  }
};

// Categories without an id compare by address, so there must be one object for the whole process:
// a second instance would make DeniedByRule miss its own errors.
const RuleCategory& RuleErrors() {
  static const RuleCategory category;
  return category;
}

// Whether `a` lies in prefix/bits.
bool InV4(const asio::ip::address_v4& a, uint32_t prefix, int bits) {
  return (a.to_uint() >> (32 - bits)) == (prefix >> (32 - bits));
}

bool LocalV4(const asio::ip::address_v4& a) {
  return InV4(a, 0x00000000, 8)      // unspecified, "this network"
         || InV4(a, 0x7f000000, 8)   // loopback
         || InV4(a, 0xa9fe0000, 16)  // link-local, cloud metadata
         || InV4(a, 0xe0000000, 4)   // multicast
         || a == asio::ip::address_v4::broadcast();
}

bool PrivateV4(const asio::ip::address_v4& a) {
  return InV4(a, 0x0a000000, 8) || InV4(a, 0xac100000, 12) || InV4(a, 0xc0a80000, 16) ||
         InV4(a, 0x64400000, 10);  // shared address space (carrier NAT)
}

// The addresses of this host's interfaces, read again every so often; one
// copy per data-plane thread, so a check takes no lock.
bool OwnAddress(const asio::ip::address& a) {
  struct Cache {
    std::vector<asio::ip::address> addrs;
    std::chrono::steady_clock::time_point read{};
  };
  thread_local Cache cache;
  const auto now = std::chrono::steady_clock::now();
  // A thread rereads the list at its first check after 30 seconds, so an address newly given to an
  // interface may take that long to count as this host's.
  if (now - cache.read >= std::chrono::seconds(30)) {
    ifaddrs* list = nullptr;
    // Without a descriptor to ask with, the last list stays.
    if (::getifaddrs(&list) == 0) {
      cache.addrs.clear();
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          cache.addrs.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          // Only the bytes are copied, without the zone. address_v6 compares zones too, so
          // TargetAllowed must pass its address without one for a match.
          std::copy_n(in6->sin6_addr.s6_addr, b.size(), b.begin());
          cache.addrs.push_back(asio::ip::address_v6(b));
        }
      }
      ::freeifaddrs(list);
      // Set only on success: after a failed read the next check tries again instead of waiting
      // another 30 seconds.
      cache.read = now;
    }
  }
  return std::find(cache.addrs.begin(), cache.addrs.end(), a) != cache.addrs.end();
}

}  // namespace

boost::system::error_code make_error_code(NetErrc e) {
  static const NetCategory category;
  return {static_cast<int>(e), category};
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Unmapped comes first because mapped addresses all begin with eight zero bytes: cut to a /64,
// every such IPv4 client would fall into one share. An IPv6 address keeps its first 8 bytes, so
// 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::, and loses its zone.
Source::Source(const asio::ip::address& a) : net(Unmapped(a)) {
  if (net.is_v6()) {
    auto b = net.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    net = asio::ip::address_v6(b);
  }
}

std::string Source::Text() const { return net.is_v6() ? net.to_string() + "/64" : net.to_string(); }

// The IPv4 address that an IPv6 address of a translation or tunnelling form
// carries, which is where its packets end up: IPv4-compatible ::a.b.c.d,
// NAT64 64:ff9b::/96 and the local-use 64:ff9b:1::/48, and 6to4 2002::/16.
// A local-use address is read as a /96 one, with the address at its end;
// one of a shorter prefix has zeros there, which count as this host.
std::optional<asio::ip::address_v4> EmbeddedV4(const asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  auto v4 = [&](int i, int j, int k, int l) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[i], b[j], b[k], b[l]});
  };
  auto zeros = [&](int from, int to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; });
  };
  // The first form needs bytes 4 to 11 to be zero (the /96 prefix); the second needs only 00 01 in
  // bytes 4 and 5 (the /48). 64:ff9b::7f00:1 thus yields 127.0.0.1.
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     (zeros(4, 12) || (b[4] == 0x00 && b[5] == 0x01));
  if (zeros(0, 12) || nat64) return v4(12, 13, 14, 15);
  // 6to4 has the IPv4 address right after the prefix: 2002:a00:1:: yields 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return v4(2, 3, 4, 5);
  return std::nullopt;
}

bool TargetAllowed(const asio::ip::address& target) {
  const Config& c = config();
  asio::ip::address a = Unmapped(target);
  if (a.is_v6()) {
    // The inner address can only refuse: when it passes, the IPv6 address must still pass the
    // checks below. The recursion is one level deep, as the inner address is IPv4.
    if (auto inner = EmbeddedV4(a.to_v6()); inner && !TargetAllowed(*inner)) return false;
  }
  if (a.is_v4()) {
    const asio::ip::address_v4 v4 = a.to_v4();
    if (!c.allowLocalTargets && LocalV4(v4)) return false;
    if (c.blockPrivateTargets && PrivateV4(v4)) return false;
  } else {
    // Compared without the zone: fe80::1%eth0 is link-local all the same.
    asio::ip::address_v6 v6(a.to_v6().to_bytes());
    const auto b = v6.to_bytes();
    if (!c.allowLocalTargets &&
        (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_multicast())) {
      return false;
    }
    // The mask drops the lowest bit, so a first byte of fc or fd matches.
    if (c.blockPrivateTargets && (b[0] & 0xfe) == 0xfc) return false;  // fc00::/7
    // Keeps the form without the zone, which is how OwnAddress lists its addresses.
    a = v6;
  }
  return c.allowLocalTargets || !OwnAddress(a);
}

// `line` must be at least 1: an error_code of value 0 tests as no error, and the denial would pass
// for permission.
error_code RuleDenial(uint32_t line) { return {static_cast<int>(line), RuleErrors()}; }

// The category is compared first, since any other error's value would read as a line number.
uint32_t DeniedByRule(const error_code& ec) {
  return ec.category() == RuleErrors() ? static_cast<uint32_t>(ec.value()) : 0;
}

error_code CheckTarget(std::string_view name, const asio::ip::address& a, unsigned short port) {
  if (!TargetAllowed(a)) return NetErrc::kTargetRefused;
  const platform::rules::RuleSet* rules = TargetRules();
  if (rules == nullptr) return {};
  const asio::ip::address plain = Unmapped(a);
  platform::rules::Hit hit = rules->Match(name, plain, port);
  // `plain` is IPv6 only when it isn't mapped; a mapped address was already matched above as its
  // IPv4 one.
  if (plain.is_v6()) {
    // Where its packets end up.
    if (auto inner = EmbeddedV4(plain.to_v6())) {
      hit = platform::rules::Earlier(hit, rules->Match(name, *inner, port));
    }
  }
  return hit.deny ? RuleDenial(hit.line) : error_code();
}

// Passing here settles nothing: the addresses the name turns out to have must still go through
// CheckTarget.
error_code CheckName(std::string_view name, unsigned short port) {
  const platform::rules::RuleSet* rules = TargetRules();
  if (rules == nullptr) return {};
  const platform::rules::Hit hit = rules->MatchAnyAddress(name, port);
  return hit.deny ? RuleDenial(hit.line) : error_code();
}

namespace {

template <class Socket, class Protocol>
error_code OpenBind(Socket& s, const std::string& addr, bool listen_after) {
  std::string_view host, port_text;
  if (!platform::SplitHostPort(addr, host, port_text)) return asio::error::invalid_argument;
  unsigned long port = 0;
  try {
    // An empty port counts as 0, which lets the system choose. stoul throws on text that doesn't
    // start with a number and on one too large for it.
    port = port_text.empty() ? 0 : std::stoul(std::string(port_text));
  } catch (...) {
    return asio::error::invalid_argument;
  }
  // Without this the casts below would wrap: 65537 would bind port 1.
  if (port > 65535) return asio::error::invalid_argument;
  error_code ec;
  if (host.empty()) {
    ec = platform::BindEveryAddress(s, static_cast<unsigned short>(port));
  } else {
    std::vector<typename Protocol::endpoint> candidates;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      typename Protocol::resolver r(s.get_executor());
      // A blocking lookup, unlike LookUp: the calling thread waits for it.
      auto results = r.resolve(host, port_text, ec);
      if (ec) return ec;
      for (const auto& e : results) candidates.push_back(e.endpoint());
    } else {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    }
    // `ec` is clear at this point, so an empty candidate list would otherwise return success with
    // no socket open.
    ec = asio::error::address_family_not_supported;
    for (const auto& ep : candidates) {
      s.open(ep.protocol(), ec);
      if (ec) continue;
      s.set_option(asio::socket_base::reuse_address(true), ec);
      s.bind(ep, ec);
      if (!ec) break;
      error_code ignored;
      // The next candidate may be of another protocol, and open fails on a socket that is already
      // open.
      s.close(ignored);
      // Only an address this host lacks gives way to the next candidate, such as ::1 where IPv6 is
      // off. Any other failure, such as a port in use, is final and reported as it is.
      if (ec != asio::error::address_family_not_supported &&
          ec != boost::system::errc::address_not_available) {
        break;
      }
    }
  }
  if (!ec && listen_after) {
    // Compiled for TCP only, as a udp::socket has no listen.
    if constexpr (std::is_same_v<Protocol, tcp>) {
      // Every connection it accepts starts with the relay's options.
      ec = platform::SetTcpOptions(s.native_handle());
      if (!ec) s.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      error_code ignored;
      s.close(ignored);
    }
  }
  return ec;
}

}  // namespace

error_code Listen(tcp::acceptor& acceptor, const std::string& addr) {
  return OpenBind<tcp::acceptor, tcp>(acceptor, addr, true);
}

error_code ListenUdp(udp::socket& socket, const std::string& addr) {
  return OpenBind<udp::socket, udp>(socket, addr, false);
}

error_code OpenUdpAny(udp::socket& socket) {
  // The receive loop sends through it without waiting: a full send buffer
  // drops the datagram, as UDP may.
  error_code ec = ListenUdp(socket, ":0");
  if (!ec) socket.non_blocking(true, ec);
  return ec;
}

namespace {

// A port in decimal digits, 0 to 65535.
std::optional<unsigned short> NumericPort(const std::string& text) {
  // At most five digits, so stoul can't throw and signs or spaces don't get in. 99999 passes here
  // and is refused by the range check below.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long p = std::stoul(text);
  if (p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

}  // namespace

platform::dns::Lookup LookUp(const asio::any_io_executor& ex, const std::string& host,
                             platform::dns::Callback cb) {
  const Config& c = config();
  platform::dns::Options options;
  options.servers = c.dnsServers;
  options.cache_size = c.dnsCacheSize;
  const auto began = std::chrono::steady_clock::now();
  return platform::dns::Resolver::Of(ex, options)
      .Resolve(host, [cb = std::move(cb), began](const platform::dns::Answer& a) {
        metrics::LookupOutcome outcome = metrics::LookupOutcome::kError;
        switch (platform::dns::OutcomeOf(a.ec)) {
          case platform::dns::Outcome::kOk:
            outcome = metrics::LookupOutcome::kOk;
            break;
          case platform::dns::Outcome::kNotFound:
            outcome = metrics::LookupOutcome::kNotFound;
            break;
          case platform::dns::Outcome::kTimeout:
            outcome = metrics::LookupOutcome::kTimeout;
            break;
          case platform::dns::Outcome::kError:
            break;
        }
        // Taken before `cb` runs, so the time measured is the lookup's alone.
        metrics::NameLookup(outcome, a.cached, std::chrono::steady_clock::now() - began);
        cb(a);
      });
}

// `wake` is called only after a would_block; any other result is final when returned, and the
// caller must not wait for more.
error_code Dialer::Start(const std::string& target, platform::Descriptor& socket, platform::Wake wake,
                         void* owner) {
  socket_ = &socket;
  wake_ = wake;
  owner_ = owner;
  std::string_view host_text, port_text;
  if (!platform::SplitHostPort(target, host_text, port_text)) return asio::error::invalid_argument;
  const std::optional<unsigned short> port = NumericPort(std::string(port_text));
  if (!port) return asio::error::invalid_argument;
  // An address needs no lookup.
  error_code aec;
  auto ip = asio::ip::make_address(host_text, aec);
  if (!aec) {
    if (error_code ec = CheckTarget({}, ip, *port)) return ec;
    peer_ = tcp::endpoint(ip, *port);
    const error_code ec = platform::StartConnect(socket, peer_);
    if (ec == asio::error::would_block) platform::AwaitConnect(socket, &Dialer::Connected, this);
    return ec;
  }
  // A name that a rule denies wherever it points is not looked up.
  if (error_code ec = CheckName(host_text, *port)) return ec;
  // Copied because host_text is a view of the caller's `target`, while Resolved and Failure need
  // the name after Start has returned.
  host_ = std::string(host_text);
  port_ = *port;
  lookup_ = LookUp(socket.get_executor(), host_,
                   [this](const platform::dns::Answer& a) { Resolved(a); });
  return asio::error::would_block;
}

void Dialer::Resolved(const platform::dns::Answer& answer) {
  error_code result = answer.ec;
  if (!result) {
    error_code refused;
    for (const asio::ip::address& a : answer.addresses) {
      // A refused address is skipped, not fatal: of two addresses with the first denied, the
      // second is still dialled and the refusal is dropped.
      if (error_code ec = CheckTarget(host_, a, port_)) {
        if (!refused) refused = ec;
      } else {
        candidates_.emplace_back(a, port_);
      }
    }
    if (candidates_.empty()) {
      result = refused ? refused : error_code(NetErrc::kTargetRefused);
    } else {
      result = Next();
    }
  }
  // On would_block, Connected makes the call instead, so the owner is woken once per dial.
  if (result != asio::error::would_block) wake_(owner_, result);
}

std::string Dialer::Failure(const error_code& ec) const {
  if (ec.category() == platform::dns::Category()) {
    return platform::dns::ErrorText(host_, ec);
  }
  return ec.message();
}

void Dialer::Cancel() {
  if (!lookup_.Pending()) return;
  lookup_.Cancel();
  // Posted so that the owner isn't called from inside its own call to Cancel. The handler uses the
  // dialer, which must live until it has run.
  asio::post(socket_->get_executor(), [this] { wake_(owner_, asio::error::operation_aborted); });
}

// Needs at least one candidate left: with none the loop is skipped and the empty `ec` would read
// as connected. Resolved and Connected both check this before they call.
error_code Dialer::Next() {
  // Each address in turn, until one takes the connection.
  error_code ec;
  while (next_ < candidates_.size()) {
    // next_ moves on before the attempt, so a later failure in Connected resumes with the
    // following address; peer_ is left at the last one tried.
    peer_ = candidates_[next_++];
    ec = platform::StartConnect(*socket_, peer_);
    if (ec == asio::error::would_block) {
      platform::AwaitConnect(*socket_, &Dialer::Connected, this);
      return ec;
    }
    // Stops on an immediate connection or an abort; any other error goes on to the next address,
    // and the last one's error is what the caller gets.
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  return ec;
}

void Dialer::Connected(void* self, error_code ec) {
  auto* d = static_cast<Dialer*>(self);
  ec = platform::ConnectResult(*d->socket_, ec);
  // A failed address gives way to the next, unless the stop closed the socket.
  if (ec && ec != asio::error::operation_aborted && d->next_ < d->candidates_.size()) {
    ec = d->Next();
    // Next has already set up the wait for another address, whose end comes back here.
    if (ec == asio::error::would_block) return;
  }
  d->wake_(d->owner_, ec);
}

std::optional<udp::endpoint> UdpTarget(std::string_view name,
                                       const std::vector<asio::ip::address>& addresses,
                                       unsigned short port, error_code& refused) {
  const asio::ip::address* first_allowed = nullptr;
  refused = {};
  for (const asio::ip::address& a : addresses) {
    if (error_code ec = CheckTarget(name, a, port)) {
      // `refused` may be set even when an address is returned, so the result must be looked at
      // first.
      if (!refused) refused = ec;
      continue;
    }
    // Ends the search at once, even when an IPv6 address passed earlier in the list.
    if (a.is_v4()) return udp::endpoint(a, port);
    // Points into the caller's vector, which outlasts this call.
    if (first_allowed == nullptr) first_allowed = &a;
  }
  if (first_allowed != nullptr) return udp::endpoint(*first_allowed, port);
  // Reached with `refused` still empty only when there were no addresses at all.
  if (!refused) refused = NetErrc::kTargetRefused;
  return std::nullopt;
}

void LogSpawnFailure(std::exception_ptr e) {
  FlushProxyLog();
  try {
    // `e` must not be null, which rethrow_exception doesn't allow; SpawnHandler tests it first.
    // Rethrowing is the way to get at the message, and the second handler takes what doesn't
    // derive from std::exception.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    platform::LogError("proxy task failed:", x.what());
  } catch (...) {
    platform::LogError("proxy task failed");
  }
}

}  // namespace ss2
