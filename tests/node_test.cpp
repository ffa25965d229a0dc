// The real node binary, started in temporary folders against a stand-in
// panel on loopback, driven as the panel and as proxy clients would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <regex>
#include <thread>

#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"
#include "support/node_process.h"
#include "testing/http_server.h"
#include "testing/vectors.h"
#include "utils/utils.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::LoopbackHttpServer;
using testing_support::NodeProcess;
using testing_support::TempDir;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kPwdKey = "0123456789abcdef0123456789abcdef";
const std::string kPanelKey = "panel-secret";

bool Listens(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool WaitListening(unsigned short port, bool want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Listens(port) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A stand-in panel whose replies the test sets per endpoint.
class Panel {
 public:
  Panel()
      : server_([this](const LoopbackHttpServer::Request& req) {
          std::lock_guard lk(mu_);
          for (const auto& [suffix, body] : replies_) {
            if (req.target.ends_with(suffix))
              return std::optional(LoopbackHttpServer::Reply(200, body));
          }
          return std::optional(LoopbackHttpServer::Reply(200, R"({"code":200})"));
        }) {}
  void Set(const std::string& suffix, const std::string& body) {
    std::lock_guard lk(mu_);
    replies_[suffix] = body;
  }
  std::string Base() const { return server_.Url("/"); }
  std::vector<LoopbackHttpServer::Request> To(const std::string& suffix) const {
    std::vector<LoopbackHttpServer::Request> out;
    for (auto& r : server_.Requests()) {
      if (r.target.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::string& suffix, size_t count, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (To(suffix).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards replies_
  std::map<std::string, std::string> replies_;
  LoopbackHttpServer server_;
};

class NodeTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& pwd_key = kPwdKey, const std::string& extra = "") {
    dir_.Write("conf/app.conf",
               "RunMode = prod\nHTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(api_port_) +
                   "\nCopyRequestBody = true\n\n[prod]\nmasterHost = " + panel_.Base() +
                   "\nkey = " + kPanelKey +
                   "\nhost = 10.1.1.1\nname = node-a\nportStart = 10000\n"
                   "portEnd = 20000\npwdKey = " +
                   pwd_key + "\n" + extra);
  }
  // Starts the node and waits until its start-up has run to the API.
  std::unique_ptr<NodeProcess> Start(std::map<std::string, std::string> env = {}) {
    auto node = std::make_unique<NodeProcess>(TOLVEK_NODE_BIN, dir_.Path(), env);
    EXPECT_TRUE(node->WaitStdout("http server Running", 15s)) << node->Stdout() << node->Stderr();
    return node;
  }
  std::string IdentityFile(size_t i = 0) {
    return testing_support::Str(
        testing_support::LoadVectors("identity-file.json").as_array()[i].at("file"));
  }
  // A signed request to the node's API; returns the reply body.
  std::string Api(const std::string& path, const std::string& body, uint64_t id,
                  const std::string& node_key) {
    std::string ts = std::to_string(std::time(nullptr));
    std::string auth =
        utils::Md5Crypt(std::to_string(id) + "|" + ts + "|" + node_key + "|" + kPwdKey);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), api_port_});
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nZVQ-TS: " + ts +
                      "\r\nZVQ-AUTH: " + auth +
                      "\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req));
    std::string reply;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
    }
    auto pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? reply : reply.substr(pos + 4);
  }

  TempDir dir_;
  Panel panel_;
  unsigned short api_port_ = testing_support::FreePort();
};

TEST_F(NodeTest, WithoutConfigurationItListensOn8080AndLogsWithoutFileLine) {
  if (Listens(8080)) GTEST_SKIP() << "port 8080 is taken on this machine";
  NodeProcess node(TOLVEK_NODE_BIN, dir_.Path());
  ASSERT_TRUE(node.WaitStdout("http server Running", 15s)) << node.Stderr();
  EXPECT_TRUE(Listens(8080));
  EXPECT_TRUE(std::regex_search(
      node.Stdout(), std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                "\x1b\\[1;34m\\[I\\]\x1b\\[0m  http server Running[^\n]*\n\n")))
      << node.Stdout();
  EXPECT_EQ(node.Signal(SIGTERM, 15s), 0);
}

TEST_F(NodeTest, BadStartSettingsStopTheNode) {
  dir_.Write("conf/app.conf", "key = 1\nthis line has no equals sign\n");
  NodeProcess bad_conf(TOLVEK_NODE_BIN, dir_.Path());
  EXPECT_NE(bad_conf.Wait(10s), 0);
  EXPECT_NE(bad_conf.Stderr().find("this line has no equals sign"), std::string::npos);

  WriteConfig();
  NodeProcess bad_env(TOLVEK_NODE_BIN, dir_.Path(), {{"SHADOWSOCKS_SF_FPR", "abc"}});
  EXPECT_NE(bad_env.Wait(15s), 0);
  EXPECT_NE(
      bad_env.Stderr().find("Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: abc"),
      std::string::npos)
      << bad_env.Stderr();
}

TEST_F(NodeTest, RegistersOnceThenLoadsItsIdentityAndAnnouncesItself) {
  WriteConfig();
  panel_.Set("/connect", R"({"code":400,"msg":"not today"})");
  {
    auto node = Start();
    EXPECT_NE(node->Stdout().find("not today"), std::string::npos);
    EXPECT_EQ(dir_.Read("conf/system.text"), "");
    node->Signal(SIGTERM, 15s);
  }
  panel_.Set("/connect", R"({"code":200,"msg":"ok","data":")" + IdentityFile() + R"("})");
  {
    auto node = Start();
    auto reg = panel_.To("/tolvek/node/connect");
    ASSERT_EQ(reg.size(), 2u);  // refused before: registers again
    EXPECT_EQ(reg[1].body,
              R"({"host":"10.1.1.1","name":"node-a","port_end":"20000","port_start":"10000"})");
    EXPECT_EQ(reg[1].Header("ZVQ-ID"), "0");
    EXPECT_EQ(reg[1].Header("ZVQ-AUTH"),
              utils::Md5Crypt(reg[1].Header("ZVQ-TS") + "0|" + kPanelKey));
    EXPECT_EQ(dir_.Read("conf/system.text"), IdentityFile());
    struct stat st {};
    ASSERT_EQ(stat((dir_.Path() / "conf/system.text").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(panel_.To("/tolvek/node/start").empty());  // no identity loaded yet
    ASSERT_TRUE(panel_.WaitFor("/tolvek/node/users", 1, 5s));
    EXPECT_EQ(panel_.To("/tolvek/node/users")[0].body, R"({"nid":0})");
    node->Signal(SIGTERM, 15s);
  }
  // Wrapped over lines, as operators may store it.
  dir_.Write(
      "conf/system.text",
      testing_support::Str(
          testing_support::LoadVectors("identity-file.json").as_array()[0].at("file_wrapped")));
  {
    auto node = Start();
    EXPECT_EQ(panel_.To("/tolvek/node/connect").size(), 2u);
    auto start = panel_.To("/tolvek/node/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].body, R"({"id":7,"ip":"203.0.113.9","region":"eu-1","key":"node-key-7"})");
    EXPECT_EQ(start[0].Header("ZVQ-ID"), "7");
    auto users = panel_.To("/tolvek/node/users");
    EXPECT_EQ(users.back().body, R"({"nid":7})");
    // The API answers to the loaded identity.
    EXPECT_EQ(Api("/heartbeat", "{}", 7, "node-key-7"), R"({"code":200,"data":null,"msg":""})");
    EXPECT_EQ(Api("/heartbeat", "{}", 7, "other-key"), R"({"code":400,"data":null,"msg":""})");
    node->Signal(SIGTERM, 15s);
  }
  // Under another node secret the file neither decrypts nor leads to a
  // new registration.
  WriteConfig("fedcba9876543210fedcba9876543210");
  {
    auto node = Start();
    EXPECT_EQ(panel_.To("/tolvek/node/connect").size(), 2u);
    EXPECT_EQ(panel_.To("/tolvek/node/start").size(), 1u);
    node->Signal(SIGTERM, 15s);
  }
}

// A loopback echo target on a thread of its own.
class Echo {
 public:
  Echo() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    thread_.join();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  static awaitable<void> Serve(tcp::socket s) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sends `payload` to `target` through the node's server on `port` and reads
// the echo back.
std::string ThroughNode(unsigned short port, const std::string& cipher_name,
                        const std::string& password, const std::string& target,
                        const std::string& payload) {
  auto cipher = core::PickCipher(cipher_name, {}, password);
  if (!cipher) return "pick: " + cipher.Err().Text();
  return platform::RunSync([&]() -> awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto client = (*cipher)->StreamConn(std::make_unique<platform::TcpStream>(std::move(s)));
    socks::Addr addr = socks::ParseAddr(target);
    std::string first(addr.begin(), addr.end());
    first += payload;
    co_await client->Write(asio::buffer(first));
    std::string got(payload.size(), '\0');
    auto r = co_await platform::ReadFull(*client, asio::buffer(got));
    got.resize(r.n);
    client->Close();
    co_return got;
  }());
}

TEST_F(NodeTest, ServesListedUsersAndReportsExactTrafficWhenStopped) {
  WriteConfig();
  dir_.Write("conf/system.text", IdentityFile());
  const unsigned short port = testing_support::FreePort();
  panel_.Set("/users",
             R"({"code":200,"data":[{"id":1,"uid":42,"nid":7,"cipher":"AEAD_AES_256_GCM",)"
             R"("password":"pw","port":)" +
                 std::to_string(port) + R"(,"status":1,"speed":0}]})");
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  std::string payload(100000, 'z');
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), payload).size(),
            payload.size());

  // The node goes down gracefully: its last report carries the traffic.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  auto reports = panel_.To("/tolvek/node/logs");
  ASSERT_EQ(reports.size(), 1u) << node->Stdout();
  auto body = boost::json::parse(reports[0].body).as_object();
  auto& entry = body.at("data").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("flow").as_int64(), 200000);
  EXPECT_EQ(entry.at("link").as_string(), "ss://AEAD_AES_256_GCM:pw@:" + std::to_string(port));
  EXPECT_EQ(entry.at("nid").as_int64(), 7);
  auto& logs = entry.at("logs").as_array();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].at("to").as_string(), echo.Addr());
  EXPECT_EQ(logs[0].at("uid").as_int64(), 42);
  EXPECT_NE(node->Stdout().find("______________________>>> 7\n"), std::string::npos);
}

TEST_F(NodeTest, CommandsStartAndRemoveServersAndAFailedStartKeepsTheNodeUp) {
  WriteConfig();
  dir_.Write("conf/system.text", IdentityFile());
  auto node = Start();
  const unsigned short port = testing_support::FreePort();
  std::string cmd = R"({"cipher":"aes-128-gcm","password":"p+w","port":)" + std::to_string(port) +
                    R"(,"uid":3,"speed":0,"status":1})";
  EXPECT_EQ(Api("/cmd", cmd, 7, "node-key-7"), R"({"code":200,"data":null,"msg":"11"})");
  ASSERT_TRUE(WaitListening(port, true, 5s));
  Echo echo;
  EXPECT_EQ(ThroughNode(port, "aes-128-gcm", "p+w", echo.Addr(), "hello"), "hello");

  std::string bad = R"({"cipher":"rc4-md5","password":"secret-pw","port":1,"status":1})";
  std::string reply = Api("/cmd", bad, 7, "node-key-7");
  EXPECT_EQ(reply, R"({"code":400,"data":null,"msg":"cipher not supported"})");
  EXPECT_EQ(node->Stdout().find("secret-pw"), std::string::npos);

  cmd.replace(cmd.find(R"("status":1)"), 10, R"("status":3)");
  EXPECT_EQ(Api("/cmd", cmd, 7, "node-key-7"), R"({"code":200,"data":null,"msg":"11"})");
  EXPECT_TRUE(WaitListening(port, false, 5s));
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

}  // namespace
