// The TCP service of a server record: accept loop, connection handling and
// the two-way relay. Everything here runs on the data plane: the accept
// loop on the record's context, each connection on the context that
// ConnectionContext picks (mostly the accepting one), where both of its
// relay directions run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <random>

#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "ratelimit/ratelimit.h"
#include "ss2/connections.h"
#include "ss2/core/cipher.h"
#include "ss2/data_plane.h"
#include "ss2/descriptors.h"
#include "ss2/flag.h"
#include "ss2/internal/buffer_pool.h"
#include "ss2/internal/pooled_read.h"
#include "ss2/log.h"
#include "ss2/net.h"
#include "ss2/relay.h"
#include "ss2/shadowaead/stream.h"
#include "ss2/socks/socks.h"

namespace ss2 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using platform::kAwait;
// How long an accept loop that is out of descriptors waits before it looks again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Lines that anyone who can reach a port can set off.
LogRate address_errors, discard_errors, accept_errors;

// Why a stream's first bytes failed, for the metrics.
metrics::Refusal RefusalOf(const error_code& ec) {
  if (ec == shadowaead::ErrRepeatedSalt) return metrics::Refusal::kRepeatedSalt;
  if (ec == shadowaead::Errc::kAuthFailed) return metrics::Refusal::kAuthentication;
  if (ec.category() == socks::ErrorCategory()) return metrics::Refusal::kAddress;
  return metrics::Refusal::kShort;  // the client stopped, or was too slow, before the address
}

// When a drain ends: the drain time-out and a random part of as much again,
// so that a prober can't tell this service by when it lets go.
platform::ByteStream::Clock::time_point DrainDeadline() {
  const auto base = config().drainTimeout;
  if (base <= std::chrono::milliseconds::zero())
    return platform::ByteStream::Clock::time_point::max();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, base.count());
  return platform::ByteStream::Clock::now() + base + std::chrono::milliseconds(extra(rng));
}

// Reads and drops everything the client sends until it goes away or the
// drain's deadline passes; the client learns nothing about why its stream
// was refused.
awaitable<error_code> Discard(platform::ByteStream& c) {
  c.SetReadDeadline(DrainDeadline());
  for (;;) {
    internal::BufferPool::Buffer buf;
    platform::IoResult r =
        co_await internal::ReadPooled(c, shadowaead::BatchBuffers(), buf, 0, SIZE_MAX);
    if (r.ec == asio::error::eof || r.ec == asio::error::timed_out) co_return error_code{};
    if (r.ec) co_return r.ec;
  }
}

// Closes both sides of a connection as its handler leaves, however it
// leaves: the client's socket, and the target's once there is one.
class CloseBoth {
 public:
  CloseBoth(platform::TcpStream& client, std::optional<platform::TcpStream>& target)
      : client_(client), target_(target) {}
  CloseBoth(const CloseBoth&) = delete;
  CloseBoth& operator=(const CloseBoth&) = delete;
  ~CloseBoth() {
    if (target_) Close(*target_);
    Close(client_);
  }

 private:
  static void Close(platform::TcpStream& s) {
    if (error_code ec = s.Close()) platform::LogError(ec);
  }
  platform::TcpStream& client_;
  std::optional<platform::TcpStream>& target_;
};

// `client_fd`, the claim on the client socket's descriptor, is held for as
// long as the socket.
awaitable<void> HandleConn(std::shared_ptr<Flag> self, tcp::socket sock, tcp::endpoint peer,
                           std::shared_ptr<const core::Cipher> cipher, std::shared_ptr<Conn> conn,
                           Pending pending, FdClaim client_fd) {
  // Locals go in the reverse order: the sockets close, then their
  // descriptor claims go, and only then does the connection stop counting
  // as open.
  OpenConn open(conn);
  const FdClaim client_claim = std::move(client_fd);
  FdClaim target_fd;
  BusyConnection busy;
  // The socket options came with the connection from the listener.
  auto ex = sock.get_executor();
  platform::TcpStream raw(std::move(sock), peer);
  std::optional<platform::TcpStream> right;
  CloseBoth close_both(raw, right);
  // The client's protocol layer over the socket; it goes first.
  const std::unique_ptr<platform::ByteStream> client =
      cipher->StreamConn(std::make_unique<platform::StreamRef>(raw));
  const std::string remote = raw.RemoteAddress();
  conn->SetClient(&raw);
  metrics::Add(self->Meters().connections, 1);

  // From here on, a closed connection (the stop's, or its source's cap) ends
  // without a line of its own: its end was decided elsewhere.
  auto [target_addr, ec] = co_await socks::ReadAddr(*client);
  if (ec) {
    if (!conn->Closed()) {
      logf(address_errors, "failed to get target address from %v: %v", remote, ec);
      metrics::StreamRefused(RefusalOf(ec));
    }
    if (error_code dec = co_await Discard(raw); dec && !conn->Closed()) {
      logf(discard_errors, "discard error: %v", dec);
    }
    co_return;
  }
  pending.Release();
  const std::string target = socks::String(target_addr);

  tcp::socket target_sock(ex);
  tcp::endpoint target_peer;
  target_fd = FdClaim::Take(1);
  if (target_fd) {
    conn->SetTarget(&target_sock);
    ec = co_await Dial(target, target_sock, target_peer);
  } else {
    ec = asio::error::no_descriptors;
  }
  if (ec || conn->Closed()) {
    if (!conn->Closed()) logf("failed to connect to target: %v", ec);
    co_return;
  }
  platform::SetTcpOptions(target_sock.native_handle());
  logf("proxy %s <-> %s", remote, target);
  self->AddLog(LogAddress{remote, target, self->Uid, std::chrono::system_clock::now()});

  right.emplace(std::move(target_sock), target_peer);
  conn->SetTarget(&right->Socket());
  ratelimit::Limiter limiter = ratelimit::New(self->Speed != 0 ? static_cast<int64_t>(self->Speed)
                                                               : ratelimit::kDefaultRate);
  conn->SetLimiter(&limiter);
  // The relay drives the client's socket itself, through the protocol
  // layer's own interface (none for the plain cipher).
  auto* codec = dynamic_cast<shadowaead::streamConn*>(client.get());
  error_code rec = co_await Relay(*self, raw, codec, *right, limiter, busy);
  if (rec && !conn->Closed()) logf("relay error: %v", rec);
}

// After a failed accept: false when the loop is to end (the stop closed the
// listener); otherwise true, after a pause when descriptors ran out.
awaitable<bool> AcceptFailed(Flag& self, tcp::acceptor& li, error_code ec) {
  logf(accept_errors, "failed to accept: %v", ec);
  if (self.Quit()) co_return false;
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec.value() == ENFILE) {
    // Spinning would only burn the core that the connections holding them
    // need to finish.
    asio::steady_timer pause(li.get_executor(), kAcceptPause);
    co_await pause.async_wait(kAwait);
  }
  co_return true;
}

awaitable<void> AcceptLoop(std::shared_ptr<Flag> self, std::shared_ptr<tcp::acceptor> li,
                           std::shared_ptr<const core::Cipher> cipher) {
  // Accepts are tried before waiting, and must not block the context.
  if (error_code ec; li->non_blocking(true, ec), ec) {
    logf("failed to accept: %v", ec);
    co_return;
  }
  for (;;) {
    if (DescriptorsLeft() < 1) {
      // Out of the data plane's descriptors: clients wait in the listen
      // queue until some come free; with none waiting, nothing wakes this.
      auto [ec] = co_await li->async_wait(tcp::acceptor::wait_read, kAwait);
      if (ec || DescriptorsLeft() < 1) {
        if (!co_await AcceptFailed(*self, *li, ec ? ec : asio::error::no_descriptors)) co_return;
        continue;
      }
    }
    tcp::endpoint peer;
    tcp::socket sock(li->get_executor());
    error_code ec = platform::AcceptNow(*li, ConnectionContext().get_executor(), sock, peer);
    if (ec == asio::error::would_block) {
      // A client that came while this waited is taken whatever the
      // descriptors, and refused below if there are none.
      const error_code wec = co_await platform::WaitAcceptable(*li);
      ec = wec ? wec : platform::AcceptNow(*li, ConnectionContext().get_executor(), sock, peer);
      if (ec == asio::error::would_block) continue;
    }
    // The budget is claimed only now: an idle listener holds none of it.
    FdClaim fd = FdClaim::Take(1);
    if (!ec && !fd) {
      // The descriptor would come out of the reserve; the client gets nothing.
      sock.close(ec);
      ec = asio::error::no_descriptors;
    }
    if (ec) {
      if (!co_await AcceptFailed(*self, *li, ec)) co_return;
      continue;
    }
    auto conn_ex = sock.get_executor();
    auto conn = std::make_shared<Conn>(conn_ex, peer.address());
    Pending pending(conn);
    asio::co_spawn(conn_ex,
                   HandleConn(self, std::move(sock), peer, cipher, std::move(conn),
                              std::move(pending), std::move(fd)),
                   SpawnHandler());
  }
}

}  // namespace

error_code Flag::BindTcp(const std::string& addr) {
  auto li = std::make_shared<tcp::acceptor>(*ex_);
  FdClaim fd = FdClaim::Take(1, LaunchHeadroom());
  error_code ec = fd ? Listen(*li, addr) : error_code(asio::error::no_descriptors);
  if (ec) {
    logf("failed to listen on %s: %v", addr, ec);
    return ec;
  }
  std::lock_guard lk(mu_);
  li_ = std::move(li);
  li_fd_ = std::move(fd);
  return {};
}

void Flag::ServeTcp(const std::string& addr, std::shared_ptr<const core::Cipher> cipher) {
  std::shared_ptr<tcp::acceptor> li;
  {
    std::lock_guard lk(mu_);
    li = li_;
  }
  logf("listening TCP on %s", addr);
  asio::co_spawn(*ex_, AcceptLoop(shared_from_this(), std::move(li), std::move(cipher)),
                 SpawnHandler());
}

}  // namespace ss2
