// The TCP service of a server record: accept loop, connection handling and
// the two-way relay. Everything here runs on the data plane: the accept
// loop on the record's context, each connection on a context handed out in
// turn, where both of its relay directions run.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "ratelimit/ratelimit.h"
#include "ss2/core/cipher.h"
#include "ss2/data_plane.h"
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandover = std::chrono::seconds(5);

std::atomic<int64_t> open_connections{0};

// Counts a connection as open for as long as its handler runs.
struct OpenConnection {
  OpenConnection() { open_connections.fetch_add(1, std::memory_order_relaxed); }
  ~OpenConnection() { open_connections.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

awaitable<error_code> relay(Flag& f, platform::ByteStream& left, platform::ByteStream& right) {
  ratelimit::Limiter limiter =
      ratelimit::New(f.Speed != 0 ? static_cast<int64_t>(f.Speed) : ratelimit::kDefaultRate);
  auto ex = co_await asio::this_coro::executor;
  // The client-to-target direction runs beside this one on the same context;
  // `done` wakes this coroutine when it is over. Its frame refers to locals
  // of this frame, which waits for it before returning.
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  bool finished = false;
  platform::IoResult up;
  asio::co_spawn(
      ex,
      [&]() -> awaitable<void> {
        LimitedStream to_target(right, limiter);
        up = co_await Copy(left, to_target);
        f.AddFlow(static_cast<int64_t>(up.n));
        right.SetReadDeadline(platform::ByteStream::Clock::now() + kHandover);
      },
      [&](std::exception_ptr e) {
        if (e) LogSpawnFailure(e);
        finished = true;
        done.cancel();
      });

  LimitedStream to_client(left, limiter);
  platform::IoResult down = co_await Copy(right, to_client);
  f.AddFlow(static_cast<int64_t>(down.n));
  left.SetReadDeadline(platform::ByteStream::Clock::now() + kHandover);
  while (!finished) co_await done.async_wait(kTuple);

  if (up.ec && up.ec != asio::error::timed_out) co_return up.ec;
  co_return error_code{};
}

// Reads and drops everything the client sends until it goes away; the
// client learns nothing about why its stream was refused.
awaitable<error_code> Discard(platform::ByteStream& c) {
  for (;;) {
    internal::BufferPool::Buffer buf;
    platform::IoResult r =
        co_await internal::ReadPooled(c, shadowaead::BatchBuffers(), buf, 0, SIZE_MAX);
    if (r.ec) co_return r.ec == asio::error::eof ? error_code{} : r.ec;
  }
}

awaitable<void> HandleConn(std::shared_ptr<Flag> self, tcp::socket sock, tcp::endpoint peer,
                           std::shared_ptr<const core::Cipher> cipher) {
  OpenConnection counted;
  // The socket options came with the connection from the listener.
  auto ex = sock.get_executor();
  auto raw_owned = std::make_unique<platform::TcpStream>(std::move(sock), peer);
  platform::TcpStream* raw = raw_owned.get();
  const std::string remote = raw->RemoteAddress();
  std::unique_ptr<platform::ByteStream> client = cipher->StreamConn(std::move(raw_owned));

  auto [target_addr, ec] = co_await socks::ReadAddr(*client);
  if (ec) {
    logf("failed to get target address from %v: %v", remote, ec);
    if (error_code dec = co_await Discard(*raw)) logf("discard error: %v", dec);
    if (error_code cec = client->Close()) platform::LogError(cec);
    co_return;
  }
  const std::string target = socks::String(target_addr);

  tcp::socket target_sock(ex);
  tcp::endpoint target_peer;
  ec = co_await Dial(target, target_sock, target_peer);
  if (ec) {
    logf("failed to connect to target: %v", ec);
    if (error_code cec = client->Close()) platform::LogError(cec);
    co_return;
  }
  platform::SetTcpOptions(target_sock.native_handle());
  logf("proxy %s <-> %s", remote, target);
  self->AddLog(LogAddress{remote, target, self->Uid, std::chrono::system_clock::now()});

  platform::TcpStream right(std::move(target_sock), target_peer);
  if (error_code rec = co_await relay(*self, *client, right)) logf("relay error: %v", rec);
  if (error_code cec = right.Close()) platform::LogError(cec);
  if (error_code cec = client->Close()) platform::LogError(cec);
}

awaitable<void> AcceptLoop(std::shared_ptr<Flag> self, std::shared_ptr<tcp::acceptor> li,
                           std::shared_ptr<const core::Cipher> cipher) {
  for (;;) {
    tcp::endpoint peer;
    auto [ec, sock] =
        co_await li->async_accept(asio::any_io_executor(DataPlane().get_executor()), peer, kTuple);
    if (ec) {
      logf("failed to accept: %v", ec);
      if (self->Quit()) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors: spinning would only burn the core that the
        // connections holding them need to finish.
        asio::steady_timer pause(li->get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    auto conn_ex = sock.get_executor();
    asio::co_spawn(conn_ex, HandleConn(self, std::move(sock), peer, cipher), SpawnHandler());
  }
}

}  // namespace

int64_t OpenConnections() { return open_connections.load(std::memory_order_relaxed); }

error_code Flag::StartTcp(const std::string& addr, std::shared_ptr<const core::Cipher> cipher) {
  auto li = std::make_shared<tcp::acceptor>(*ex_);
  if (error_code ec = Listen(*li, addr)) {
    logf("failed to listen on %s: %v", addr, ec);
    return ec;
  }
  {
    std::lock_guard lk(mu_);
    li_ = li;
  }
  logf("listening TCP on %s", addr);
  asio::co_spawn(*ex_, AcceptLoop(shared_from_this(), li, std::move(cipher)), SpawnHandler());
  return {};
}

}  // namespace ss2
