// Proxy servers under load, in one process on loopback: bulk throughput,
// short connections per second and datagram round trips per second, each
// through a server of every cipher, beside the same load sent straight to
// the target (the reference) and through a server without encryption (the
// relay's own cost). The client's encryption runs in this process too. The
// servers' per-connection rate limit is lifted for the bulk figure (by
// default it holds every connection to 20 MiB/s).
//
// Usage: proxy_bench [seconds per figure, default 2]
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "ss2/flag.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/log.h"
#include "ss2/socks/socks.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The far ends: a TCP sink, a TCP echo and a UDP echo on a thread of their own.
class Targets {
 public:
  Targets() {
    asio::co_spawn(io_, AcceptLoop(sink_, true), asio::detached);
    asio::co_spawn(io_, AcceptLoop(echo_, false), asio::detached);
    asio::co_spawn(io_, UdpEcho(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Targets() {
    io_.stop();
    thread_.join();
  }
  tcp::endpoint Sink() const { return sink_.local_endpoint(); }
  tcp::endpoint Echo() const { return echo_.local_endpoint(); }
  udp::endpoint UdpEchoAt() const { return udp_.local_endpoint(); }
  uint64_t Sunk() const { return sunk_.load(std::memory_order_acquire); }

 private:
  awaitable<void> AcceptLoop(tcp::acceptor& a, bool sink) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s), sink), asio::detached);
    }
  }
  awaitable<void> Serve(tcp::socket s, bool sink) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      if (sink) {
        sunk_.fetch_add(n, std::memory_order_release);
        continue;
      }
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  awaitable<void> UdpEcho() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) co_return;
      udp_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor sink_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::acceptor echo_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  udp::socket udp_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<uint64_t> sunk_{0};
  std::thread thread_;
};

// One way to the target: straight, or through a server of `cipher`.
struct Route {
  std::string name;
  std::shared_ptr<const core::Cipher> cipher;  // null: straight to the target
  std::shared_ptr<ss2::Flag> server;
  unsigned short port = 0;
};

std::string AddrOf(const asio::ip::address& a, unsigned short port) {
  return a.to_string() + ":" + std::to_string(port);
}

// Opens a stream to `target` along `route`, with the target address sent.
awaitable<std::unique_ptr<platform::ByteStream>> Open(const Route& route, tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  tcp::endpoint to =
      route.cipher ? tcp::endpoint(asio::ip::make_address("127.0.0.1"), route.port) : target;
  co_await s.async_connect(to, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::unique_ptr<platform::ByteStream> stream =
      std::make_unique<platform::TcpStream>(std::move(s));
  if (!route.cipher) co_return stream;
  stream = route.cipher->StreamConn(std::move(stream));
  socks::Addr addr = socks::ParseAddr(AddrOf(target.address(), target.port()));
  co_await stream->Write(asio::buffer(addr.data(), addr.size()));
  co_return stream;
}

// Bytes per second written by one connection into the sink.
double Bulk(const Route& route, Targets& t, double seconds) {
  return platform::RunSync([&]() -> awaitable<double> {
    auto stream = co_await Open(route, t.Sink());
    std::vector<char> chunk(64 * 1024, 'x');
    uint64_t start_sunk = t.Sunk(), sent = 0;
    Clock::time_point begin = Clock::now();
    auto end = begin + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      auto r = co_await stream->Write(asio::buffer(chunk));
      if (r.ec) break;
      sent += r.n;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (t.Sunk() - start_sunk < sent) {
      wait.expires_after(std::chrono::microseconds(200));
      co_await wait.async_wait(kTuple);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    stream->Close();
    co_return double(sent) / elapsed;
  }());
}

// Connections per second, each one 64-byte exchange, from `workers` at once.
double Connections(const Route& route, Targets& t, double seconds, int workers) {
  std::atomic<uint64_t> done{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto worker = [&]() -> awaitable<void> {
    std::string msg(64, 'c'), got(64, '\0');
    while (Clock::now() < end) {
      auto stream = co_await Open(route, t.Echo());
      co_await stream->Write(asio::buffer(msg));
      auto r = co_await platform::ReadFull(*stream, asio::buffer(got));
      stream->Close();
      if (r.ec) co_return;
      done.fetch_add(1);
    }
  };
  asio::io_context io;
  for (int i = 0; i < workers; ++i) asio::co_spawn(io, worker(), asio::detached);
  auto begin = Clock::now();
  io.run();
  return double(done.load()) / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Datagram round trips per second, one outstanding per worker.
double Datagrams(const Route& route, Targets& t, double seconds, int workers) {
  std::atomic<uint64_t> done{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  udp::endpoint target = t.UdpEchoAt();
  auto worker = [&]() -> awaitable<void> {
    udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    std::unique_ptr<platform::PacketSocket> pc =
        std::make_unique<platform::UdpSocket>(std::move(s));
    udp::endpoint to = target;
    std::string msg(64, 'u');
    if (route.cipher) {
      pc = route.cipher->PacketConn(std::move(pc));
      to = udp::endpoint(asio::ip::make_address("127.0.0.1"), route.port);
      socks::Addr addr = socks::ParseAddr(AddrOf(target.address(), target.port()));
      msg.insert(0, reinterpret_cast<const char*>(addr.data()), addr.size());
    }
    std::vector<char> buf(2048);
    while (Clock::now() < end) {
      if (pc->WriteTo(asio::buffer(msg), to).ec) co_return;
      auto r = co_await pc->ReadFrom(asio::buffer(buf));
      if (r.ec) co_return;
      done.fetch_add(1);
    }
    pc->Close();
  };
  asio::io_context io;
  for (int i = 0; i < workers; ++i) asio::co_spawn(io, worker(), asio::detached);
  auto begin = Clock::now();
  io.run();
  return double(done.load()) / std::chrono::duration<double>(Clock::now() - begin).count();
}

unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  // Client and servers share this process, so a client's own salts would
  // look replayed to the servers: the replay filter is off here.
  internal::ReplaceSaltFilterForTest(nullptr);
  ss2::Init();
  ss2::SetProxyLogSink([](std::string_view) {});
  Targets targets;

  std::vector<Route> routes = {{"straight to the target (reference)", nullptr, nullptr, 0}};
  for (const char* name :
       {"DUMMY", "AEAD_AES_128_GCM", "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305"}) {
    Route r;
    r.name = std::string("through a server, ") + name;
    r.port = FreePort();
    r.server =
        ss2::NewFlag("ss://" + std::string(name) + ":bench@:" + std::to_string(r.port), 1, "");
    r.server->Speed = uint64_t{1} << 40;  // the rate limit is not what is measured
    if (platform::Error err = r.server->Run()) {
      std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
      return 1;
    }
    auto picked = core::PickCipher(name, {}, "bench");
    r.cipher = *picked;
    routes.push_back(std::move(r));
  }

  std::printf("%u cores, %.1f s per figure\n\n", std::thread::hardware_concurrency(), seconds);
  std::printf("%-46s %12s %14s %14s\n", "route", "bulk MB/s", "conns/s (16)", "datagrams/s (8)");
  for (const Route& r : routes) {
    double bulk = Bulk(r, targets, seconds) / 1e6;
    double conns = Connections(r, targets, seconds, 16);
    double grams = Datagrams(r, targets, seconds, 8);
    std::printf("%-46s %12.0f %14.0f %14.0f\n", r.name.c_str(), bulk, conns, grams);
  }
  for (Route& r : routes) {
    if (r.server) r.server->StopServices();
  }
  return 0;
}
