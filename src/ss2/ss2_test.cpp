// The proxy services end to end: a client built on the protocol library
// talks to a running server record over loopback, to loopback targets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/await.h"
#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "ss2/connections.h"
#include "ss2/core/cipher.h"
#include "ss2/data_plane.h"
#include "ss2/descriptors.h"
#include "ss2/flag.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/log.h"
#include "ss2/net.h"
#include "ss2/relay.h"
#include "ss2/socks/socks.h"
#include "ss2/udp.h"
#include "testing/dns_stub.h"
#include "testing/loopback.h"
#include "testing/memory_stream.h"
#include "testing/proxy_client.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using platform::kAwait;

using testing_support::FreePort;

using testing_support::AddrBytes;
using testing_support::DnsStub;
using testing_support::OpenThroughNode;
using testing_support::SealedFirst;

// Loopback targets on a thread of their own: a TCP echo that closes after
// echoing `close_after` bytes, and UDP echoes that remember who wrote.
class Targets {
 public:
  explicit Targets(size_t close_after) : close_after_(close_after) {
    tcp_ =
        std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (int i = 0; i < 2; ++i) {
      udp_.push_back(std::make_unique<udp::socket>(
          io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
      asio::co_spawn(io_, UdpEcho(*udp_.back()), asio::detached);
    }
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Targets() {
    io_.stop();
    thread_.join();
  }
  std::string Tcp() const { return "127.0.0.1:" + std::to_string(tcp_->local_endpoint().port()); }
  std::string Udp(int i) const {
    return "127.0.0.1:" + std::to_string(udp_[i]->local_endpoint().port());
  }
  std::set<unsigned short> UdpSources() {
    std::lock_guard lk(mu_);
    return sources_;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await tcp_->async_accept(kAwait);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
    }
  }
  awaitable<void> Echo(tcp::socket s) {
    std::vector<char> buf(65536);
    size_t total = 0;
    while (total < close_after_) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAwait);
      if (wec) co_return;
      total += n;
    }
  }
  awaitable<void> UdpEcho(udp::socket& s) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kAwait);
      if (ec) co_return;
      {
        std::lock_guard lk(mu_);
        sources_.insert(from.port());
      }
      s.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  }

  size_t close_after_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> tcp_;
  std::vector<std::unique_ptr<udp::socket>> udp_;
  std::thread thread_;
  std::mutex mu_;  // guards sources_
  std::set<unsigned short> sources_;
  std::atomic<int> accepted_{0};
};

std::shared_ptr<const core::Cipher> Pick(const std::string& name) {
  auto c = core::PickCipher(name, {}, "secret");
  if (!c) throw std::runtime_error(c.Err().Text());
  return *c;
}

// A TCP connection from `source` (a loopback address) to `server`.
tcp::socket ConnectFrom(asio::io_context& io, const char* source, tcp::endpoint server) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(source), 0});
  s.connect(server);
  return s;
}

// Whether the node ends `s` within `limit` without having sent it a byte.
bool EndsSilently(tcp::socket& s, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = ::recv(s.native_handle(), &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A UDP target on loopback that never answers; it tells how many source
// ports it has heard from.
class Sink {
 public:
  Sink() : s_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{0, 100000};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(s_.local_endpoint().port()); }
  // Receives until datagrams from `n` source ports have come or `limit`
  // has passed; the number of source ports heard from.
  size_t WaitSources(size_t n, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (ports_.size() < n && std::chrono::steady_clock::now() < end) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char b[2048];
      if (::recvfrom(s_.native_handle(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from),
                     &len) >= 0) {
        ports_.insert(ntohs(from.sin_port));
      }
    }
    return ports_.size();
  }

 private:
  asio::io_context io_;
  udp::socket s_;
  std::set<unsigned short> ports_;
};

// A client's sealing UDP socket on the loopback address `host`.
std::unique_ptr<platform::PacketSocket> UdpClient(asio::io_context& io, const core::Cipher& c,
                                                  const char* host) {
  return c.PacketConn(std::make_unique<platform::UdpSocket>(
      udp::socket(io, udp::endpoint(asio::ip::make_address(host), 0))));
}

std::string Port(const platform::PacketSocket& s) {
  return std::to_string(s.LocalEndpoint().port());
}

// Drains `f` until `entries` byte counts have arrived (bounded wait).
ss2::Collected WaitFlow(ss2::Flag& f, int64_t entries) {
  ss2::Collected all;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (all.Entries < entries && std::chrono::steady_clock::now() < end) {
    if (auto c = f.Drain()) {
      all.Entries += c->Entries;
      all.Flow += c->Flow;
      if (c->Logs) {
        if (!all.Logs) all.Logs.emplace();
        all.Logs->insert(all.Logs->end(), c->Logs->begin(), c->Logs->end());
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

class ProxyTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test's clients live in the node's process and would share its salt
  // filter (a client's sent salt would look replayed to the server), so the
  // filter is off unless a test turns it on while the server is idle.
  void SetUp() override {
    old_filter_ = internal::ReplaceSaltFilterForTest(nullptr);
    ss2::Init(Local());
    ss2::SetProxyLogSink([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      log_ += line;
    });
    port_ = FreePort();
    flag_ = ss2::NewFlag("ss://" + GetParam() + ":secret@:" + std::to_string(port_), 7, "");
    ASSERT_FALSE(flag_->Run());
    ASSERT_TRUE(flag_->IsRun);
    ASSERT_EQ(flag_->TcpPort(), port_);
  }
  void TearDown() override {
    flag_->StopServices();
    ss2::SetProxyLogSink({});
    internal::ReplaceSaltFilterForTest(std::move(old_filter_));
  }
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }
  // Waits until the log holds `text`; false on time-out.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  tcp::endpoint Server() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  // The settings of these tests: their targets are on loopback.
  static ss2::Config Local() {
    ss2::Config c;
    c.allowLocalTargets = true;
    return c;
  }
  // Two round trips of datagram `d` through the UDP service from one client
  // socket, `pause` apart.
  void TwoExchangesApart(const core::Cipher& cipher, const std::string& d,
                         std::chrono::milliseconds pause) {
    platform::RunSync([&]() -> awaitable<int> {
      udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
      auto pc = cipher.PacketConn(std::make_unique<platform::UdpSocket>(std::move(s)));
      udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
      std::vector<char> buf(65536);
      pc->WriteTo(asio::buffer(d), server);
      co_await pc->ReadFrom(asio::buffer(buf));
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(asio::use_awaitable);
      pc->WriteTo(asio::buffer(d), server);
      co_await pc->ReadFrom(asio::buffer(buf));
      co_return 0;
    }());
  }
  // The same server again, under the settings `c`.
  void Restart(const ss2::Config& c) {
    flag_->StopServices();
    ss2::Init(c);
    flag_ = ss2::NewFlag(flag_->Server, 7, "");
    ASSERT_FALSE(flag_->Run());
  }

  unsigned short port_ = 0;
  std::shared_ptr<ss2::Flag> flag_;
  std::unique_ptr<internal::BloomRing> old_filter_;
  std::mutex log_mu_;
  std::string log_;
};

// Sends `first` (a target's address, then payload) through a client stream from `source` and
// reads `expect` bytes back.
awaitable<std::string> Exchange(tcp::endpoint server, std::shared_ptr<const core::Cipher> cipher,
                                std::string first, size_t expect,
                                const char* source = "127.0.0.1") {
  auto client = co_await OpenThroughNode(server.port(), *cipher, first, source);
  if (!client) throw std::runtime_error(client.Err().Text());
  std::string got(expect, '\0');
  auto r = co_await platform::ReadFull(**client, asio::buffer(got));
  if (r.ec) got.resize(r.n);
  (*client)->Close();
  co_return got;
}

TEST_P(ProxyTest, RelaysBothWaysAndFilesOneAccessRecordAndTwoCounts) {
  const size_t kLen = 40000;
  Targets t(kLen);
  std::string payload(kLen, '\0');
  for (size_t i = 0; i < kLen; ++i) payload[i] = static_cast<char>(i * 7);
  std::string got;
  try {
    got =
        platform::RunSync(Exchange(Server(), Pick(GetParam()), AddrBytes(t.Tcp()) + payload, kLen));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << Log();
  }
  EXPECT_EQ(got.size(), payload.size()) << Log();
  EXPECT_TRUE(got == payload);

  ss2::Collected c = WaitFlow(*flag_, 2);
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(c.Flow, static_cast<int64_t>(2 * kLen));
  ASSERT_TRUE(c.Logs.has_value());
  ASSERT_EQ(c.Logs->size(), 1u);
  EXPECT_EQ((*c.Logs)[0].To, t.Tcp());
  EXPECT_EQ((*c.Logs)[0].Uid, 7u);
  EXPECT_EQ((*c.Logs)[0].Proxy.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(Log().find("proxy 127.0.0.1:"), std::string::npos);
}

// More than the sockets' buffers hold, to a client that starts reading only
// after a pause: the node's sends to the client fill its socket and wait for
// room, the echoing target stops reading, and the sends to the target wait
// too; every byte still arrives, in order, and is counted once.
TEST_P(ProxyTest, BulkThroughAStalledReaderWaitsForRoomAndArrivesWhole) {
  // A rate that never holds the bytes back, or the default one would pace
  // them below what fills the buffers.
  flag_->StopServices();
  flag_ = ss2::NewFlag(flag_->Server, 7, "");
  flag_->Speed = uint64_t{1} << 40;
  ASSERT_FALSE(flag_->Run());
  const size_t kLen = 24 << 20;
  Targets t(kLen);
  std::string payload(kLen, '\0');
  for (size_t i = 0; i < kLen; ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  std::string got(kLen, '\0');
  platform::IoResult read;
  try {
    read = platform::RunSync([&]() -> awaitable<platform::IoResult> {
      auto ex = co_await asio::this_coro::executor;
      auto client =
          co_await testing_support::OpenThroughNode(port_, *Pick(GetParam()), AddrBytes(t.Tcp()));
      if (!client) throw std::runtime_error(client.Err().Text());
      std::shared_ptr<platform::ByteStream> c(std::move(*client));
      asio::co_spawn(
          ex,
          [c, &payload]() -> awaitable<void> {
            // Writes of uneven sizes, so that chunks and sends don't line up.
            for (size_t at = 0, n = 1; at < payload.size(); at += n, n = n * 3 % 250'007 + 1) {
              n = std::min(n, payload.size() - at);
              if ((co_await c->Write(asio::buffer(payload.data() + at, n))).ec) co_return;
            }
          },
          asio::detached);
      asio::steady_timer stall(ex, 300ms);
      co_await stall.async_wait(kAwait);
      c->SetReadDeadline(platform::ByteStream::Clock::now() + 30s);
      platform::IoResult r = co_await platform::ReadFull(*c, asio::buffer(got));
      c->Close();
      co_return r;
    }());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << Log();
  }
  EXPECT_FALSE(read.ec) << read.ec.message() << "\n" << Log();
  EXPECT_EQ(read.n, kLen);
  EXPECT_TRUE(got == payload);

  ss2::Collected c = WaitFlow(*flag_, 2);
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(c.Flow, static_cast<int64_t>(2 * kLen));
}

TEST_P(ProxyTest, UdpRepliesComePrefixedAndShareOneSourcePort) {
  Targets t(0);
  auto cipher = Pick(GetParam());
  std::vector<std::string> replies =
      platform::RunSync([&]() -> awaitable<std::vector<std::string>> {
        udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
        auto pc = cipher->PacketConn(std::make_unique<platform::UdpSocket>(std::move(s)));
        udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
        // An IPv6 target answers once, from this coroutine's context.
        auto ex = co_await asio::this_coro::executor;
        auto v6 =
            std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("::1"), 0));
        asio::co_spawn(
            ex,
            [v6]() -> awaitable<void> {
              std::vector<char> b(2048);
              udp::endpoint from;
              auto [ec, n] = co_await v6->async_receive_from(asio::buffer(b), from, kAwait);
              if (!ec) v6->send_to(asio::buffer(b.data(), n), from, 0, ec);
            },
            asio::detached);
        std::string d1 = AddrBytes(t.Udp(0)) + "hello";
        std::string d2 = AddrBytes(t.Udp(1)) + "world!";
        std::string d3 = AddrBytes("[::1]:" + std::to_string(v6->local_endpoint().port())) + "six";
        pc->WriteTo(asio::buffer(d1), server);
        pc->WriteTo(asio::buffer(d2), server);
        pc->WriteTo(asio::buffer(d3), server);
        std::vector<std::string> out;
        std::vector<char> buf(65536);
        while (out.size() < 3) {
          auto r = co_await pc->ReadFrom(asio::buffer(buf));
          if (r.ec) break;
          out.emplace_back(buf.data(), r.n);
        }
        co_return out;
      }());
  ASSERT_EQ(replies.size(), 3u);
  // IPv4 senders come back in the IPv4 form (not IPv4-mapped), IPv6 ones in
  // the IPv6 form.
  EXPECT_EQ(std::count(replies.begin(), replies.end(), AddrBytes(t.Udp(0)) + "hello"), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), AddrBytes(t.Udp(1)) + "world!"), 1);
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                          [](const std::string& r) {
                            return r.size() == 1 + 16 + 2 + 3 && r[0] == socks::AtypIPv6 &&
                                   r.ends_with("six") && r[16] == 1;
                          }),
            1);
  EXPECT_EQ(t.UdpSources().size(), 1u);  // both targets saw one source port

  ss2::Collected c = WaitFlow(*flag_, 3);
  EXPECT_EQ(c.Flow, 14);  // payloads only: no addresses, no replies
  EXPECT_FALSE(c.Logs.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ProxyTest,
                         ::testing::Values("AEAD_AES_128_GCM", "aes-256-gcm",
                                           "AEAD_CHACHA20_POLY1305", "dummy"));

class AeadProxyTest : public ProxyTest {};

// A client whose first bytes don't open gets no byte back and is held until
// it goes away; nothing is filed.
TEST_P(AeadProxyTest, BadFirstBytesAreDrainedSilently) {
  auto [got, open_after] = platform::RunSync([&]() -> awaitable<std::pair<size_t, bool>> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(Server(), asio::use_awaitable);
    std::string junk(200, 'x');
    co_await asio::async_write(s, asio::buffer(junk), asio::use_awaitable);
    asio::steady_timer wait(s.get_executor(), 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    size_t avail = s.available();
    // Still open: a write goes through and no end of stream is pending.
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(junk), kAwait);
    co_return std::pair<size_t, bool>{avail, !ec};
  }());
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(open_after);
  EXPECT_TRUE(WaitLog("failed to get target address from 127.0.0.1:"));
  EXPECT_FALSE(flag_->HasTraffic());
}

// A recorded client stream sent again is refused: its salt was recorded when
// its first chunk opened.
TEST_P(AeadProxyTest, ReplayedClientStreamIsRefused) {
  Targets t(4);
  auto cipher = Pick(GetParam());
  std::string wire = platform::RunSync([&]() -> awaitable<std::string> {
    auto mem = std::make_unique<platform::MemoryStream>();
    auto* raw = mem.get();
    auto s = cipher->StreamConn(std::move(mem));
    std::string first = AddrBytes(t.Tcp()) + "ping";
    co_await s->Write(asio::buffer(first));
    co_return raw->Written();
  }());
  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(2, 20000, 1e-9));
  // Whether the stream sent raw draws a byte within `limit`.
  auto answered = [&](std::chrono::milliseconds limit) {
    asio::io_context io;
    tcp::socket s = ConnectFrom(io, "127.0.0.1", Server());
    asio::write(s, asio::buffer(wire));
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    return ::recv(s.native_handle(), &b, 1, MSG_PEEK) > 0;
  };
  EXPECT_TRUE(answered(10s));     // the first one is answered
  EXPECT_FALSE(answered(300ms));  // the replay gets nothing
  EXPECT_EQ(t.Accepted(), 1);
  EXPECT_TRUE(WaitLog("repeated salt detected"));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AeadProxyTest,
                         ::testing::Values("AEAD_AES_128_GCM", "AEAD_CHACHA20_POLY1305"));

class ServerLifecycleTest : public ProxyTest {};

// A stop frees the port at once for a restart, and leaves open connections
// running and counting on the stopped record.
TEST_P(ServerLifecycleTest, StopFreesThePortAndKeepsOpenConnections) {
  Targets t(8);
  auto cipher = Pick(GetParam());
  asio::io_context io;
  std::string echoed;
  bool restarted_listens = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto opened = co_await OpenThroughNode(port_, *cipher, AddrBytes(t.Tcp()) + "abcd");
        if (!opened) throw std::runtime_error(opened.Err().Text());
        std::unique_ptr<platform::ByteStream> client = std::move(*opened);
        std::string got(4, '\0');
        co_await platform::ReadFull(*client, asio::buffer(got));
        echoed += got;

        flag_->StopServices();
        flag_->IsRun = false;
        auto again = ss2::NewFlag(flag_->Server, 8, "");
        restarted_listens = !again->Run() && again->TcpPort() == port_;
        again->StopServices();

        co_await client->Write(asio::buffer(std::string("efgh")));
        co_await platform::ReadFull(*client, asio::buffer(got));
        echoed += got;
        client->Close();
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(restarted_listens);
  EXPECT_EQ(echoed, "abcdefgh");
  ss2::Collected c = WaitFlow(*flag_, 2);
  EXPECT_EQ(c.Flow, 16);
}

// When the target closes first and the client sends nothing more, the
// client-to-target direction ends on its 5 s read deadline; no relay error.
TEST_P(ServerLifecycleTest, TargetClosingFirstEndsTheRelayWithinTheHandover) {
  Targets t(4);
  auto cipher = Pick(GetParam());
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto opened = co_await OpenThroughNode(port_, *cipher, AddrBytes(t.Tcp()) + "abcd");
        if (!opened) throw std::runtime_error(opened.Err().Text());
        std::unique_ptr<platform::ByteStream> client = std::move(*opened);
        std::string got(4, '\0');
        co_await platform::ReadFull(*client, asio::buffer(got));
        // Hold the connection open, silent, until the node ends it.
        char one;
        co_await client->ReadSome(asio::buffer(&one, 1));
      },
      asio::detached);
  io.run_for(12s);
  ss2::Collected c = WaitFlow(*flag_, 2);
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(c.Flow, 8);
  EXPECT_EQ(Log().find("relay error"), std::string::npos);
}

// A NAT entry whose targets stay silent ends after the timeout; the client's
// next datagram leaves from a new source port.
TEST_P(ServerLifecycleTest, UdpEntryExpiresWithoutReplies) {
  ss2::Config c = Local();
  c.UDPTimeout = 200ms;
  Restart(c);
  Targets t(0);
  TwoExchangesApart(*Pick(GetParam()), AddrBytes(t.Udp(0)) + "x", 600ms);
  EXPECT_EQ(t.UdpSources().size(), 2u);
}

// Targets on the node itself (loopback in every spelling, the unspecified
// address, a name for it) and the cloud metadata address are refused over
// TCP and UDP, until local targets are allowed.
TEST_P(ServerLifecycleTest, LocalTargetsAreRefusedUnlessAllowed) {
  Restart(ss2::Config{});
  Targets t(4);
  auto cipher = Pick(GetParam());
  const std::string port = t.Tcp().substr(t.Tcp().rfind(':') + 1);
  const std::vector<std::string> tcp_targets = {
      t.Tcp(),           "[::ffff:127.0.0.1]:" + port, "[::1]:" + port,
      "0.0.0.0:" + port, "localhost:" + port,          "169.254.169.254:80"};
  for (const std::string& target : tcp_targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(platform::RunSync(Exchange(Server(), cipher, AddrBytes(target) + "ping", 4)), "");
  }
  EXPECT_TRUE(WaitLog("failed to connect to target: target address not allowed"));
  size_t refusals = 0;
  for (size_t at = 0; (at = Log().find("target address not allowed", at)) != std::string::npos;
       ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, tcp_targets.size()) << Log();

  asio::io_context io;
  auto client = UdpClient(io, *cipher, "127.0.0.1");
  const std::string udp_port = t.Udp(0).substr(t.Udp(0).rfind(':') + 1);
  for (const std::string& target :
       {t.Udp(0), "[::ffff:127.0.0.1]:" + udp_port, std::string("169.254.169.254:53")}) {
    std::string d = AddrBytes(target) + "x";
    client->WriteTo(asio::buffer(d), udp::endpoint(Server().address(), port_));
    socks::Addr a = socks::ParseAddr(target);
    EXPECT_TRUE(WaitLog("UDP target " + socks::String(a) + " refused: target address not allowed"))
        << Log();
  }
  EXPECT_EQ(t.Accepted(), 0);
  EXPECT_TRUE(t.UdpSources().empty());
  EXPECT_FALSE(flag_->HasTraffic());

  Restart(Local());
  EXPECT_EQ(platform::RunSync(
                Exchange(Server(), cipher, AddrBytes("[::ffff:127.0.0.1]:" + port) + "ping", 4)),
            "ping");
  // A name's addresses are tried in turn: the target listens on IPv4 alone,
  // and the name may give the IPv6 loopback first.
  EXPECT_EQ(
      platform::RunSync(Exchange(Server(), cipher, AddrBytes("localhost:" + port) + "ping", 4)),
      "ping");
}

// NAT entries are capped per client host and per service; an entry whose
// targets never answered ends after the short no-reply time-out, while one
// that had an answer keeps the long one.
TEST_P(ServerLifecycleTest, NatEntriesAreCappedAndUnansweredOnesEndSoon) {
  ss2::Config c = Local();
  c.natPerClient = 2;
  c.natPerServer = 3;
  c.natNoReplyTimeout = 300ms;
  Restart(c);
  auto cipher = Pick(GetParam());
  Sink sink;
  const std::string d = AddrBytes(sink.Addr()) + "x";
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  asio::io_context io;
  auto a1 = UdpClient(io, *cipher, "127.0.0.1"), a2 = UdpClient(io, *cipher, "127.0.0.1"),
       a3 = UdpClient(io, *cipher, "127.0.0.1"), b1 = UdpClient(io, *cipher, "127.0.0.2"),
       b2 = UdpClient(io, *cipher, "127.0.0.2");
  a1->WriteTo(asio::buffer(d), server);
  a2->WriteTo(asio::buffer(d), server);
  EXPECT_EQ(sink.WaitSources(2), 2u);
  a3->WriteTo(asio::buffer(d), server);
  EXPECT_TRUE(
      WaitLog("no UDP NAT entry for 127.0.0.1:" + Port(*a3) + ": its host has too many entries"))
      << Log();
  b1->WriteTo(asio::buffer(d), server);
  EXPECT_EQ(sink.WaitSources(3), 3u);
  b2->WriteTo(asio::buffer(d), server);
  EXPECT_TRUE(WaitLog("no UDP NAT entry for 127.0.0.2:" + Port(*b2) + ": the table is full"))
      << Log();
  // The first entries had no reply: they go, and make room for a new one.
  for (int i = 0; i < 100 && sink.WaitSources(4, 100ms) < 4; ++i) {
    a3->WriteTo(asio::buffer(d), server);
  }
  EXPECT_EQ(sink.WaitSources(4, 0ms), 4u);

  // An entry that had a reply outlives the no-reply time-out.
  Targets t(0);
  TwoExchangesApart(*cipher, AddrBytes(t.Udp(0)) + "y", 900ms);
  EXPECT_EQ(t.UdpSources().size(), 1u);
}

// Past its share of connections short of a first chunk, a source loses its
// oldest one, closed without a byte; another source is not touched.
TEST_P(ServerLifecycleTest, WaitingConnectionsOfOneSourceAreCappedOldestFirst) {
  ss2::Config c = Local();
  c.pendingPerSource = 2;
  c.pendingGrace = 0ms;
  Restart(c);
  Targets t(4);
  asio::io_context io;
  tcp::socket a = ConnectFrom(io, "127.0.0.1", Server());
  tcp::socket b = ConnectFrom(io, "127.0.0.1", Server());
  tcp::socket other = ConnectFrom(io, "127.0.0.2", Server());
  tcp::socket c3 = ConnectFrom(io, "127.0.0.1", Server());
  EXPECT_TRUE(EndsSilently(a, 10s));
  tcp::socket d = ConnectFrom(io, "127.0.0.1", Server());
  EXPECT_TRUE(EndsSilently(b, 10s));
  EXPECT_TRUE(WaitLog("too many connections waiting from 127.0.0.1: closed the oldest"));
  EXPECT_EQ(platform::RunSync(
                Exchange(Server(), Pick(GetParam()), AddrBytes(t.Tcp()) + "ping", 4, "127.0.0.2")),
            "ping");
}

// The cap is for connections that keep silent: a burst far past it from
// one address, each of which sends its first bytes at once, is served whole.
TEST_P(ServerLifecycleTest, ABurstFromOneSourceThatSendsPromptlyIsNotCulled) {
  ss2::Config c = Local();
  c.pendingPerSource = 2;
  Restart(c);
  Targets t(4);
  auto cipher = Pick(GetParam());
  asio::io_context io;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 200; ++i) {
    replies.push_back(asio::co_spawn(io, Exchange(Server(), cipher, AddrBytes(t.Tcp()) + "ping", 4),
                                     asio::use_future));
  }
  io.run_for(60s);
  int served = 0;
  for (auto& r : replies) {
    if (r.wait_for(0s) == std::future_status::ready && r.get() == "ping") ++served;
  }
  EXPECT_EQ(served, 200) << Log();
  EXPECT_EQ(Log().find("too many connections waiting"), std::string::npos);
}

// A client that doesn't name its target in time, whether it sent nothing
// or part of a salt, is closed at the drain's deadline without a byte.
TEST_P(ServerLifecycleTest, SilentAndPartialClientsAreClosedAtTheDrainDeadline) {
  ss2::Config c = Local();
  c.drainTimeout = 200ms;
  Restart(c);
  asio::io_context io;
  tcp::socket silent = ConnectFrom(io, "127.0.0.1", Server());
  tcp::socket partial = ConnectFrom(io, "127.0.0.1", Server());
  asio::write(partial, asio::buffer(std::string(10, 's')));
  EXPECT_TRUE(EndsSilently(silent, 10s));
  EXPECT_TRUE(EndsSilently(partial, 10s));
  EXPECT_TRUE(WaitLog("failed to get target address from 127.0.0.1:")) << Log();
  EXPECT_EQ(Log().find("discard error"), std::string::npos) << Log();
  // The deadline belonged to the address alone: a relayed connection that
  // then idles past it stays.
  Targets t(8);
  auto cipher = Pick(GetParam());
  auto idle_then_pong = [&]() -> awaitable<std::string> {
    auto client = co_await OpenThroughNode(port_, *cipher, AddrBytes(t.Tcp()) + "ping");
    if (!client) co_return client.Err().Text();
    std::string got(4, '\0');
    if ((co_await platform::ReadFull(**client, asio::buffer(got))).ec) co_return "no ping";
    asio::steady_timer idle(co_await asio::this_coro::executor, 600ms);
    co_await idle.async_wait(kAwait);
    if ((co_await (*client)->Write(asio::buffer(std::string("pong")))).ec) co_return "write";
    if ((co_await platform::ReadFull(**client, asio::buffer(got))).ec) co_return "no pong";
    co_return got;
  };
  EXPECT_EQ(platform::RunSync(idle_then_pong()), "pong");
}

// Out of descriptors, connections that have waited past the grace for
// their first bytes give way to new clients, which are then served.
TEST_P(ServerLifecycleTest, OutOfDescriptorsSilentConnectionsGiveWayToNewClients) {
  ss2::Config c = Local();
  c.pendingGrace = 100ms;
  Restart(c);
  Targets t(4);
  asio::io_context io;
  tcp::socket s1 = ConnectFrom(io, "127.0.0.1", Server());
  tcp::socket s2 = ConnectFrom(io, "127.0.0.2", Server());
  for (int i = 0; i < 500 && ss2::OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  ss2::FdClaim all = ss2::FdClaim::Take(static_cast<int>(ss2::DescriptorsLeft()));
  ASSERT_EQ(ss2::DescriptorsLeft(), 0);
  // The first new client's target may be dialled before the second silent
  // connection has given its descriptor back: then the next one is served.
  auto exchange = [&] {
    return platform::RunSync(
        Exchange(Server(), Pick(GetParam()), AddrBytes(t.Tcp()) + "ping", 4, "127.0.0.3"));
  };
  std::string got = exchange();
  EXPECT_TRUE(EndsSilently(s1, 10s));
  EXPECT_TRUE(EndsSilently(s2, 10s));
  for (int i = 0; i < 100 && got != "ping"; ++i) {
    std::this_thread::sleep_for(50ms);
    got = exchange();
  }
  EXPECT_EQ(got, "ping") << Log();
  EXPECT_TRUE(WaitLog("out of descriptors: closed a connection waiting from 127.0.0.1")) << Log();
}

// A step of a connection's handlers that throws ends that connection, with
// its descriptors and counts given back, and one line; the server goes on.
// Each case throws at another step: the start, the address, the dial, the
// relay's directions and their wake-ups.
TEST_P(ServerLifecycleTest, AStepThatThrowsEndsItsConnectionAndTheServerGoesOn) {
  Targets t(8);
  auto cipher = Pick(GetParam());
  static std::atomic<int> steps_left{0};
  std::mutex errors_mu;
  std::string errors;
  platform::SetLogSink([&](std::string_view entry) {
    std::lock_guard lk(errors_mu);
    errors += entry;
  });
  auto faults = [&] {
    std::lock_guard lk(errors_mu);
    size_t n = 0;
    for (size_t at = 0;
         (at = errors.find("proxy task failed: injected fault", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  ss2::test_hooks::on_step = [] {
    if (steps_left.fetch_sub(1) == 1) throw std::runtime_error("injected fault");
  };
  auto idle = [] {
    for (int i = 0; i < 1000 && ss2::OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  };
  const int64_t descriptors = ss2::DescriptorsLeft();
  size_t thrown = 0;
  for (int step = 1; step <= 8; ++step) {
    steps_left = step;
    const std::string got =
        platform::RunSync(Exchange(Server(), cipher, AddrBytes(t.Tcp()) + "pingpong", 8));
    idle();
    EXPECT_EQ(ss2::OpenConnections(), 0) << step;
    EXPECT_EQ(ss2::DescriptorsLeft(), descriptors) << step;
    if (steps_left > 0) {
      EXPECT_EQ(got, "pingpong") << step;  // ended before its turn came
    } else {
      ++thrown;
    }
    EXPECT_EQ(faults(), thrown) << step;
  }
  steps_left = 0;
  ss2::test_hooks::on_step = nullptr;
  platform::SetLogSink({});
  EXPECT_EQ(platform::RunSync(Exchange(Server(), cipher, AddrBytes(t.Tcp()) + "pingpong", 8)),
            "pingpong");
}

// A client refused at its first bytes is drained for the drain time-out
// (and a random part of as much again), then closed, still unanswered.
TEST_P(ServerLifecycleTest, RefusedClientIsClosedAfterTheDrainTimeout) {
  ss2::Config c = Local();
  c.drainTimeout = 200ms;
  Restart(c);
  asio::io_context io;
  tcp::socket s = ConnectFrom(io, "127.0.0.1", Server());
  std::string junk(200, 'x');
  asio::write(s, asio::buffer(junk));
  EXPECT_TRUE(EndsSilently(s, 10s));
  EXPECT_NE(Log().find("failed to get target address from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(Log().find("discard error"), std::string::npos) << Log();
}

// Out of the data plane's descriptors, a launch fails as on a taken port
// and writes only that; accepts wait, their clients in the listen queue,
// until descriptors come free; a dial fails.
TEST_P(ServerLifecycleTest, WithoutDescriptorsLaunchesFailAndAcceptsWait) {
  Targets t(4);
  auto cipher = Pick(GetParam());
  const std::string first = AddrBytes(t.Tcp()) + "ping";
  auto idle = [] {
    for (int i = 0; i < 1000 && ss2::OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  };
  // Served, so the accept loop is back in an accept.
  EXPECT_EQ(platform::RunSync(Exchange(Server(), cipher, first, 4)), "ping");
  idle();
  const size_t log_before = Log().size();
  ss2::FdClaim all = ss2::FdClaim::Take(static_cast<int>(ss2::DescriptorsLeft()));
  EXPECT_EQ(ss2::DescriptorsLeft(), 0);

  const unsigned short other = FreePort();
  auto f = ss2::NewFlag("ss://aes-128-gcm:pw@:" + std::to_string(other), 1, "");
  EXPECT_EQ(f->Run().Text(), "listen :" + std::to_string(other) + ": Too many open files");
  EXPECT_EQ(Log().find("listening", log_before), std::string::npos) << Log();

  // The accept already under way gives its client up; later ones wait.
  asio::io_context io;
  tcp::socket first_client = ConnectFrom(io, "127.0.0.1", Server());
  EXPECT_TRUE(EndsSilently(first_client, 10s));
  EXPECT_TRUE(WaitLog("failed to accept: Too many open files")) << Log();
  auto reply = asio::co_spawn(io, Exchange(Server(), cipher, first, 4), asio::use_future);
  std::thread client([&] { io.run_for(20s); });
  all = ss2::FdClaim();
  if (reply.wait_for(15s) == std::future_status::ready) {
    EXPECT_EQ(reply.get(), "ping");
  } else {
    ADD_FAILURE() << "the waiting client was never served";
  }
  client.join();
  idle();

  // Room for the client's descriptor, none for the target's.
  all = ss2::FdClaim::Take(static_cast<int>(ss2::DescriptorsLeft()) - 1);
  EXPECT_EQ(platform::RunSync(Exchange(Server(), cipher, first, 4)), "");
  EXPECT_TRUE(WaitLog("failed to connect to target: Too many open files")) << Log();
  EXPECT_EQ(t.Accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ServerLifecycleTest, ::testing::Values("AEAD_AES_256_GCM"));

// Targets given by name, looked up at a stub DNS server that gives the
// fast and slow names ::1 first, then 127.0.0.1, where the targets listen.
class NameTargetTest : public ProxyTest {
 protected:
  static DnsStub::Settings BothFamilies() {
    DnsStub::Settings s;
    s.addresses = {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")};
    return s;
  }
  void SetUp() override {
    ProxyTest::SetUp();
    ss2::Config c = Local();
    c.dnsServers = dns_.Server();
    Restart(c);
  }
  // `name` in place of the address of "127.0.0.1:port".
  static std::string Named(const std::string& name, const std::string& addr) {
    return name + addr.substr(addr.rfind(':'));
  }
  // The next datagram `pc` receives, whole (the sender's address first).
  static awaitable<std::string> Reply(platform::PacketSocket& pc) {
    std::vector<char> buf(65536);
    auto r = co_await pc.ReadFrom(asio::buffer(buf));
    if (r.ec) co_return "receive: " + r.ec.message();
    co_return std::string(buf.data(), r.n);
  }

  DnsStub dns_{BothFamilies()};
};

// A name's addresses are tried in turn (::1 refuses, 127.0.0.1 answers); a
// failed lookup is logged with the name.
TEST_P(NameTargetTest, TcpTargetsByNameAreDialledAndFailuresNameTheName) {
  Targets t(4);
  const std::string target = Named("echo.fast.test", t.Tcp());
  EXPECT_EQ(platform::RunSync(Exchange(Server(), Pick(GetParam()), AddrBytes(target) + "ping", 4)),
            "ping")
      << Log();
  EXPECT_TRUE(WaitLog("<-> " + target + "\n")) << Log();
  EXPECT_EQ(platform::RunSync(
                Exchange(Server(), Pick(GetParam()), AddrBytes("nothing.test:80") + "ping", 4)),
            "");
  EXPECT_TRUE(WaitLog("failed to connect to target: lookup nothing.test: no such host\n")) << Log();
}

// Connections waiting for lookups that never end hold no other back, and
// end as soon as those looking names up are closed, the others going on.
TEST_P(NameTargetTest, ConnectionsWaitingForLookupsHoldNoneBackAndEndWhenClosed) {
  Targets t(8);
  auto cipher = Pick(GetParam());
  asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(ConnectFrom(io, "127.0.0.1", Server()));
    const std::string name = std::to_string(i).append(".dead.test:80");
    asio::write(waiting.back(), asio::buffer(SealedFirst(*cipher, AddrBytes(name))));
  }
  ASSERT_TRUE(dns_.WaitNamesAsked(".dead.test", 20, 10s)) << dns_.NamesAsked(".dead.test");
  platform::RunSync([&]() -> awaitable<int> {
    auto relayed = co_await OpenThroughNode(port_, *cipher,
                                            AddrBytes(Named("echo.fast.test", t.Tcp())) + "ping");
    if (!relayed) throw std::runtime_error(relayed.Err().Text());
    std::string got(4, '\0');
    co_await platform::ReadFull(**relayed, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(Log().find("failed to connect"), std::string::npos) << Log();

    ss2::CloseLookingUp();
    for (tcp::socket& s : waiting) EXPECT_TRUE(EndsSilently(s, 10s));
    // The relayed one goes on.
    co_await (*relayed)->Write(asio::buffer(std::string("pong")));
    co_await platform::ReadFull(**relayed, asio::buffer(got));
    EXPECT_EQ(got, "pong");
    (*relayed)->Close();
    co_return 0;
  }());
  for (int i = 0; i < 1000 && ss2::OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ss2::OpenConnections(), 0);
  EXPECT_EQ(Log().find("failed to connect"), std::string::npos) << Log();
}

// A datagram to a name waits in its client's entry for the lookup, while the
// same client's datagrams to addresses and other clients' go on; then it
// goes out, to the name's IPv4 address.
TEST_P(NameTargetTest, DatagramsToANameWaitForItWithoutHoldingOthersBack) {
  Targets t(0);
  auto cipher = Pick(GetParam());
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  const std::string late = AddrBytes(Named("late.slow.test", t.Udp(0)));
  auto replies = platform::RunSync([&]() -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    auto a = UdpClient(io, *cipher, "127.0.0.1");
    auto b = UdpClient(io, *cipher, "127.0.0.2");
    std::vector<std::string> out;
    a->WriteTo(asio::buffer(late + "late"), server);
    if (!dns_.WaitNamesAsked(".slow.test", 1, 5s)) co_return out;
    const std::string now = AddrBytes(t.Udp(1)) + "now";
    a->WriteTo(asio::buffer(now), server);
    out.push_back(co_await Reply(*a));
    b->WriteTo(asio::buffer(AddrBytes(Named("b.fast.test", t.Udp(1))) + "other"), server);
    out.push_back(co_await Reply(*b));
    dns_.ReleaseSlow();
    out.push_back(co_await Reply(*a));
    co_return out;
  }());
  EXPECT_EQ(replies,
            (std::vector<std::string>{AddrBytes(t.Udp(1)) + "now", AddrBytes(t.Udp(1)) + "other",
                                      AddrBytes(t.Udp(0)) + "late"}))
      << Log();
  ss2::Collected c = WaitFlow(*flag_, 3);
  EXPECT_EQ(c.Flow, 3 + 5 + 4);
}

// Datagrams past an entry's room for waiting ones are dropped, and so are
// those of a name that doesn't resolve, each with a line.
TEST_P(NameTargetTest, DatagramsToNamesPastTheRoomOrUnresolvedAreDropped) {
  Targets t(0);
  auto cipher = Pick(GetParam());
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  const std::string target = Named("queue.slow.test", t.Udp(0));
  std::set<std::string> got;
  platform::RunSync([&]() -> awaitable<int> {
    auto& io = static_cast<asio::io_context&>(
        asio::query(co_await asio::this_coro::executor, asio::execution::context));
    auto a = UdpClient(io, *cipher, "127.0.0.1");
    auto b = UdpClient(io, *cipher, "127.0.0.2");
    for (int i = 0; i < 17; ++i) {
      a->WriteTo(asio::buffer(AddrBytes(target) + "d" + std::to_string(i)), server);
    }
    b->WriteTo(asio::buffer(AddrBytes("nothing.test:9") + "x"), server);
    if (!WaitLog("UDP datagram to " + target + " dropped: 16 of its client's wait for lookups\n",
                 5s)) {
      co_return 0;
    }
    dns_.ReleaseSlow();
    while (got.size() < 16) got.insert(co_await Reply(*a));
    co_return 0;
  }());
  std::set<std::string> sent;
  for (int i = 0; i < 16; ++i) sent.insert(AddrBytes(t.Udp(0)) + "d" + std::to_string(i));
  EXPECT_EQ(got, sent) << Log();
  EXPECT_TRUE(WaitLog("failed to resolve target UDP address: lookup nothing.test: no such host\n"))
      << Log();
  EXPECT_EQ(WaitFlow(*flag_, 16).Entries, 16);
}

// An entry that ends gives up its lookups: what waited never goes out.
TEST_P(NameTargetTest, AnEntryThatEndsGivesUpItsLookups) {
  ss2::Config c = Local();
  c.dnsServers = dns_.Server();
  c.natNoReplyTimeout = 100ms;
  Restart(c);
  Sink sink;
  auto cipher = Pick(GetParam());
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  asio::io_context io;
  auto a = UdpClient(io, *cipher, "127.0.0.1");
  a->WriteTo(asio::buffer(AddrBytes(Named("gone.slow.test", sink.Addr())) + "never"), server);
  ASSERT_TRUE(dns_.WaitNamesAsked(".slow.test", 1, 10s));
  // The entry ends without a reply: the client's next datagram makes
  // another, which sends from another port.
  size_t ports = 0;
  for (int i = 0; i < 200 && ports < 2; ++i) {
    a->WriteTo(asio::buffer(AddrBytes(sink.Addr()) + "probe"), server);
    ports = sink.WaitSources(2, 50ms);
  }
  ASSERT_EQ(ports, 2u);
  dns_.ReleaseSlow();
  // A later lookup's answer comes after the held one: by the time this
  // datagram reaches the sink, the held answer has been dealt with.
  auto b = UdpClient(io, *cipher, "127.0.0.2");
  b->WriteTo(asio::buffer(AddrBytes(Named("sync.slow.test", sink.Addr())) + "sync"), server);
  EXPECT_EQ(sink.WaitSources(3, 5s), 3u);
  // Had the lookup gone on, its datagram would have met the closed socket.
  EXPECT_EQ(Log().find("UDP remote write error"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, NameTargetTest, ::testing::Values("AEAD_AES_256_GCM"));

TEST(Source, IPv6HostsCountByTheirNetwork) {
  struct Case {
    const char* addr;
    const char* text;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ss2::Source(asio::ip::make_address(c.addr)).Text(), c.text) << c.addr;
  }
}

TEST(TargetPolicy, RefusesThisHostAndLinkLocalAndOnRequestPrivateNetworks) {
  struct Case {
    const char* addr;
    bool by_default, allow_local, block_private;
  } cases[] = {
      {"127.0.0.1", false, true, false},
      {"127.9.9.9", false, true, false},
      {"::1", false, true, false},
      {"::ffff:127.0.0.1", false, true, false},
      {"0.0.0.0", false, true, false},
      {"::", false, true, false},
      {"169.254.169.254", false, true, false},
      {"fe80::1", false, true, false},
      {"::ffff:169.254.169.254", false, true, false},
      {"224.0.0.1", false, true, false},
      {"ff02::1", false, true, false},
      {"255.255.255.255", false, true, false},
      {"10.1.2.3", true, true, false},
      {"172.16.0.1", true, true, false},
      {"172.31.255.255", true, true, false},
      {"192.168.1.1", true, true, false},
      {"100.64.0.1", true, true, false},
      {"fd00::1", true, true, false},
      {"::ffff:10.0.0.1", true, true, false},
      {"172.32.0.1", true, true, true},
      {"100.128.0.1", true, true, true},
      {"192.0.2.1", true, true, true},
      {"2001:db8::1", true, true, true},
      // IPv6 forms that carry an IPv4 address are judged by that address.
      {"::127.0.0.1", false, true, false},
      {"::10.0.0.1", true, true, false},
      {"::203.0.113.5", true, true, true},
      {"64:ff9b::7f00:1", false, true, false},
      {"64:ff9b::a9fe:a9fe", false, true, false},
      {"64:ff9b::c0a8:101", true, true, false},
      {"64:ff9b::cb00:7105", true, true, true},
      {"64:ff9b:1::7f00:1", false, true, false},
      {"64:ff9b:1:7f00:0:100::", false, true, false},
      {"64:ff9b:1::cb00:7105", true, true, true},
      {"2002:7f00:1::1", false, true, false},
      {"2002:a00:1::1", true, true, false},
      {"2002:cb00:7105::1", true, true, true},
  };
  for (const Case& c : cases) {
    auto a = asio::ip::make_address(c.addr);
    ss2::config() = ss2::Config{};
    EXPECT_EQ(ss2::TargetAllowed(a), c.by_default) << c.addr;
    ss2::config().allowLocalTargets = true;
    EXPECT_EQ(ss2::TargetAllowed(a), c.allow_local) << c.addr;
    ss2::config() = ss2::Config{};
    ss2::config().blockPrivateTargets = true;
    EXPECT_EQ(ss2::TargetAllowed(a), c.by_default && c.block_private) << c.addr;
  }
  ss2::config() = ss2::Config{};
}

TEST(ParseURL, SplitsServerKeys) {
  struct Case {
    std::string in;
    std::string err;  // empty: parses
    std::string addr, cipher, password;
  } cases[] = {
      {"ss://AEAD_CHACHA20_POLY1305:pw@:8388", "", ":8388", "AEAD_CHACHA20_POLY1305", "pw"},
      {"ss://aes-128-gcm:a%20b+c@:1", "", ":1", "aes-128-gcm", "a b+c"},
      {"ss://c:p:q@x@:9", "", ":9", "c", "p:q@x"},
      {"ss://c@:9", "", ":9", "c", ""},
      {"ss://:9", "", ":9", "", ""},
      // A key carries its password unescaped: these split in the wrong place.
      {"ss://c:x@b/c@:9", "", "b", "c", "x"},
      {"ss://c:p@:43999/q@:43998", "", ":43999", "c", "p"},
      // Failures never show a part of the password.
      {"ss://c:Secr3t?rest@:43111", R"(parse "ss://c:xxxxx@:43111": invalid port after host)", "",
       "", ""},
      {"ss://c:p/x@:9", R"(parse "ss://c:xxxxx@:9": invalid port after host)", "", "", ""},
      {"ss://c:p#frag@:9", R"(parse "ss://c:xxxxx@:9": invalid port after host)", "", "", ""},
      {"ss://c:p w@:9", R"(parse "ss://c:xxxxx@:9": invalid userinfo)", "", "", ""},
      {"ss://c:p%zz@:9", R"(parse "ss://c:xxxxx@:9": invalid URL escape in userinfo)", "", "", ""},
      {"ss://c:p@:9x", R"(parse "ss://c:xxxxx@:9x": invalid port after host)", "", "", ""},
      {"ss://c:p\n@:9", R"(parse "ss://c:xxxxx@:9": invalid control character in URL)", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ss2::parseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.Ok()) << c.in;
      EXPECT_EQ(r.Err().Text(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Text();
    EXPECT_EQ(r->addr, c.addr) << c.in;
    EXPECT_EQ(r->cipher, c.cipher) << c.in;
    EXPECT_EQ(r->password, c.password) << c.in;
  }
}

TEST(Run, FailedLaunchLeavesTheRecordStoppedAndHidesThePassword) {
  auto f = ss2::NewFlag("ss://nocipher:topsecret@:1", 1, "");
  platform::Error err = f->Run();
  EXPECT_EQ(err.Text(), "cipher not supported");
  EXPECT_FALSE(f->IsRun);
  auto g = ss2::NewFlag("ss://aes-128-gcm:top secret@:1", 1, "");
  err = g->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("top secret"), std::string::npos) << err.Text();
}

TEST(Run, PortTakenFailsTheLaunchAndFreesWhatWasBound) {
  std::mutex mu;
  std::string log;
  ss2::SetProxyLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    log += line;
  });
  auto logged = [&] {
    std::this_thread::sleep_for(200ms);  // for a line that shouldn't come
    std::lock_guard lk(mu);
    return log;
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  auto f = ss2::NewFlag("ss://aes-128-gcm:pw@:" + port, 1, "");
  platform::Error err = f->Run();
  EXPECT_EQ(err.Text(), "listen :" + port + ": Address already in use");
  EXPECT_FALSE(f->IsRun);
  // Only the failure is written: the datagram side never served.
  EXPECT_EQ(logged().find("listening"), std::string::npos) << logged();
  EXPECT_EQ(logged().find("UDP remote read error"), std::string::npos) << logged();
  // The datagram side was bound first; it is free again.
  boost::asio::ip::udp::socket u(io, {boost::asio::ip::udp::v6(), taken.local_endpoint().port()});
  u.close();
  taken.close();
  EXPECT_FALSE(f->Run());
  EXPECT_TRUE(f->IsRun);
  f->StopServices();
  // A stop writes nothing for the read it ended itself.
  EXPECT_NE(logged().find("listening UDP on :" + port), std::string::npos) << logged();
  EXPECT_EQ(logged().find("UDP remote read error"), std::string::npos) << logged();
  ss2::SetProxyLogSink({});
}

// Lines logged on the data plane are gathered and written together: each
// one still comes out whole, each thread's in the order logged, none later
// than a bounded time, and a line logged elsewhere only after every line
// gathered before it.
TEST(ProxyLog, DataPlaneLinesComeOutWholeInOrderAndSoon) {
  ss2::Init();
  char path[] = "/tmp/proxy-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const int saved = dup(2);
  ASSERT_EQ(dup2(file, 2), 2);
  auto written = [&] {
    std::string text(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  };
  auto wait_for = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !done() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };

  // A line alone goes out without anything else happening.
  asio::post(ss2::DataPlane(), [] { ss2::logf("alone"); });
  EXPECT_TRUE(wait_for([&] { return written().ends_with(": alone\n"); })) << written();

  constexpr int kLines = 3000;  // more than one batch's worth each
  std::atomic<int> finished{0};
  for (int t = 0; t < 2; ++t) {  // DataPlane() hands out the contexts in turn
    asio::post(ss2::DataPlane(), [t, &finished] {
      for (int i = 0; i < kLines; ++i) ss2::logf("thread %d line %d", t, i);
      ++finished;
    });
  }
  ASSERT_TRUE(wait_for([&] { return finished == 2; }));
  ss2::logf("from the test thread");
  const std::string text = written();
  dup2(saved, 2);
  close(saved);
  close(file);

  std::vector<int> next(2, 0);
  std::istringstream lines(text.substr(text.find(": alone\n") + 8));
  std::string line, last;
  while (std::getline(lines, line)) {
    last = line;
    int t = -1, i = -1;
    auto at = line.find(" ss2_test.cpp:");
    ASSERT_NE(at, std::string::npos) << line;
    if (std::sscanf(line.c_str() + line.find(": ", at + 1) + 2, "thread %d line %d", &t, &i) != 2) {
      continue;
    }
    ASSERT_TRUE(t == 0 || t == 1) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>({kLines, kLines}));
  EXPECT_TRUE(last.ends_with(": from the test thread")) << last;
}

TEST(ProxyLog, LineShape) {
  auto when = std::chrono::system_clock::from_time_t(0);
  std::string line;
  const std::array<ss2::log_detail::Arg, 2> args{ss2::log_detail::Arg("hello"),
                                                 ss2::log_detail::Arg(7)};
  ss2::AppendProxyLogLine(line, when, "/a/b/tcp.cpp", 42, "%s %d", args);
  EXPECT_TRUE(line.ends_with(" tcp.cpp:42: hello 7\n")) << line;
  EXPECT_EQ(line.size(), std::string("1970/01/01 00:00:00 tcp.cpp:42: hello 7\n").size());
  EXPECT_EQ(ss2::FormatProxyLog("a %s b %v %q %% %s", "x", std::string("y"), "z", ss2::Quoted{"w"}),
            "a x b y \"z\" % \"w\"");
  EXPECT_EQ(ss2::FormatProxyLog("%s %s", "x"), "x %!s(MISSING)");
}

// %q keeps printable text, non-ASCII included, and escapes the rest.
TEST(ProxyLog, QuotingEscapesOnlyWhatIsNotPrintable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com:443", R"("example.com:443")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"例え.テスト:80 bücher.de ñ é e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"例え.テスト:80 bücher.de ñ é e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Characters that aren't printable: a control, spaces other than the
      // ASCII one, format characters, private use.
      {"\xc2\x85\xc2\xa0\xc2\xad\xe2\x80\xa8\xe3\x80\x80\xef\xbb\xbf\xee\x80\x80",
       R"("\u0085\u00a0\u00ad\u2028\u3000\ufeff\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Bytes that aren't UTF-8, one at a time.
      {"a\xff\xc3(\xe4\xbe", R"("a\xff\xc3(\xe4\xbe")"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", R"("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ss2::QuoteBytes(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(ss2::FormatProxyLog("%q", c.in), c.out);
  }
}

TEST(ProxyLog, RateOfAKindIsCappedAndWhatWasLeftOutIsCounted) {
  using Clock = ss2::LogRate::Clock;
  const ss2::LogFormat f("UDP remote read error: %v");
  ss2::LogRate rate;
  const Clock::time_point t0 = Clock::now();
  int64_t left_out = -1;
  for (int i = 0; i < ss2::LogRate::kPerSecond; ++i) {
    EXPECT_TRUE(rate.Admit(t0 + i * 10ms, f, left_out));
    EXPECT_EQ(left_out, 0);
  }
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(rate.Admit(t0 + 999ms, f, left_out));
  EXPECT_TRUE(rate.Admit(t0 + 1s, f, left_out));
  EXPECT_EQ(left_out, 25);
  EXPECT_TRUE(rate.Admit(t0 + 1001ms, f, left_out));
  EXPECT_EQ(left_out, 0);

  // Below the limit, a paced line is the very line logf writes.
  std::vector<std::string> lines;
  ss2::SetProxyLogSink([&](std::string_view line) { lines.emplace_back(line); });
  ss2::LogRate fresh;
  ss2::logf(fresh, "UDP remote read error: %v", std::string("x"));
  ss2::logf("UDP remote read error: %v", std::string("x"));
  ss2::SetProxyLogSink({});
  ASSERT_EQ(lines.size(), 2u);
  auto message = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  EXPECT_EQ(message(lines[0]), "UDP remote read error: x\n");
  EXPECT_EQ(message(lines[1]), message(lines[0]));
}

// A burst that ends gets its count of lines left out without waiting for the next line of its
// kind; a burst at one server's port leaves another's lines alone.
TEST(ProxyLog, ABurstIsSummedUpOnceItEnds) {
  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  ss2::SetProxyLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line.substr(line.find(": ") + 2));
    logged.notify_all();
  });
  ss2::ServerLines flooded, other;
  for (int i = 0; i < 30; ++i) {
    ss2::logf(flooded.address_errors, "failed to get target address from %v: %v", "a", i);
  }
  ss2::logf(other.address_errors, "failed to get target address from %v: %v", "b", 0);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(logged.wait_for(lk, 10s, [&] { return lines.size() == 12; })) << lines.size();
    EXPECT_EQ(lines[9], "failed to get target address from a: 9\n");
    EXPECT_EQ(lines[10], "failed to get target address from b: 0\n");
    EXPECT_EQ(lines[11], "20 lines like \"failed to get target address from %v: %v\" left out\n");
  }
  ss2::SetProxyLogSink({});
}
}  // namespace
