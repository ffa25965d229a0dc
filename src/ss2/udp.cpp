// The UDP service of a server record: receive loop and NAT replies, on the
// record's data-plane context.
#include "ss2/udp.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>

#include "platform/await.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "ss2/descriptors.h"
#include "ss2/flag.h"
#include "ss2/log.h"
#include "ss2/net.h"
#include "ss2/socks/socks.h"

namespace ss2 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using boost::system::error_code;

namespace {

using platform::kAwait;
constexpr size_t kBufSize = 65536;

std::atomic<int64_t> nat_entries{0};  // entries of every natmap
constexpr size_t kMaxPrefix = 19;     // an IPv6 address in target-address form
// Datagrams (and their bytes) of one entry that may wait for lookups at once.
constexpr size_t kMaxWaiting = 16;
constexpr size_t kMaxWaitingBytes = 64 * 1024;

// An address the socket's family can send to: IPv4 targets go out of an
// IPv6 socket as IPv4-mapped addresses.
udp::endpoint ForSocket(bool v6_socket, const udp::endpoint& ep) {
  if (v6_socket && ep.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  }
  return ep;
}

// Writes `from` in target-address form to end right before `end`, IPv4-mapped
// addresses as IPv4; returns its length.
size_t PutPrefix(const udp::endpoint& from, uint8_t* end) {
  asio::ip::address a = Unmapped(from.address());
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    // Zoned addresses keep the textual form they have always had.
    socks::Addr text = socks::ParseAddr(UdpAddressText(from));
    std::memcpy(end - text.size(), text.data(), text.size());
    return text.size();
  }
  uint8_t* out;
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    out = end - (1 + bytes.size() + 2);
    out[0] = socks::AtypIPv4;
    std::memcpy(out + 1, bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    out = end - (1 + bytes.size() + 2);
    out[0] = socks::AtypIPv6;
    std::memcpy(out + 1, bytes.data(), bytes.size());
  }
  end[-2] = static_cast<uint8_t>(from.port() >> 8);
  end[-1] = static_cast<uint8_t>(from.port());
  return static_cast<size_t>(end - out);
}

// The target of an address in target-address form that names an IP
// address: no text round trip and no lookup. Names give nothing.
std::optional<udp::endpoint> IpTarget(socks::AddrView a) {
  auto port = [&](std::size_t at) { return static_cast<unsigned short>(a[at] << 8 | a[at + 1]); };
  if (a.size() == 7 && a[0] == socks::AtypIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, b.size());
    return udp::endpoint(asio::ip::address_v4(b), port(5));
  }
  if (a.size() == 19 && a[0] == socks::AtypIPv6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, b.size());
    return udp::endpoint(asio::ip::address_v6(b), port(17));
  }
  return std::nullopt;
}

// The host and port of an address in target-address form that names a
// host; nothing for an IP address.
std::optional<std::pair<std::string, unsigned short>> NameTarget(socks::AddrView a) {
  if (a.size() < 4 || a[0] != socks::AtypDomainName || a.size() != size_t{a[1]} + 4) {
    return std::nullopt;
  }
  const size_t n = a.size();
  return std::pair{std::string(reinterpret_cast<const char*>(a.data()) + 2, a[1]),
                   static_cast<unsigned short>(a[n - 2] << 8 | a[n - 1])};
}

// Drops a datagram to `target` that the target policy or a rule refuses.
void Refused(Flag& self, const std::string& target, const error_code& why) {
  logf(self.Lines().refused_targets, "UDP target %s refused: %v", target, why);
  if (const uint32_t rule = DeniedByRule(why)) metrics::TargetDenied(rule, "udp");
}

// Sends `payload` to `target` through the entry's socket and counts it.
void SendOut(Flag& self, natmap::Socket& out, std::span<const uint8_t> payload,
             const udp::endpoint& target) {
  const platform::IoResult w =
      out.socket.WriteTo(asio::buffer(payload.data(), payload.size()), ForSocket(out.v6, target));
  if (w.ec) {
    logf(self.Lines().write_errors, "UDP remote write error: %v", w.ec);
    return;
  }
  self.AddFlow(static_cast<int64_t>(payload.size()));
  metrics::Add(self.Meters().udp_up, payload.size());
}

// The end of the lookup of `r`, one of `out`'s: its datagrams go out to the
// name's address, or are dropped.
void Resolved(Flag& self, natmap::Socket& out, natmap::Resolving* r,
              const platform::dns::Answer& answer) {
  auto it = std::find_if(out.resolving.begin(), out.resolving.end(),
                         [r](const auto& p) { return p.get() == r; });
  if (it == out.resolving.end()) return;
  const std::unique_ptr<natmap::Resolving> done = std::move(*it);
  out.resolving.erase(it);
  for (const auto& d : done->datagrams) {
    --out.waiting;
    out.waiting_bytes -= d.payload.size();
  }
  if (answer.ec) {
    logf(self.Lines().resolve_errors, "failed to resolve target UDP address: %v",
         platform::dns::ErrorText(done->host, answer.ec));
    return;
  }
  for (const auto& d : done->datagrams) {
    error_code refused;
    const std::optional<udp::endpoint> target =
        UdpTarget(done->host, answer.addresses, d.port, refused);
    if (!target) {
      Refused(self, done->host + ":" + std::to_string(d.port), refused);
      continue;
    }
    SendOut(self, out, d.payload, *target);
  }
}

// Keeps `payload` for `host`:`port` in the entry until the name's lookup
// ends, starting one unless one is under way; past the entry's room it is
// dropped.
void Await(const std::shared_ptr<Flag>& self, natmap::Socket& out, std::string host,
           unsigned short port, std::span<const uint8_t> payload) {
  if (out.waiting >= kMaxWaiting || out.waiting_bytes + payload.size() > kMaxWaitingBytes) {
    logf(self->Lines().waiting_drops,
         "UDP datagram to %s dropped: %d of its client's wait for lookups",
         host + ":" + std::to_string(port), out.waiting);
    return;
  }
  auto it = std::find_if(out.resolving.begin(), out.resolving.end(),
                         [&](const auto& r) { return r->host == host; });
  natmap::Resolving* r;
  if (it != out.resolving.end()) {
    r = it->get();
  } else {
    r = out.resolving.emplace_back(std::make_unique<natmap::Resolving>()).get();
    r->host = std::move(host);
    // The entry owns the lookup, so `out` and `r` outlive its callback.
    r->lookup =
        LookUp(out.socket.get_executor(), r->host,
               [self, &out, r](const platform::dns::Answer& a) { Resolved(*self, out, r, a); });
  }
  r->datagrams.push_back({port, std::vector<uint8_t>(payload.begin(), payload.end())});
  ++out.waiting;
  out.waiting_bytes += payload.size();
}

// Passes replies arriving on `src` to `target` through `dst`, each prefixed
// with its sender's address, until no reply came for `timeout` (`no_reply`
// before the first one), a receive fails or a send fails. The deadline is
// the socket's read deadline, moved on only when it passes, not for every
// reply.
awaitable<error_code> timedCopy(platform::PacketSocket& dst, udp::endpoint target,
                                platform::UdpSocket& src, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds no_reply, prometheus::Counter* relayed) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  bool replied = false;
  auto deadline = [&] { return last + (replied ? timeout : no_reply); };
  // Replies are received after room for the longest prefix, so the address
  // goes in front of them without moving the bytes.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxPrefix + kBufSize]);
  uint8_t* payload = buf.get() + kMaxPrefix;
  src.SetReadDeadline(deadline());
  for (;;) {
    platform::PacketResult r = co_await src.ReadFrom(asio::buffer(payload, kBufSize));
    if (r.ec == asio::error::timed_out && Clock::now() < deadline()) {
      src.SetReadDeadline(deadline());
      continue;
    }
    if (r.ec) co_return r.ec;
    last = Clock::now();
    replied = true;
    size_t len = PutPrefix(r.from, payload);
    platform::IoResult w = dst.WriteTo(asio::buffer(payload - len, len + r.n), target);
    if (w.ec) co_return w.ec;
    metrics::Add(relayed, r.n);
  }
}

awaitable<void> ReceiveLoop(std::shared_ptr<Flag> self,
                            std::shared_ptr<platform::PacketSocket> pc) {
  auto nat = std::make_shared<natmap>(natmap::Configured());
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBufSize]);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    platform::PacketResult r = co_await pc->ReadFrom(asio::buffer(buf.get(), kBufSize));
    if (r.ec) {
      // After the stop, the error is the stop's own doing: nothing to tell.
      if (self->Quit()) break;
      logf(self->Lines().read_errors, "UDP remote read error: %v", r.ec);
      continue;
    }
    std::span<const uint8_t> plain(buf.get(), r.n);
    socks::AddrView tgt = socks::SplitAddr(plain);
    if (tgt.empty()) {
      logf(self->Lines().split_errors, "failed to split target address from packet: %q",
           Quoted{std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())});
      continue;
    }
    // An address is checked now; a name's addresses once it is looked up,
    // unless a rule denies it whatever they are.
    std::optional<udp::endpoint> target = IpTarget(tgt);
    std::optional<std::pair<std::string, unsigned short>> name;
    if (!target) {
      name = NameTarget(tgt);
      if (!name) continue;  // SplitAddr passes no other kind
      error_code aec;
      if (auto ip = asio::ip::make_address(name->first, aec); !aec) {
        target.emplace(ip, name->second);  // an address written as a name
        name.reset();
      }
    }
    if (target) {
      if (error_code why = CheckTarget({}, target->address(), target->port())) {
        Refused(*self, socks::String(tgt), why);
        continue;
      }
    } else if (error_code why = CheckName(name->first, name->second)) {
      // Denied wherever it points: not looked up.
      Refused(*self, socks::String(tgt), why);
      continue;
    }
    std::span<const uint8_t> payload = plain.subspan(tgt.size());

    const std::string key = UdpAddressText(r.from);
    std::shared_ptr<natmap::Socket> out = nat->Get(key);
    if (!out) {
      if (const char* why = nat->Refuses(r.from)) {
        logf(self->Lines().nat_refusals, "no UDP NAT entry for %s: %s", key, why);
        continue;
      }
      FdClaim fd = FdClaim::Take(1);
      udp::socket s(platform::SetupContext());
      error_code ec = fd ? OpenUdpAny(s) : error_code(asio::error::no_descriptors);
      if (ec) {
        logf(self->Lines().listen_errors, "UDP remote listen error: %v", ec);
        continue;
      }
      out = std::make_shared<natmap::Socket>(ex, std::move(s));
      out->fd = std::move(fd);
      out->v6 = out->socket.LocalEndpoint().address().is_v6();
      nat->Add(r.from, pc, out, self->MetersHeld());
    }
    if (target) {
      SendOut(*self, *out, payload, *target);
    } else {
      Await(self, *out, std::move(name->first), name->second, payload);
    }
  }
  nat->EndLookups();
  pc->Close();
}

}  // namespace

int64_t NatEntries() { return nat_entries.load(std::memory_order_relaxed); }

std::string UdpAddressText(const udp::endpoint& ep) {
  return platform::EndpointText(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

natmap::Limits natmap::Configured() {
  const Config& c = config();
  Limits l;
  l.timeout = c.UDPTimeout;
  l.no_reply = c.natNoReplyTimeout > std::chrono::milliseconds::zero()
                   ? std::min(c.natNoReplyTimeout, c.UDPTimeout)
                   : c.UDPTimeout;
  l.per_server = c.natPerServer;
  l.per_client = c.natPerClient;
  return l;
}

void natmap::Socket::EndLookups() {
  resolving.clear();
  waiting = 0;
  waiting_bytes = 0;
}

void natmap::EndLookups() {
  for (auto& [key, s] : m_) s->EndLookups();
}

std::shared_ptr<natmap::Socket> natmap::Get(const std::string& key) {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void natmap::Set(const std::string& key, std::shared_ptr<Socket> pc) {
  const Source client = pc->client;
  if (m_.insert_or_assign(key, std::move(pc)).second) {
    ++per_client_[client];
    nat_entries.fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<natmap::Socket> natmap::Del(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return nullptr;
  auto pc = std::move(it->second);
  m_.erase(it);
  nat_entries.fetch_sub(1, std::memory_order_relaxed);
  if (auto c = per_client_.find(pc->client); c != per_client_.end() && --c->second == 0) {
    per_client_.erase(c);
  }
  return pc;
}

const char* natmap::Refuses(const udp::endpoint& peer) const {
  if (limits_.per_server != 0 && m_.size() >= limits_.per_server) return "the table is full";
  if (limits_.per_client != 0) {
    auto it = per_client_.find(Source(peer.address()));
    if (it != per_client_.end() && it->second >= limits_.per_client) {
      return "its host has too many entries";
    }
  }
  return nullptr;
}

void natmap::Add(const udp::endpoint& peer, std::shared_ptr<platform::PacketSocket> dst,
                 std::shared_ptr<Socket> src,
                 std::shared_ptr<const metrics::ServerMeters> meters) {
  const std::string key = UdpAddressText(peer);
  src->client = Source(peer.address());
  Set(key, src);
  auto self = shared_from_this();
  auto ex = src->socket.get_executor();
  asio::co_spawn(
      ex,
      // The entry may outlive its server: it holds the counters it adds to.
      [self, key, dst, src, peer, meters]() -> awaitable<void> {
        co_await timedCopy(*dst, peer, src->socket, self->limits_.timeout, self->limits_.no_reply,
                           meters ? meters->udp_down : nullptr);
        src->EndLookups();
        if (auto s = self->Del(key)) s->socket.Close();
      },
      SpawnHandler());
}

error_code Flag::BindUdp(const std::string& addr, const core::Cipher& cipher) {
  udp::socket s(platform::SetupContext());
  FdClaim fd = FdClaim::Take(1, LaunchHeadroom());
  error_code ec = fd ? ListenUdp(s, addr) : error_code(asio::error::no_descriptors);
  if (ec) {
    logf("UDP remote listen error: %v", ec);
    return ec;
  }
  std::lock_guard lk(mu_);
  pc_ = cipher.PacketConn(std::make_unique<platform::UdpSocket>(*ex_, std::move(s)));
  pc_fd_ = std::move(fd);
  return {};
}

void Flag::ServeUdp(const std::string& addr) {
  std::shared_ptr<platform::PacketSocket> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  logf("listening UDP on %s", addr);
  asio::co_spawn(*ex_, ReceiveLoop(shared_from_this(), std::move(pc)), SpawnHandler());
}

}  // namespace ss2
