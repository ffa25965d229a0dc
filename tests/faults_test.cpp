// The node under faults: out of file descriptors, a panel that hangs, breaks
// or talks nonsense, users removed under open connections, targets that
// don't resolve, ports already taken, a killed node started again.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <csignal>

#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"
#include "support/node_fixture.h"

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

TEST_F(FaultTest, OutOfDescriptorsItNeitherEndsNorSpinsAndServesOnceTheyFree) {
  WriteConfig();
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  NodeProcess node("/bin/sh", dir_.Path(), {},
                   {"-c", std::string("ulimit -n 64 && exec ") + TOLVEK_NODE_BIN});
  ASSERT_TRUE(node.WaitStdout("http server Running", 15s)) << node.Stderr();
  ASSERT_TRUE(WaitListening(api_port_, true, 10s));
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;

  // Far more connections than the node has descriptors; they wait in the
  // listen queue once it runs out.
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  std::this_thread::sleep_for(1s);
  ASSERT_NE(node.Stderr().find("failed to accept: Too many open files"), std::string::npos)
      << node.Stderr();
  double before = CpuSeconds(node.Pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(node.Pid()) - before, 1.0) << "the accept loops spin";
  EXPECT_TRUE(node.Running());

  flood.clear();
  std::string payload(50000, 'd');
  std::string got;
  for (int i = 0; i < 50 && got != payload; ++i) {
    got = ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), payload);
    if (got != payload) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(Api("/heartbeat", "{}"), kOk);
  EXPECT_EQ(node.Signal(SIGTERM, 30s), 0);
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
                   "\nmasterConnectTimeout = 1\nmasterTimeout = 1\n");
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
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        auto client = (*cipher)->StreamConn(std::make_unique<platform::TcpStream>(std::move(s)));
        socks::Addr addr = socks::ParseAddr(echo.Addr());
        co_await client->Write(asio::buffer(addr.data(), addr.size()));
        for (size_t i = 0; i < sent.size(); ++i) {
          co_await client->Write(asio::buffer(sent[i]));
          std::string got(sent[i].size(), '\0');
          auto r = co_await platform::ReadFull(*client, asio::buffer(got));
          got.resize(r.n);
          out.push_back(std::move(got));
          between[i]();
        }
        client->Close();
        co_return out;
      }());
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(ThroughNode(port, "aes-256-gcm", "pw2", echo.Addr(), std::string(300, 'e')).size(),
            300u);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  auto reports = panel_.To("/tolvek/node/logs");
  ASSERT_EQ(reports.size(), 1u) << node->Stdout();
  std::map<std::string, int64_t> flow;
  boost::json::value report = boost::json::parse(reports[0].body);
  for (auto& e : report.at("data").as_array()) {
    flow[std::string(e.at("link").as_string())] += e.at("flow").as_int64();
  }
  const std::string p = std::to_string(port);
  EXPECT_EQ(flow["ss://aes-256-gcm:pw@:" + p], 2 * 7000) << reports[0].body;
  EXPECT_EQ(flow["ss://aes-256-gcm:pw2@:" + p], 2 * 300);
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
