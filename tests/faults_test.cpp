// The node under faults: out of file descriptors, a panel that hangs, breaks
// or talks nonsense, users removed under open connections, targets that
// don't resolve, ports already taken, a killed node started again.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"
#include "testing/dns_stub.h"
#include "testing/http_client.h"
#include "testing/memory_stream.h"
#include "testing/node_fixture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace testing_support;

const std::string kOk = R"({"code":200,"data":null,"msg":""})";
const std::string kStarted = R"({"code":200,"data":null,"msg":"11"})";

std::string StartCmd(unsigned short port, int status = 1, const std::string& password = "pw",
                     const std::string& cipher = "aes-256-gcm") {
  return boost::json::serialize(boost::json::object{{"cipher", cipher},
                                                    {"password", password},
                                                    {"port", port},
                                                    {"uid", 3},
                                                    {"speed", 0},
                                                    {"status", status}});
}

class FaultTest : public NodeTest {
 protected:
  void SetUp() override { dir_.Write("conf/system.text", IdentityFile()); }
};

// The node under a tight descriptor limit, its caps on one source lifted so
// that one source can use up the proxy's share.
TEST_F(FaultTest, OutOfDescriptorsItNeitherEndsNorSpinsAndServesOnceTheyFree) {
  WriteConfig(kPwdKey, "pendingPerSource = 0\nfdReserve = 16\n");
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start({}, 64);
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;

  // Far more connections than the node has descriptors; they wait in the
  // listen queue once its proxy's share runs out.
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  ASSERT_TRUE(node->WaitStderr("failed to accept: Too many open files", 10s)) << node->Stderr();
  double before = CpuSeconds(node->Pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(node->Pid()) - before, 1.0) << "the accept loops spin";
  EXPECT_TRUE(node->Running());
  // The reserve keeps the API answering.
  EXPECT_EQ(Api("/heartbeat", "{}"), kOk);

  flood.clear();
  std::string payload(50000, 'd');
  std::string got;
  for (int i = 0; i < 50 && got != payload; ++i) {
    got = ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), payload);
    if (got != payload) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(Api("/heartbeat", "{}"), kOk);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// One address floods a user's port with silent connections and with UDP
// client ports, more than the node has descriptors: its caps hold that
// address to its share, and another address is still served.
TEST_F(FaultTest, OneSourceFloodingLeavesOtherSourcesServed) {
  WriteConfig();
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start({}, 512);
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  auto cipher = core::PickCipher("AEAD_AES_256_GCM", {}, "pw");
  ASSERT_TRUE(cipher);

  asio::io_context io;
  const asio::ip::address local = asio::ip::make_address("127.0.0.1");
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 600; ++i) silent.emplace_back(io).connect({local, port});
  EXPECT_TRUE(node->WaitStderr("too many connections waiting from 127.0.0.1", 10s));
  // The connections the cap closed give their descriptors back once their
  // handlers have run, which a loaded machine may put off for a while; the
  // datagrams below are to meet the per-client cap, not a node short of them.
  for (int i = 0; i < 200 && OpenFds(node->Pid()) > 200; ++i) std::this_thread::sleep_for(50ms);
  // A UDP target that never answers, and a datagram for it from each port.
  asio::ip::udp::socket quiet(io, {local, 0});
  socks::Addr to = socks::ParseAddr("127.0.0.1:" + std::to_string(quiet.local_endpoint().port()));
  std::vector<std::unique_ptr<platform::PacketSocket>> ports;
  for (int i = 0; i < 600; ++i) {
    ports.push_back((*cipher)->PacketConn(
        std::make_unique<platform::UdpSocket>(asio::ip::udp::socket(io, {local, 0}))));
    ports.back()->WriteTo(asio::buffer(to.data(), to.size()), {local, port});
  }
  EXPECT_TRUE(node->WaitStderr("its host has too many entries", 10s)) << node->Stderr();

  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), "served", "127.0.0.2"),
            "served");
  EXPECT_EQ(UdpThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.UdpAddr(), "datagram", "127.0.0.2"),
            "datagram");
  EXPECT_EQ(Api("/heartbeat", "{}"), kOk);
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// A panel listing more users than the node has descriptors: it starts what
// fits, keeps its reserve, and its API answers.
TEST_F(FaultTest, MoreUsersThanDescriptorsStartWhatFitsAndTheApiAnswers) {
  WriteConfig();
  std::set<unsigned short> taken;
  std::string users = R"({"code":200,"data":[)";
  std::vector<unsigned short> ports;
  while (ports.size() < 100) {
    unsigned short p = FreePort();
    if (!taken.insert(p).second) continue;
    ports.push_back(p);
    if (ports.size() > 1) users += ",";
    users += R"({"id":1,"uid":)" + std::to_string(ports.size()) +
             R"(,"nid":7,"cipher":"AEAD_AES_256_GCM","password":"pw","port":)" + std::to_string(p) +
             R"(,"status":1,"speed":0})";
  }
  users += "]}";
  panel_.Set("/users", users);
  auto node = Start({}, 256);
  EXPECT_EQ(Api("/heartbeat", "{}"), kOk);
  Echo echo;
  EXPECT_EQ(ThroughNode(ports.front(), "AEAD_AES_256_GCM", "pw", echo.Addr(), "first"), "first");
  EXPECT_FALSE(Listens(ports.back()));
  EXPECT_NE(node->Stdout().find("Too many open files"), std::string::npos);
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// A client through the node's server on `port` (AES-256-GCM, password
// "pw"), run on a thread of its own: it sends `first` to the echo at
// `target` and reads it back, then sends `then` and holds the connection
// until the node closes it.
class HeldClient {
 public:
  HeldClient(unsigned short port, const std::string& target, const std::string& first,
             const std::string& then)
      : cipher_(core::PickCipher("AEAD_AES_256_GCM", {}, "pw")) {
    asio::co_spawn(
        io_,
        [this, port, first, then, addr = AddrBytes(target)]() -> asio::awaitable<void> {
          auto client = co_await OpenThroughNode(port, **cipher_, addr + first);
          std::string got(first.size(), '\0');
          if (client) got.resize((co_await platform::ReadFull(**client, asio::buffer(got))).n);
          echoed_.set_value(client ? got : client.Err().Text());
          if (!client) co_return;
          if (!then.empty()) co_await (*client)->Write(asio::buffer(then));
          char one;
          co_await (*client)->ReadSome(asio::buffer(&one, 1));
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~HeldClient() {
    io_.stop();
    thread_.join();
  }

  // The echo of `first`, or what kept it from coming within 10 s.
  std::string Echoed() {
    auto got = echoed_.get_future();
    return got.wait_for(10s) == std::future_status::ready ? got.get() : "no echo";
  }

 private:
  platform::Result<std::shared_ptr<const core::Cipher>> cipher_;
  asio::io_context io_;
  std::promise<std::string> echoed_;
  std::thread thread_;
};

// A connection still open when the stop's grace ends is closed, and its
// bytes and access record reach the last report.
TEST_F(FaultTest, ConnectionHeldThroughStopIsReportedToTheByte) {
  WriteConfig();
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  const std::string payload(3000, 'h');
  HeldClient client(port, echo.Addr(), payload, "");
  EXPECT_EQ(client.Echoed(), payload);

  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  const auto reported = panel_.Reports();
  ASSERT_EQ(reported.size(), 1u) << node->Stdout();
  const Panel::Reported& entry = reported.begin()->second;
  EXPECT_EQ(entry.flow, 2 * 3000);
  ASSERT_EQ(entry.logs.size(), 1u);
  EXPECT_EQ(entry.logs[0].at("to").as_string(), echo.Addr());
}

// A panel that hangs, closes without a word, breaks HTTP or answers other
// than JSON: the node still starts in bounded time, serves what it is told
// to, and stops cleanly.
TEST_F(FaultTest, BrokenPanelNeitherBlocksStartUpNorStopsServing) {
  struct Case {
    const char* name;
    std::function<void(Panel&)> breakit;
  };
  const Case cases[] = {
      {"hangs", [](Panel& p) { p.Hold("/start"), p.Hold("/users"), p.Hold("/logs"); }},
      {"closes", [](Panel& p) { p.Raw("/start", ""), p.Raw("/users", ""), p.Raw("/logs", ""); }},
      {"not HTTP",
       [](Panel& p) {
         p.Raw("/start", "garbage\r\n\r\n"), p.Raw("/users", "\x16\x03\x01 nonsense\r\n\r\n");
         p.Raw("/logs", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort");
       }},
      {"not JSON",
       [](Panel& p) {
         p.Set("/start", "<html>502</html>"), p.Set("/users", "{\"code\":200,\"data\":[{");
         p.Set("/logs", "[]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel panel;
    c.breakit(panel);
    panel_.Set("/users", "");  // unused: this case's panel stands in
    dir_.Write("conf/app.conf",
               "RunMode = prod\nHTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(api_port_) +
                   "\nCopyRequestBody = true\n[prod]\nmasterHost = " + panel.Base() +
                   "\nkey = k\npwdKey = " + kPwdKey +
                   "\nmasterConnectTimeout = 1\nmasterTimeout = 1\nallowLocalTargets = true\n");
    auto begin = std::chrono::steady_clock::now();
    NodeProcess node(TOLVEK_NODE_BIN, dir_.Path());
    ASSERT_TRUE(node.WaitStdout("http server Running", 15s)) << node.Stdout() << node.Stderr();
    ASSERT_TRUE(WaitListening(api_port_, true, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_TRUE(panel.WaitFor("/users", 1, 1s));

    const unsigned short port = FreePort();
    EXPECT_EQ(Api("/cmd", StartCmd(port)), kStarted) << node.Stdout() << node.Stderr();
    Echo echo;
    EXPECT_EQ(ThroughNode(port, "aes-256-gcm", "pw", echo.Addr(), "still serving"),
              "still serving");
    EXPECT_EQ(node.Signal(SIGTERM, 15s), 0) << node.Stdout();
    EXPECT_TRUE(panel.WaitFor("/logs", 1, 1s));
  }
}

// The highest resident size of process `pid` so far, in KiB.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// 60 MiB of one byte, gzipped: about 61 KB.
std::string GzipBomb() {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string chunk(1 << 20, 'a');
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  for (int i = 0; i < 60; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(chunk.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&zs, i == 59 ? Z_FINISH : Z_NO_FLUSH);
      used = out.size() - zs.avail_out;
    } while (zs.avail_in > 0 || (i == 59 && zs.avail_out == 0));
  }
  deflateEnd(&zs);
  out.resize(used);
  return out;
}

// Unsigned requests whose bodies inflate to 60 MiB each, many at once: refused on their header,
// their bodies never read, inflated or logged. The signed panel command beside them is served.
TEST_F(FaultTest, UnsignedGzipBombsAreRefusedWithoutGrowth) {
  WriteConfig();
  auto node = Start();
  const std::string bomb = GzipBomb();
  ASSERT_LT(bomb.size(), 100000u);
  const long before = PeakResidentKiB(node->Pid());
  const std::size_t logged = node->Stdout().size();
  const std::string request =
      "POST /heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nContent-Length: " +
      std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      testing_support::HttpClient c(api_port_);
      if (c.Roundtrip(request).body() == R"({"code":400,"data":null,"msg":""})") ++refused;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(Api("/heartbeat", "{}"), R"({"code":200,"data":null,"msg":""})");
  // Bounds far below one inflated body, far above the node's own noise.
  EXPECT_LT(PeakResidentKiB(node->Pid()) - before, 16 * 1024) << before;
  EXPECT_LT(node->Stdout().size() - logged, 64u * 1024);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// A connection whose writes wait on a slow user's rate limit when the stop
// closes it ends at once, and what it moved before reaches the last report.
TEST_F(FaultTest, RateLimitedConnectionClosedAtStopIsReportedToTheByte) {
  WriteConfig();
  const unsigned short port = FreePort();
  std::string users = OneUser(port);
  const std::string unlimited = "\"speed\":0";
  ASSERT_NE(users.find(unlimited), std::string::npos);
  users.replace(users.find(unlimited), unlimited.size(), "\"speed\":1000");  // bytes a second
  panel_.Set("/users", users);
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  const std::string first(300, 'r');
  // Then bytes due about a minute from now: the node holds them back until the stop.
  HeldClient client(port, echo.Addr(), first, std::string(60000, 's'));
  EXPECT_EQ(client.Echoed(), first);

  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  const auto reported = panel_.Reports();
  ASSERT_EQ(reported.size(), 1u) << node->Stdout();
  EXPECT_EQ(reported.begin()->second.flow, 2 * 300) << node->Stdout();
}

TEST_F(FaultTest, RemovedUsersOpenConnectionGoesOnAndItsTrafficIsReported) {
  WriteConfig();
  auto node = Start();
  const unsigned short port = FreePort();
  ASSERT_EQ(Api("/cmd", StartCmd(port)), kStarted);
  Echo echo;
  auto cipher = core::PickCipher("aes-256-gcm", {}, "pw");
  ASSERT_TRUE(cipher);

  // Between the exchanges of one connection the user is removed, then
  // started again under another password: the old connection is not cut,
  // and neither password's traffic is lost.
  std::vector<std::function<void()>> between = {
      [&] {
        EXPECT_EQ(Api("/cmd", StartCmd(port, 3)), kStarted);
        EXPECT_TRUE(WaitListening(port, false, 5s));
      },
      [&] { EXPECT_EQ(Api("/cmd", StartCmd(port, 1, "pw2")), kStarted); },
      [] {},
  };
  const std::vector<std::string> sent = {std::string(1000, 'a'), std::string(2000, 'b'),
                                         std::string(4000, 'c')};
  std::vector<std::string> echoed =
      platform::RunSync([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto opened = co_await OpenThroughNode(port, **cipher, AddrBytes(echo.Addr()));
        if (!opened) throw std::runtime_error(opened.Err().Text());
        platform::ByteStream& client = **opened;
        for (size_t i = 0; i < sent.size(); ++i) {
          co_await client.Write(asio::buffer(sent[i]));
          std::string got(sent[i].size(), '\0');
          auto r = co_await platform::ReadFull(client, asio::buffer(got));
          got.resize(r.n);
          out.push_back(std::move(got));
          between[i]();
        }
        client.Close();
        co_return out;
      }());
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(ThroughNode(port, "aes-256-gcm", "pw2", echo.Addr(), std::string(300, 'e')).size(),
            300u);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  auto reported = panel_.Reports();
  const std::string p = std::to_string(port);
  EXPECT_EQ(reported["ss://aes-256-gcm:pw@:" + p].flow, 2 * 7000) << node->Stdout();
  EXPECT_EQ(reported["ss://aes-256-gcm:pw2@:" + p].flow, 2 * 300);
}

TEST_F(FaultTest, TakenPortAndUnresolvableTargetFailOnlyTheirOwnRequest) {
  WriteConfig();
  auto node = Start();

  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const unsigned short busy = taken.local_endpoint().port();
  std::string reply = Api("/cmd", StartCmd(busy));
  EXPECT_NE(reply.find(R"("code":400)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("in use"), std::string::npos) << reply;
  taken.close();
  reply = Api("/cmd", StartCmd(busy));
  EXPECT_EQ(reply, kStarted);
  ASSERT_TRUE(WaitListening(busy, true, 5s));

  EXPECT_EQ(ThroughNode(busy, "aes-256-gcm", "pw", "no-such-host.invalid:80", "x"), "");
  Echo echo;
  EXPECT_EQ(ThroughNode(busy, "aes-256-gcm", "pw", echo.Addr(), "after"), "after");
  EXPECT_TRUE(node->WaitStderr("failed to connect to target", 5s)) << node->Stderr();
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// Connections to names whose lookups never end hold no other back: a
// connection and a datagram to names that answer are served while those
// lookups are still under way.
TEST_F(FaultTest, TargetsWhoseLookupsHangHoldNoOtherBack) {
  DnsStub dns;
  WriteConfig(kPwdKey, "dnsServers = " + dns.Server() + "\n");
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  auto cipher = core::PickCipher("AEAD_AES_256_GCM", {}, "pw");
  ASSERT_TRUE(cipher);

  asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string name = std::to_string(i).append(".dead.test:80");
    asio::write(waiting.back(), asio::buffer(SealedFirst(**cipher, AddrBytes(name))));
  }
  ASSERT_TRUE(dns.WaitNamesAsked(".dead.test", 20, 10s)) << node->Stderr();

  const auto named = [](const std::string& addr) {
    return "echo.fast.test" + addr.substr(addr.rfind(':'));
  };
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", named(echo.Addr()), "served"), "served");
  EXPECT_EQ(UdpThroughNode(port, "AEAD_AES_256_GCM", "pw", named(echo.UdpAddr()), "datagram"),
            "datagram");
  EXPECT_TRUE(node->WaitStderr("<-> " + named(echo.Addr()), 5s)) << node->Stderr();
  EXPECT_EQ(node->Stderr().find("failed to connect to target"), std::string::npos)
      << node->Stderr();
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

TEST_F(FaultTest, KilledNodeStartedAgainListensAtOnceOnTheSamePorts) {
  WriteConfig();
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  Echo echo;
  {
    auto node = Start();
    ASSERT_TRUE(WaitListening(port, true, 10s));
    EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), "one"), "one");
    EXPECT_EQ(node->Signal(SIGKILL, 10s), 128 + SIGKILL);
  }
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s)) << node->Stderr();
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), "two"), "two");
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

// Passwords of any characters, from the user list and from commands: each
// user is served on its own port with its whole password, and a launch
// that fails shows no part of the password anywhere.
TEST_F(FaultTest, PasswordsOfAnyCharactersAreServedAndNeverShown) {
  WriteConfig();
  const unsigned short elsewhere = FreePort();
  const std::vector<std::string> passwords = {
      "?", "#", "/",          "@",           ":",     "%",
      "+", " ", "пароль密码", "Secr3t?rest", "x@b/c", "p@:" + std::to_string(elsewhere) + "/q",
  };
  std::vector<unsigned short> listed, commanded;
  boost::json::array users;
  for (size_t i = 0; i < passwords.size(); ++i) {
    listed.push_back(FreePort());
    commanded.push_back(FreePort());
    users.push_back(boost::json::object{{"id", i + 1},
                                        {"uid", i + 1},
                                        {"nid", 7},
                                        {"cipher", "AEAD_AES_256_GCM"},
                                        {"password", passwords[i]},
                                        {"port", listed[i]},
                                        {"status", 1},
                                        {"speed", 0}});
  }
  panel_.Set("/users", boost::json::serialize(boost::json::object{{"code", 200}, {"data", users}}));
  auto node = Start();
  Echo echo;
  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    EXPECT_EQ(ThroughNode(listed[i], "AEAD_AES_256_GCM", passwords[i], echo.Addr(), "listed"),
              "listed");
    EXPECT_EQ(Api("/cmd", StartCmd(commanded[i], 1, passwords[i])), kStarted);
    EXPECT_EQ(ThroughNode(commanded[i], "aes-256-gcm", passwords[i], echo.Addr(), "commanded"),
              "commanded");
  }
  EXPECT_FALSE(Listens(elsewhere));

  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const unsigned short busy = taken.local_endpoint().port();
  const std::string reply = Api("/cmd", StartCmd(busy, 1, "Secr3t?rest"));
  EXPECT_EQ(reply, R"({"code":400,"data":null,"msg":"listen :)" + std::to_string(busy) +
                       R"(: Address already in use"})");
  EXPECT_TRUE(node->WaitStdout(
      "server launch failed: ss://aes-256-gcm:xxxxx@:" + std::to_string(busy) + ": listen :", 5s))
      << node->Stdout();
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  for (const std::string& out : {node->Stdout(), node->Stderr()}) {
    for (const char* fragment : {"Secr3t", "t?rest", "x@b", "пароль", "密码"}) {
      EXPECT_EQ(out.find(fragment), std::string::npos) << fragment << " in:\n" << out;
    }
  }
}

// The plain cipher relays for anyone who finds the port: commands get it
// only where the configuration allows it.
TEST_F(FaultTest, PlainCipherOnlyWhereTheConfigurationAllowsIt) {
  Echo echo;
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "default");
    WriteConfig(kPwdKey, allowed ? "allowPlainCipher = true\n" : "");
    auto node = Start();
    const unsigned short port = FreePort();
    const std::string reply = Api("/cmd", StartCmd(port, 1, "", "dummy"));
    if (allowed) {
      EXPECT_EQ(reply, kStarted);
      EXPECT_EQ(ThroughNode(port, "dummy", "", echo.Addr(), "plain"), "plain");
    } else {
      EXPECT_EQ(reply, R"({"code":400,"data":null,"msg":"cipher not supported"})");
      EXPECT_FALSE(Listens(port));
    }
    EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  }
}

}  // namespace
