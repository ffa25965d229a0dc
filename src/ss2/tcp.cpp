// The TCP service of a server record: accept loop, connection handling and
// the two-way relay. Everything here runs on the data plane: the accept
// loop on the record's context, each connection on the context that
// ConnectionContext picks (mostly the accepting one), where both of its
// relay directions run.
#include <poll.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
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
// How long it waits for a connection that gave way to it to close, at most
// this many times.
constexpr auto kGiveWayPause = std::chrono::milliseconds(2);
constexpr int kGiveWayTries = 50;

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

// One client connection from its accept to its end: a state machine run by
// its own handlers on the connection's context, not a coroutine. Its phase
// says what its one wait under way is for: the address read, the drain of a
// refused client, the dial, then the relay (whose directions wait on their
// own and tell the connection when both have ended). Every wake-up runs
// the phase's step through Run; the connection owns itself, and Run deletes
// it once a step finds nothing more to wait for, or throws: a fault ends
// its connection, never the process.
//
// Members go in the reverse order: the relay and the target's stream, the
// client's protocol layer and socket, then the descriptor claims, and only
// then does the connection stop counting as open.
class Connection {
 public:
  // Made on the connection's context.
  Connection(std::shared_ptr<Flag> self, platform::Descriptor sock, const tcp::endpoint& peer,
             const core::Cipher& cipher, std::shared_ptr<Conn> conn, Pending pending,
             FdClaim client_fd)
      : open_(conn),
        client_claim_(std::move(client_fd)),
        self_(std::move(self)),
        conn_(std::move(conn)),
        pending_(std::move(pending)),
        raw_(std::move(sock), peer),
        // The socket options came with the connection from the listener.
        codec_(cipher.StreamCodec()),
        target_sock_(raw_.Socket().get_executor()) {
    conn_->SetClient(&raw_);
    metrics::Add(self_->Meters().connections, 1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes both sides: the target's socket, once there is one, then the
  // client's.
  ~Connection() {
    relay_.reset();
    if (right_) Close(*right_);
    Close(raw_);
  }

  // The first step; the connection may be gone when it returns.
  static void Begin(Connection* c) { c->Run(Phase::kStart, {}); }

 private:
  enum class Phase { kStart, kAddress, kDrain, kDial, kRelay };

  // The one wake-up of the connection's waits.
  static void Wake(void* self, error_code ec) {
    auto* c = static_cast<Connection*>(self);
    c->Run(c->phase_, ec);
  }
  static void Relayed(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->Run(Phase::kRelay, {});
  }

  // Runs the step of `phase` for a wake-up with `ec`; the one place where
  // a connection ends.
  void Run(Phase phase, const error_code& ec) {
    bool goes_on = false;
    try {
      if (test_hooks::on_step) test_hooks::on_step();
      goes_on = Step(phase, ec);
    } catch (...) {
      // No wait of the connection's is under way: each step arms its one
      // wait last, and the relay's directions contain their own faults.
      LogSpawnFailure(std::current_exception());
    }
    if (!goes_on) delete this;
  }

  bool Step(Phase phase, const error_code& ec) {
    switch (phase) {
      case Phase::kStart:
        // Its first bytes may have come with the connection.
        phase_ = Phase::kAddress;
        return ReadAddress(true);
      case Phase::kAddress:
        return ec ? AddressFailed(ec) : ReadAddress(false);
      case Phase::kDrain:
        return ec ? Discarded(ec) : Discard();
      case Phase::kDial:
        return Dialed(ec);
      case Phase::kRelay:
        if (const error_code rec = relay_->Result(); rec && !conn_->Closed()) {
          logf("relay error: %v", rec);
        }
        return false;
    }
    return false;
  }

  static void Close(platform::TcpStream& s) {
    if (error_code ec = s.Close()) platform::LogError(ec);
  }

  // Each step answers whether the connection goes on: false once it has
  // ended with nothing of it pending, for its caller to delete it.

  // Reads the target's address, through the client's protocol layer when
  // there is one; `at_once` makes a receive before any wait, for a new
  // connection whose first bytes may have come with it. Plaintext that came
  // with the address stays in the layer for the relay.
  bool ReadAddress(bool at_once) {
    for (;;) {
      error_code ec;
      const std::span<std::uint8_t> want = addr_.Want(ec);
      if (ec) return AddressFailed(ec);
      if (want.empty()) return AddressRead();
      const asio::mutable_buffer into(want.data(), want.size());
      platform::IoResult r;
      if (codec_) {
        r = codec_->ReadNow(into);
        if (r.ec == asio::error::would_block) {
          r = at_once ? raw_.ReceiveNow(codec_->ReceiveSpace())
                      : raw_.TryReadSome(codec_->ReceiveSpace());
          at_once = false;
          codec_->Received(r.n);
          if (r.n > 0) continue;
          if (r.ec == asio::error::eof) r.ec = codec_->EndHere();
        }
      } else {
        r = at_once ? raw_.ReceiveNow(into) : raw_.TryReadSome(into);
        at_once = false;
      }
      addr_.Got(r.n);
      if (r.n > 0 || !r.ec) continue;
      if (r.ec == asio::error::would_block) {
        if (codec_) codec_->ReleaseIdle();
        // A client that doesn't name its target holds its descriptors no
        // longer than a refused one is drained; most have named it by now.
        if (!address_deadline_) {
          address_deadline_ = true;
          raw_.SetReadDeadline(DrainDeadline());
        }
        raw_.AwaitReceive(&Connection::Wake, this);
        return true;
      }
      return AddressFailed(r.ec == asio::error::eof ? addr_.EndHere() : r.ec);
    }
  }

  // From here on, a closed connection (the stop's, or its source's cap)
  // ends without a line of its own: its end was decided elsewhere.
  bool AddressFailed(const error_code& ec) {
    if (codec_) codec_->DropReceived();
    if (!conn_->Closed()) {
      logf(self_->Lines().address_errors, "failed to get target address from %v: %v",
           raw_.RemoteAddress(), ec);
      metrics::StreamRefused(RefusalOf(ec));
    }
    // Out of time for its address, it has had its drain already.
    if (ec == asio::error::timed_out) return false;
    // The client learns nothing about why its stream was refused: all it
    // sends is read and dropped until it goes away or the drain ends.
    raw_.SetReadDeadline(DrainDeadline());
    phase_ = Phase::kDrain;
    return Discard();
  }

  bool Discard() {
    // Nothing is kept of what is read, so one buffer serves every
    // connection of the thread.
    thread_local std::array<std::uint8_t, 16384> scratch;
    for (;;) {
      const asio::mutable_buffer into(scratch.data(), scratch.size());
      const platform::IoResult r = raw_.TryReadSome(into);
      if (r.n > 0) continue;
      if (r.ec == asio::error::would_block) {
        raw_.AwaitReceive(&Connection::Wake, this);
        return true;
      }
      return Discarded(r.ec);
    }
  }

  bool Discarded(const error_code& ec) {
    if (ec != asio::error::eof && ec != asio::error::timed_out && !conn_->Closed()) {
      logf(self_->Lines().discard_errors, "discard error: %v", ec);
    }
    return false;
  }

  bool AddressRead() {
    pending_.Release();
    if (address_deadline_) raw_.SetReadDeadline(platform::ByteStream::Clock::time_point::max());
    target_ = socks::String(addr_.Address());
    target_fd_ = FdClaim::Take(1);
    if (!target_fd_) return Dialed(asio::error::no_descriptors);
    conn_->SetTarget(&target_sock_);
    phase_ = Phase::kDial;
    const error_code ec = dialer_.Start(target_, target_sock_, &Connection::Wake, this);
    if (ec == asio::error::would_block) {
      conn_->SetDialer(&dialer_);
      return true;
    }
    return Dialed(ec);
  }

  bool Dialed(const error_code& ec) {
    if (ec || conn_->Closed()) {
      if (!conn_->Closed()) logf("failed to connect to target: %v", dialer_.Failure(ec));
      if (const uint32_t rule = DeniedByRule(ec)) metrics::TargetDenied(rule, "tcp");
      return false;
    }
    platform::SetTcpOptions(target_sock_.native_handle());
    const std::string remote = raw_.RemoteAddress();
    logf("proxy %s <-> %s", remote, target_);
    self_->AddLog(LogAddress{remote, target_, self_->Uid, std::chrono::system_clock::now()});

    right_.emplace(std::move(target_sock_), dialer_.Peer());
    conn_->SetTarget(&right_->Socket());
    limiter_.emplace(
        self_->Speed != 0 ? static_cast<int64_t>(self_->Speed) : ratelimit::kDefaultRate,
        ratelimit::Limiter::Clock::now());
    conn_->SetLimiter(&*limiter_);
    relay_.emplace(*self_, *conn_, raw_, codec_.get(), *right_, *limiter_, busy_,
                   &Connection::Relayed, this);
    phase_ = Phase::kRelay;
    // The relay tells its end, and the connection ends then: perhaps
    // before Start returns, so nothing of the connection is touched after.
    relay_->Start();
    return true;
  }

  Phase phase_ = Phase::kStart;
  const OpenConn open_;
  const FdClaim client_claim_;  // the client socket's descriptor, for as long as the socket
  FdClaim target_fd_;
  BusyConnection busy_;
  const std::shared_ptr<Flag> self_;
  const std::shared_ptr<Conn> conn_;
  Pending pending_;
  platform::TcpStream raw_;
  // The client's protocol framing (none for the plain cipher), which the
  // address read and the relay drive.
  const std::unique_ptr<shadowaead::streamConn> codec_;
  socks::AddrReader addr_;
  bool address_deadline_ = false;  // the address read has its deadline
  std::string target_;
  platform::Descriptor target_sock_;
  Dialer dialer_;
  std::optional<platform::TcpStream> right_;
  std::optional<ratelimit::Limiter> limiter_;
  std::optional<Relay> relay_;
};

// After a failed accept: false when the loop is to end (the stop closed the
// listener); otherwise true, after a pause when descriptors ran out.
awaitable<bool> AcceptFailed(Flag& self, platform::Descriptor& li, error_code ec) {
  logf(self.Lines().accept_errors, "failed to accept: %v", ec);
  if (self.Quit()) co_return false;
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec.value() == ENFILE) {
    // Spinning would only burn the core that the connections holding them
    // need to finish.
    platform::Timer pause(li.get_executor(), kAcceptPause);
    co_await pause.async_wait(kAwait);
  }
  co_return true;
}

// Whether a client waits in `li`'s queue now.
bool ClientWaiting(const platform::Descriptor& li) {
  pollfd p{li.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

awaitable<void> AcceptLoop(std::shared_ptr<Flag> self, std::shared_ptr<platform::Descriptor> li,
                           std::shared_ptr<const core::Cipher> cipher) {
  for (;;) {
    if (DescriptorsLeft() < 1) {
      // Out of the data plane's descriptors: clients wait in the listen
      // queue until some come free; with none waiting, nothing wakes this.
      if (!ClientWaiting(*li)) li->FoundExhausted(platform::Descriptor::kRead);
      auto [ec] = co_await platform::AsyncWait(*li, platform::Descriptor::kRead, kAwait);
      if (!ec && DescriptorsLeft() < 1 && GiveWayToNewConnection()) {
        // A client is waiting, and a connection silent past its grace
        // gives way to it; its descriptors come free once it has closed.
        platform::Timer pause(li->get_executor(), kGiveWayPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      if (ec || DescriptorsLeft() < 1) {
        if (!co_await AcceptFailed(*self, *li, ec ? ec : asio::error::no_descriptors)) co_return;
        continue;
      }
    }
    tcp::endpoint peer;
    int accepted = -1;
    error_code ec = platform::AcceptNow(*li, accepted, peer);
    if (ec == asio::error::would_block) {
      // A client that came while this waited is taken whatever the
      // descriptors, and refused below if there are none.
      auto [wec] = co_await platform::AsyncWait(*li, platform::Descriptor::kRead, kAwait);
      ec = wec ? wec : platform::AcceptNow(*li, accepted, peer);
      if (ec == asio::error::would_block) continue;
    }
    platform::Descriptor sock(ConnectionContext());
    if (!ec) sock.Assign(accepted);
    // The budget is claimed only now: an idle listener holds none of it.
    FdClaim fd = FdClaim::Take(1);
    if (!ec && !fd && GiveWayToNewConnection()) {
      // A connection silent past its grace makes room for this client:
      // its descriptor comes free once it has closed, on its own context.
      platform::Timer pause(li->get_executor());
      for (int i = 0; i < kGiveWayTries && !fd; ++i) {
        pause.expires_after(kGiveWayPause);
        co_await pause.async_wait(kAwait);
        fd = FdClaim::Take(1);
      }
    }
    if (!ec && !fd) {
      // The descriptor would come out of the reserve; the client gets nothing.
      sock.Close();
      ec = asio::error::no_descriptors;
    }
    if (ec) {
      if (!co_await AcceptFailed(*self, *li, ec)) co_return;
      continue;
    }
    // Its target will need a descriptor too.
    if (DescriptorsLeft() < 1) GiveWayToNewConnection();
    auto conn_ex = sock.get_executor();
    auto conn = std::make_shared<Conn>(conn_ex, peer.address());
    Pending pending(conn);
    // The connection is made and started where it will run: here, at once,
    // when the accepting context keeps it.
    auto start = [self, sock = std::move(sock), peer, cipher, conn = std::move(conn),
                  pending = std::move(pending), fd = std::move(fd)]() mutable {
      try {
        Connection::Begin(new Connection(self, std::move(sock), peer, *cipher, std::move(conn),
                                         std::move(pending), std::move(fd)));
      } catch (...) {
        LogSpawnFailure(std::current_exception());
      }
    };
    if (conn_ex == li->get_executor()) {
      start();
    } else {
      asio::post(conn_ex, std::move(start));
    }
  }
}

}  // namespace

error_code Flag::BindTcp(const std::string& addr) {
  tcp::acceptor acceptor(platform::SetupContext());
  FdClaim fd = FdClaim::Take(1, LaunchHeadroom());
  error_code ec = fd ? Listen(acceptor, addr) : error_code(asio::error::no_descriptors);
  if (ec) {
    logf("failed to listen on %s: %v", addr, ec);
    return ec;
  }
  // Its clients are taken, and waited for, as the connections' sockets are.
  auto li = std::make_shared<platform::Descriptor>(platform::TakeListener(acceptor, *ex_));
  std::lock_guard lk(mu_);
  li_ = std::move(li);
  li_fd_ = std::move(fd);
  return {};
}

void Flag::ServeTcp(const std::string& addr, std::shared_ptr<const core::Cipher> cipher) {
  std::shared_ptr<platform::Descriptor> li;
  {
    std::lock_guard lk(mu_);
    li = li_;
  }
  logf("listening TCP on %s", addr);
  asio::co_spawn(*ex_, AcceptLoop(shared_from_this(), std::move(li), std::move(cipher)),
                 SpawnHandler());
}

}  // namespace ss2
