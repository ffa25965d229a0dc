#include "platform/tcp_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <thread>

#include "platform/await.h"
#include "platform/udp_socket.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using platform::kAwait;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

// Two reads in a row, into a buffer larger than what the tests send.
asio::awaitable<std::vector<IoResult>> ReadTwice(ByteStream& stream) {
  std::vector<IoResult> out;
  char buf[16];
  out.push_back(co_await stream.ReadSome(asio::buffer(buf)));
  out.push_back(co_await stream.ReadSome(asio::buffer(buf)));
  co_return out;
}

// The first read took `n` bytes, the second met the end of the stream.
void ExpectBytesThenEnd(const std::vector<IoResult>& reads, std::size_t n) {
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_FALSE(reads[0].ec) << reads[0].ec.message();
  EXPECT_EQ(reads[0].n, n);
  EXPECT_EQ(reads[1].ec, asio::error::eof);
}

// Runs `ctx` until `f` is ready, for up to 10 s.
template <class Future>
void RunUntilReady(asio::io_context& ctx, const Future& f) {
  for (int i = 0; i < 100 && f.wait_for(0s) != std::future_status::ready; ++i) {
    ctx.restart();
    ctx.run_for(100ms);
  }
}

// AcceptNow, retried while the connection's handshake completes in the
// kernel (a moment on a loaded machine).
boost::system::error_code AcceptSoon(Descriptor& listener, Descriptor& socket,
                                     tcp::endpoint& peer) {
  boost::system::error_code ec = asio::error::would_block;
  int fd = -1;
  for (int i = 0; i < 1000 && ec == asio::error::would_block; ++i) {
    ec = AcceptNow(listener, fd, peer);
    if (ec == asio::error::would_block) std::this_thread::sleep_for(10ms);
  }
  if (!ec) socket.Assign(fd);
  return ec;
}

// The socket's address on this side.
tcp::endpoint LocalEndpoint(const Descriptor& s) {
  tcp::endpoint e;
  socklen_t len = static_cast<socklen_t>(e.capacity());
  if (::getsockname(s.native_handle(), e.data(), &len) == 0) e.resize(len);
  return e;
}

// A connected pair on loopback: the server end, taken as the node takes its
// clients' connections, as a TcpStream on a strand.
class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Set on the listener: the accepted connection has them too.
    ASSERT_FALSE(SetTcpOptions(acceptor.native_handle()));
    client_.connect(acceptor.local_endpoint());
    Descriptor listener = TakeListener(acceptor, acceptor.get_executor());
    Descriptor accepted(strand_);
    tcp::endpoint peer;
    const boost::system::error_code ec = AcceptSoon(listener, accepted, peer);
    ASSERT_FALSE(ec) << ec.message();
    server_ = std::make_unique<TcpStream>(std::move(accepted));
  }

  // Runs `aw` on the connection's strand; every test ends within 10 s.
  template <class T>
  T Run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(strand_, std::move(aw), asio::use_future);
    ctx_.restart();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (fut.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test timed out");
      ctx_.run_one_for(100ms);
    }
    return fut.get();
  }

  asio::io_context ctx_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ctx_);
  tcp::socket client_{ctx_};
  std::unique_ptr<TcpStream> server_;
};

TEST_F(TcpStreamTest, NonWaitingReadsOnlyFollowAFullOne) {
  auto got = Run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto text = [](const char* b, IoResult r) {
      return r.ec ? r.ec.message() : std::string(b, r.n);
    };
    char landing[4], buf[16];
    // Nothing read yet: the stream can't tell, so the caller is sent to wait.
    out.push_back(text(buf, server_->TryReadSome(asio::buffer(buf))));
    asio::write(client_, asio::buffer("abcdef", 6));
    // The wait takes what fits in the landing area; it came back full, so
    // a non-waiting read goes on with the rest.
    out.push_back(text(landing, co_await server_->WaitReadable(asio::buffer(landing))));
    out.push_back(text(buf, server_->TryReadSome(asio::buffer(buf))));
    // That one was short: the next is sent to wait even with bytes there.
    asio::write(client_, asio::buffer("g", 1));
    out.push_back(text(buf, server_->TryReadSome(asio::buffer(buf))));
    out.push_back(text(landing, co_await server_->WaitReadable(asio::buffer(landing))));
    // With no landing area it only waits, and the bytes stay for a read.
    asio::write(client_, asio::buffer("h", 1));
    out.push_back(text(buf, co_await server_->WaitReadable(asio::mutable_buffer())));
    out.push_back(text(buf, co_await server_->ReadSome(asio::buffer(buf))));
    server_->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
    out.push_back(text(buf, server_->TryReadSome(asio::buffer(buf))));
    server_->SetReadDeadline(TcpStream::Clock::time_point::max());
    client_.shutdown(tcp::socket::shutdown_send);
    out.push_back(text(landing, co_await server_->WaitReadable(asio::buffer(landing))));
    // The end stays: asked again, every kind of read reports it at once.
    out.push_back(text(landing, co_await server_->WaitReadable(asio::buffer(landing))));
    out.push_back(text(buf, co_await server_->WaitReadable(asio::mutable_buffer())));
    out.push_back(text(buf, server_->TryReadSome(asio::buffer(buf))));
    co_return out;
  }());
  const std::string would_block = make_error_code(asio::error::would_block).message();
  const std::vector<std::string> want = {would_block,
                                         "abcd",
                                         "ef",
                                         would_block,
                                         "g",
                                         "",
                                         "h",
                                         make_error_code(asio::error::timed_out).message(),
                                         make_error_code(asio::error::eof).message(),
                                         make_error_code(asio::error::eof).message(),
                                         make_error_code(asio::error::eof).message(),
                                         make_error_code(asio::error::eof).message()};
  EXPECT_EQ(got, want);
}

TEST_F(TcpStreamTest, OptionsAndAddress) {
  int keepidle = 0, keepintvl = 0;
  socklen_t len = sizeof(int);
  const int fd = server_->Socket().native_handle();
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepidle, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepintvl, &len);
  EXPECT_EQ(keepidle, 15);
  EXPECT_EQ(keepintvl, 15);
  int keepalive = 0, nodelay = 0;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(nodelay, 1);
  EXPECT_EQ(server_->RemoteAddress(),
            "127.0.0.1:" + std::to_string(client_.local_endpoint().port()));
  TcpStream known(tcp::socket(ctx_), tcp::endpoint(asio::ip::make_address("::1"), 8));
  EXPECT_EQ(known.RemoteAddress(), "[::1]:8");
  EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address("::ffff:10.0.0.1"), 80)),
            "10.0.0.1:80");
  EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
  // Every width of an IPv4 address's parts and of a port.
  for (const char* text :
       {"0.0.0.0:0", "255.255.255.255:65535", "10.9.100.0:80", "1.20.199.7:5", "100.64.0.10:443"}) {
    const std::string_view t(text);
    const std::string_view host = t.substr(0, t.find(':'));
    const auto port =
        static_cast<unsigned short>(std::stoi(std::string(t.substr(host.size() + 1))));
    EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address(host), port)), text);
  }
}

// The deadline, set by the other direction while a read waits, ends that read
// with timed_out; a write in flight at the same time still completes.
TEST_F(TcpStreamTest, DeadlineCancelsPendingReadOnly) {
  const std::string big(8 << 20, 'w');  // more than the socket buffers hold
  auto result = Run([&]() -> asio::awaitable<std::pair<IoResult, IoResult>> {
    IoResult read_result, write_result;
    bool write_done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          write_result = co_await server_->Write(asio::buffer(big));
          write_done = true;
        },
        asio::detached);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await Sleep(50ms);
          server_->SetReadDeadline(ByteStream::Clock::now() + 50ms);
        },
        asio::detached);
    char buf[16];
    read_result = co_await server_->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(write_done);  // the client has not read yet: the write is pending
    // Now the client drains; the write must finish whole.
    std::string got(big.size(), '\0');
    auto [ec, n] = co_await asio::async_read(client_, asio::buffer(got), kAwait);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, big.size());
    while (!write_done) co_await Sleep(1ms);
    co_return std::pair{read_result, write_result};
  }());
  EXPECT_EQ(result.first.ec, asio::error::timed_out);
  EXPECT_FALSE(result.second.ec) << result.second.ec.message();
  EXPECT_EQ(result.second.n, big.size());
}

// A gathered write larger than the socket buffers takes: what the first
// send leaves, cut inside one of the pieces, follows in order once the peer
// reads.
TEST_F(TcpStreamTest, GatheredWriteBeyondTheSocketBufferArrivesWholeAndInOrder) {
  const std::string a(1 << 20, 'a'), b((3 << 20) + 7, 'b'), c(5 << 20, 'c');
  const std::array<asio::const_buffer, 4> pieces = {asio::buffer(a), asio::const_buffer(),
                                                    asio::buffer(b), asio::buffer(c)};
  auto got = Run([&]() -> asio::awaitable<std::pair<IoResult, std::string>> {
    IoResult wrote;
    bool done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          wrote = co_await server_->WriteV(pieces);
          done = true;
        },
        asio::detached);
    co_await Sleep(50ms);
    EXPECT_FALSE(done);  // the peer has read nothing yet
    std::string all(a.size() + b.size() + c.size(), '\0');
    auto [ec, n] = co_await asio::async_read(client_, asio::buffer(all), kAwait);
    EXPECT_FALSE(ec);
    while (!done) co_await Sleep(1ms);
    co_return std::pair{wrote, all};
  }());
  EXPECT_FALSE(got.first.ec) << got.first.ec.message();
  EXPECT_EQ(got.first.n, a.size() + b.size() + c.size());
  EXPECT_TRUE(got.second == a + b + c);
}

TEST_F(TcpStreamTest, ReadAfterDeadlineFailsAtOnceUntilCleared) {
  asio::write(client_, asio::buffer(std::string("data")));
  auto results = Run([&]() -> asio::awaitable<std::vector<boost::system::error_code>> {
    std::vector<boost::system::error_code> out;
    server_->SetReadDeadline(ByteStream::Clock::now() - 1s);
    char buf[8];
    out.push_back((co_await server_->ReadSome(asio::buffer(buf))).ec);  // data waits, still fails
    out.push_back((co_await server_->WaitReadable(asio::mutable_buffer())).ec);
    server_->SetReadDeadline(ByteStream::Clock::time_point::max());
    out.push_back((co_await server_->WaitReadable(asio::mutable_buffer())).ec);
    IoResult r = co_await server_->ReadSome(asio::buffer(buf));
    out.push_back(r.ec);
    EXPECT_EQ(std::string(buf, r.n), "data");
    co_return out;
  }());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], asio::error::timed_out);
  EXPECT_EQ(results[1], asio::error::timed_out);
  EXPECT_FALSE(results[2]);
  EXPECT_FALSE(results[3]);
}

TEST_F(TcpStreamTest, MovedDeadlineAndEndOfStream) {
  auto results = Run([&]() -> asio::awaitable<std::vector<IoResult>> {
    server_->SetReadDeadline(ByteStream::Clock::now() + 30ms);
    server_->SetReadDeadline(ByteStream::Clock::now() + 5s);  // moved before it fires
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await Sleep(100ms);
          co_await asio::async_write(client_, asio::buffer(std::string("late")), kAwait);
          client_.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    co_return co_await ReadTwice(*server_);
  }());
  ExpectBytesThenEnd(results, 4);
}

// Bytes and the end of the stream that came together, and whose event was
// handled before any read: the short read that takes the bytes must not
// leave the next read waiting for an event that has been spent.
TEST_F(TcpStreamTest, EndThatCameWithTheLastBytesIsRead) {
  asio::write(client_, asio::buffer(std::string("abc")));
  client_.shutdown(tcp::socket::shutdown_send);
  auto results = Run([&]() -> asio::awaitable<std::vector<IoResult>> {
    co_await Sleep(50ms);  // the event loop takes in the socket's event
    co_return co_await ReadTwice(*server_);
  }());
  ExpectBytesThenEnd(results, 3);
}

// A listener on loopback, and where AcceptNow puts what it takes.
struct Listening {
  boost::system::error_code Accept() {
    int fd = -1;
    const boost::system::error_code ec = AcceptNow(listener, fd, peer);
    if (!ec) accepted.Assign(fd);
    return ec;
  }

  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::endpoint local = acceptor.local_endpoint();
  Descriptor listener = TakeListener(acceptor, acceptor.get_executor());
  Descriptor accepted{ctx.get_executor()};
  tcp::endpoint peer;
};

// A closed listener is an error of its own, whatever the last failed call
// left behind: an interrupted call's error would have the accept loop try
// again for ever.
TEST(AcceptNow, ClosedListenerIsABadDescriptor) {
  Listening l;
  l.listener.Close();
  for (const int left : {EINTR, EAGAIN, ECONNABORTED}) {
    errno = left;
    EXPECT_EQ(l.Accept(), asio::error::bad_descriptor) << left;
  }
}

// The listener's wait, after AcceptNow found nobody, wakes once a client
// comes, and ends when the listener is closed.
TEST(AcceptNow, TheListenersWaitWakesForAClientAndEndsWithTheListener) {
  Listening l;
  auto wait = [&] {
    auto told = std::make_shared<std::promise<boost::system::error_code>>();
    AsyncWait(l.listener, Descriptor::kRead,
              [told](boost::system::error_code ec) { told->set_value(ec); });
    return told->get_future();
  };
  ASSERT_EQ(l.Accept(), asio::error::would_block);
  auto woken = wait();
  l.ctx.run_for(50ms);
  EXPECT_NE(woken.wait_for(0s), std::future_status::ready);
  tcp::socket client(l.ctx);
  client.connect(l.local);
  RunUntilReady(l.ctx, woken);
  ASSERT_EQ(woken.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(woken.get());
  EXPECT_FALSE(l.Accept());
  EXPECT_EQ(l.peer, client.local_endpoint());

  ASSERT_EQ(l.Accept(), asio::error::would_block);
  l.ctx.restart();  // it ran out of work when the first wait ended
  auto ended = wait();
  l.ctx.run_for(50ms);
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready);
  l.listener.Close();
  RunUntilReady(l.ctx, ended);
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
}

// AcceptNow takes only what is waiting, hands over a non-blocking
// descriptor that a stream reads with waits, and reports its peer.
TEST(AcceptNow, TakesWaitingConnectionsWithoutWaiting) {
  Listening l;
  EXPECT_EQ(l.Accept(), asio::error::would_block);
  EXPECT_FALSE(l.accepted.is_open());

  tcp::socket client(l.ctx);
  client.connect(l.local);
  const boost::system::error_code ec = AcceptSoon(l.listener, l.accepted, l.peer);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(l.peer, client.local_endpoint());
  ASSERT_NE(::fcntl(l.accepted.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(l.accepted.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  asio::io_context& ctx = l.ctx;
  TcpStream stream(std::move(l.accepted), l.peer);
  auto read = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<IoResult> {
        char buf[8];
        co_return co_await ReadFull(stream, asio::buffer(buf, 4));
      },
      asio::use_future);
  ctx.run_for(50ms);  // the read waits: nothing has come
  EXPECT_NE(read.wait_for(0s), std::future_status::ready);
  asio::write(client, asio::buffer(std::string("ping")));
  RunUntilReady(ctx, read);
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  IoResult r = read.get();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(stream.Close());
}

// A connect leaves a non-blocking socket that a stream drives, reports a
// refused connection as the socket's error, and can be tried again on the
// same socket.
TEST(Connect, ConnectsOrReportsTheSocketError) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::endpoint closed;
  {
    tcp::acceptor gone(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  auto run = [&](Descriptor& s, const tcp::endpoint& to) {
    std::promise<boost::system::error_code> p;
    boost::system::error_code ec = StartConnect(s, to);
    if (ec != asio::error::would_block) return ec;
    AwaitConnect(
        s,
        [](void* owner, boost::system::error_code ec) {
          static_cast<std::promise<boost::system::error_code>*>(owner)->set_value(ec);
        },
        &p);
    auto f = p.get_future();
    RunUntilReady(ctx, f);
    if (f.wait_for(0s) != std::future_status::ready) {
      return boost::system::error_code(asio::error::timed_out);
    }
    return ConnectResult(s, f.get());
  };

  Descriptor s(ctx.get_executor());
  EXPECT_EQ(run(s, closed), asio::error::connection_refused);
  const int refused_fd = s.native_handle();

  // Connected again, the socket lets go of the descriptor of the refused try.
  boost::system::error_code ec = run(s, listener.local_endpoint());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(s.native_handle(), refused_fd);
  EXPECT_EQ(::fcntl(refused_fd, F_GETFD), -1);
  ASSERT_NE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  tcp::socket accepted = listener.accept();
  EXPECT_EQ(accepted.remote_endpoint(), LocalEndpoint(s));
  TcpStream stream(std::move(s));
  static const std::string ping = "ping";
  auto wrote = asio::co_spawn(ctx, stream.Write(asio::buffer(ping)), asio::use_future);
  ctx.restart();
  ctx.run_for(1s);
  ASSERT_EQ(wrote.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(wrote.get().n, 4u);
  char buf[4];
  asio::read(accepted, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The answer and the peer's end, come together before the reads: both
  // are read.
  asio::write(accepted, asio::buffer(std::string("pong")));
  accepted.shutdown(tcp::socket::shutdown_send);
  auto read = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<std::vector<IoResult>> {
        co_await Sleep(50ms);  // the event loop takes in the socket's event
        co_return co_await ReadTwice(stream);
      },
      asio::use_future);
  RunUntilReady(ctx, read);
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  ExpectBytesThenEnd(read.get(), 4);
}

TEST(UdpSocket, LoopbackSendAndReceive) {
  asio::io_context ctx;
  UdpSocket a(udp::socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  UdpSocket b(udp::socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  IoResult sent = a.WriteTo(asio::buffer(std::string("ping")), b.LocalEndpoint());
  ASSERT_FALSE(sent.ec);
  EXPECT_EQ(sent.n, 4u);
  char buf[16];
  auto fut = asio::co_spawn(ctx, b.ReadFrom(asio::buffer(buf)), asio::use_future);
  ctx.run_for(10s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  PacketResult r = fut.get();
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(std::string(buf, r.n), "ping");
  EXPECT_EQ(r.from, a.LocalEndpoint());
  EXPECT_FALSE(a.Close());
}

}  // namespace
}  // namespace platform
