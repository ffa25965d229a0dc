/*
 * Checks the devpanel from three sides: its crypto against stored vectors, its server over real
 * loopback HTTP, and its calls to a node against a listener that keeps the request it got. Server
 * tests talk through Post, which signs as a node would, or through Unsigned, and then look at the
 * reply and at the files in the test's folder. The state file links the two directions: issuing an
 * identity writes a node there, and LoadState and PickNode bring it back to sign a call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devpanel/crypto.h"
#include "devpanel/node_client.h"
#include "devpanel/panel.h"
#include "devpanel/state.h"
#include "testing/vectors.h"

namespace devpanel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using testing_support::LoadVectors;
using testing_support::Str;

constexpr char kPanelKey[] = "panel-secret";
// 32 characters, the length Cbc requires. It encrypts identities and is also part of the signature
// on calls to a node.
constexpr char kPwdKey[] = "0123456789abcdef0123456789abcdef";
constexpr auto kTimeout = std::chrono::seconds(5);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the server finds the whole text
  // at the next request.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(DevpanelCrypto, IdentityTextMatchesVectors) {
  const auto vectors = LoadVectors("identity-file.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    auto text = EncryptIdentity(Str(o.at("plaintext")), Str(o.at("pwdKey")));
    ASSERT_TRUE(text) << text.Err().Text();
    EXPECT_EQ(*text, Str(o.at("file")));
    auto plain = DecryptIdentity(Str(o.at("file_wrapped")), Str(o.at("pwdKey")));
    ASSERT_TRUE(plain) << plain.Err().Text();
    EXPECT_EQ(*plain, Str(o.at("plaintext")));
    // This key has the right length, so it passes the size check and the failure has to come from
    // decryption.
    EXPECT_FALSE(DecryptIdentity(Str(o.at("file")), "ffffffffffffffffffffffffffffffff"));
  }
  EXPECT_FALSE(EncryptIdentity("{}", "short"));
}

TEST(DevpanelCrypto, NodeSignatureMatchesVectors) {
  auto v = LoadVectors("signatures.json").as_object();
  for (const char* name : {"inbound", "inbound_no_identity"}) {
    const auto& o = v.at(name).as_object();
    EXPECT_EQ(NodeSignature(o.at("id").to_number<uint64_t>(), Str(o.at("ts")),
                            Str(o.at("node_key")), Str(o.at("pwdKey"))),
              Str(o.at("auth")))
        << name;
  }
}

// A devpanel served in-process on a loopback port, with its files in a
// fresh temporary folder.
class DevpanelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string; `dir_` is set only after
    // it has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "devpanel-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_unique<Server>(
        PanelConfig{Users().string(), Reports().string(), State().string(), kPanelKey, kPwdKey});
    auto err = server_->Start("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override {
    // The server goes before the folder, so that nothing is serving from its files while they are
    // removed.
    server_.reset();
    fs::remove_all(dir_);
  }

  // None of these files exists at the start. Tests rely on that when they check that a refused
  // request has left no state or report behind.
  fs::path Users() const { return dir_ / "users.json"; }
  fs::path Reports() const { return dir_ / "reports.jsonl"; }
  fs::path State() const { return dir_ / "state.json"; }

  // Posts as a node would, signed with `auth` (empty: the right signature).
  json::object Post(const std::string& endpoint, const std::string& body, std::string auth = "") {
    const std::string ts = "1700000000", id = "3";
    // The text signed is time, id, a bar and the panel key, with nothing between time and id:
    // 17000000003|panel-secret.
    if (auth.empty()) auth = Md5Hex(ts + id + "|" + kPanelKey);
    auto reply =
        HttpPost("http://127.0.0.1:" + std::to_string(server_->Port()) + "/",
                 "/tolvek/node/" + endpoint, {{"ZVQ-TS", ts}, {"ZVQ-ID", id}, {"ZVQ-AUTH", auth}},
                 body, std::chrono::milliseconds(kTimeout));
    // ASSERT_TRUE can't be used in a method that returns a value. A failed call gives an empty
    // object, and a caller's at() then throws.
    EXPECT_TRUE(reply) << reply.Err().Text();
    if (!reply) return {};
    // The HTTP status stays 200 even for a refusal of a signed post; codes such as 401 or 500 are
    // in the JSON body.
    EXPECT_EQ(reply->status, 200u);
    return json::parse(reply->body).as_object();
  }

  // One request without a signature, on a connection of its own.
  http::response<http::string_body> Unsigned(http::verb method, const std::string& target) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kTimeout);
    stream.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
};

// GET / is the page a proxy client fetches in the demo; it must not become a
// way round the signature to the users file (passwords) or the state.
TEST_F(DevpanelServer, FrontPageIsTheOnlyUnsignedAnswer) {
  WriteFile(Users(), R"([{"uid":1,"password":"users-secret"}])");
  auto page = Unsigned(http::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(page.body(), FrontPage().body);
  EXPECT_NE(page.body().find("tolvek-devpanel"), std::string::npos);

  // Neither an endpoint, a file name nor the front page with a query is answered by GET: only the
  // exact target "/" is.
  for (const char* target : {"/tolvek/node/users", "/users.json", "/?x=1"}) {
    auto other = Unsigned(http::verb::get, target);
    EXPECT_EQ(other.result_int(), 405u) << target;
    EXPECT_EQ(other.body().find("users-secret"), std::string::npos) << target;
  }
  auto post = Unsigned(http::verb::post, "/");
  EXPECT_EQ(post.result_int(), 404u);
  EXPECT_EQ(Unsigned(http::verb::post, "/tolvek/node/users").body(),
            R"({"code":401,"msg":"bad signature"})");
  EXPECT_FALSE(fs::exists(State()));
}

TEST_F(DevpanelServer, RefusesBadSignatureAndActsOnNothing) {
  WriteFile(Users(), "[]");
  const std::string right = Md5Hex(std::string("17000000003|") + kPanelKey);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const char* endpoint : {"connect", "start", "users", "logs"}) {
    // A wrong text, the right digits in upper case, and the right signature with one character
    // more: the comparison must be exact in case and length.
    for (const std::string& auth : {std::string("bad"), upper, right + "0"}) {
      auto reply = Post(endpoint, R"({"host":"h","data":[]})", auth);
      EXPECT_EQ(json::serialize(reply), R"({"code":401,"msg":"bad signature"})")
          << endpoint << " " << auth;
    }
  }
  EXPECT_FALSE(fs::exists(State()));
  EXPECT_FALSE(fs::exists(Reports()));
}

TEST_F(DevpanelServer, ConnectIssuesIdentitiesTheNodeCanDecrypt) {
  std::vector<json::object> issued;
  for (int i = 0; i < 2; ++i) {
    // The same host and name connect twice and must still get two identities, with ids 1 and 2 and
    // different keys.
    auto reply = Post(
        "connect", R"({"host":"203.0.113.9","name":"n1","port_end":"20000","port_start":"10000"})");
    ASSERT_EQ(reply.at("code"), 200);
    auto plain = DecryptIdentity(Str(reply.at("data")), kPwdKey);
    ASSERT_TRUE(plain) << plain.Err().Text();
    auto identity = json::parse(*plain).as_object();
    ASSERT_EQ(identity.size(), 4u);
    EXPECT_EQ(identity.at("id"), i + 1);
    EXPECT_EQ(identity.at("ip"), "203.0.113.9");
    EXPECT_EQ(identity.at("region"), "dev");
    EXPECT_EQ(Str(identity.at("key")).size(), 32u);
    issued.push_back(identity);
  }
  EXPECT_NE(issued[0].at("key"), issued[1].at("key"));

  // The state keeps each key, so that `cmd` can sign for either node.
  auto state = LoadState(State().string());
  ASSERT_TRUE(state) << state.Err().Text();
  for (uint64_t id : {1u, 2u}) {
    auto node = PickNode(*state, id);
    ASSERT_TRUE(node) << node.Err().Text();
    EXPECT_EQ(node->key, Str(issued[id - 1].at("key")));
    EXPECT_EQ(node->port_start, "10000");
  }
  // Id 0 asks for the only node there is, as SignsWithTheIdentityFromTheStateFile does; with two
  // nodes it must fail.
  EXPECT_FALSE(PickNode(*state, 0)) << "two nodes: the choice must be explicit";
  // Post sends id 3 in the header, so the start can be booked on node 2 only by the id in the
  // body.
  EXPECT_EQ(Post("start", R"({"id":2})").at("code"), 200);
  EXPECT_EQ(LoadState(State().string())->Find(2)->starts, 1u);
}

TEST_F(DevpanelServer, UsersFileIsReadOnEveryRequestAndCarriesTheLimitList) {
  const std::string user =
      R"({"id":1,"uid":1,"nid":1,"cipher":"AEAD_CHACHA20_POLY1305","password":"p","server":"",)"
      R"("port":8388,"name":"u","type":"","status":1,"speed":0,"updated_at":"","created_at":""})";
  WriteFile(Users(), "[" + user + "]");
  // A bare array is a users file without a limit list. The record must come back byte for byte,
  // its fields in the same order.
  EXPECT_EQ(json::serialize(Post("users", R"({"nid":1})")),
            R"({"code":200,"msg":"ok","data":[)" + user + "]}");
  EXPECT_EQ(json::serialize(Post("logs", R"({"data":[]})").at("limitData")), "[]");

  // The object form adds the limit list, which goes out with the reply to logs, not to users. The
  // server isn't restarted between the two writes.
  WriteFile(Users(), R"({"users":[],"limit":[7,9]})");
  EXPECT_EQ(json::serialize(Post("users", R"({"nid":1})")), R"({"code":200,"msg":"ok","data":[]})");
  EXPECT_EQ(json::serialize(Post("logs", R"({"data":[]})").at("limitData")), "[7,9]");

  // An unreadable file must not read as "no users": the node would stop
  // every server. A present data list makes it keep them.
  WriteFile(Users(), "[broken");
  auto reply = Post("users", R"({"nid":1})");
  EXPECT_EQ(reply.at("code"), 500);
  EXPECT_EQ(json::serialize(reply.at("data")), "[]");
}

TEST_F(DevpanelServer, LogsAppendsEachReportAsOneLine) {
  const std::string first =
      R"({"data":[{"flow":42,"logs":null,"link":"ss://c:p@:8388","nid":1,"created_at":"2021-12-01T10:05:00Z"}]})";
  EXPECT_EQ(Post("logs", first).at("code"), 200);
  // A line break inside a report would split its line, so each CR and LF becomes a space: "\r\n"
  // turns into two.
  EXPECT_EQ(Post("logs", "{\"data\":\n[]\r\n}").at("code"), 200);
  EXPECT_EQ(Post("logs", "not json").at("code"), 400);
  EXPECT_EQ(ReadFile(Reports()), first + "\n" + "{\"data\": []  }\n");
}

// A one-shot listener standing in for the node's API: takes one request,
// answers the node's envelope, and gives up after a bounded time.
struct NodeStandIn {
  asio::io_context ioc;
  // The acceptor listens from its construction on, so a client can connect before Serve reaches
  // async_accept. It must be declared after `ioc`, which it uses.
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  http::request<http::string_body> received;
  std::thread thread;

  NodeStandIn() {
    // Spawned before the thread starts, since run_for returns at once on a context without work.
    asio::co_spawn(ioc, Serve(), asio::detached);
    // Ends when Serve is done, or after 10 s if no request came, which also bounds the join in the
    // destructor.
    thread = std::thread([this] { ioc.run_for(kTimeout * 2); });
  }
  ~NodeStandIn() { thread.join(); }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  asio::awaitable<void> Serve() {
    // as_tuple returns errors as values. After a failed accept or read the coroutine simply ends,
    // without a reply.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::flat_buffer buffer;
    auto [rec, n] =
        co_await http::async_read(socket, buffer, received, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = R"({"code":200,"data":null,"msg":"11"})";
    res.prepare_payload();
    // `received` is complete before the reply goes out, so tests read it once CallNode has
    // returned.
    co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  }
};

TEST(DevpanelCmd, SignsWithTheIdentityFromTheStateFile) {
  auto v = LoadVectors("signatures.json").as_object().at("inbound").as_object();
  std::string state_path = ::testing::TempDir() + "devpanel-cmd-state.json";
  PanelState state;
  NodeEntry seven;
  seven.id = 7;
  seven.key = Str(v.at("node_key"));
  state.nodes.push_back(seven);
  ASSERT_FALSE(SaveState(state_path, state));
  auto loaded = LoadState(state_path);
  fs::remove(state_path);
  ASSERT_TRUE(loaded);
  auto node = PickNode(*loaded, 0);
  ASSERT_TRUE(node) << node.Err().Text();

  NodeStandIn stand_in;
  // The address ends in a slash here and has none in HeartbeatSignsTheCurrentTime; the target must
  // come out with a single slash both times.
  NodeCall call{.node_url = stand_in.Url() + "/",
                .path = "/cmd",
                .body = CommandBody("AEAD_AES_128_GCM", "pw", 8388, 5, 1024, 1),
                .node = *node,
                .pwd_key = Str(v.at("pwdKey")),
                .ts = std::stoll(Str(v.at("ts")))};
  auto reply = CallNode(call);
  ASSERT_TRUE(reply) << reply.Err().Text();
  EXPECT_EQ(*reply, R"({"code":200,"data":null,"msg":"11"})");
  const auto& req = stand_in.received;
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(req.target(), "/cmd");
  EXPECT_EQ(req["ZVQ-TS"], Str(v.at("ts")));
  EXPECT_EQ(req["ZVQ-AUTH"], Str(v.at("auth")));
  EXPECT_EQ(req.body(),
            R"({"cipher":"AEAD_AES_128_GCM","password":"pw","port":8388,"uid":5,"speed":1024,)"
            R"("status":1})");
}

// --identity: an operator of a real panel signs with the node's own identity
// file, so it must yield exactly the id and key the node loaded from it.
TEST(DevpanelCmd, SignsAsTheNodeOfAnIdentityFile) {
  std::string state_path = ::testing::TempDir() + "devpanel-identity-state.json";
  // A state file left by an earlier run could already hold nodes, so it is removed first.
  fs::remove(state_path);
  uint64_t id = 0;
  auto text = IssueIdentity(state_path, kPwdKey, "198.51.100.4", "n", "1", "2", &id);
  ASSERT_TRUE(text) << text.Err().Text();
  auto state = LoadState(state_path);
  fs::remove(state_path);
  ASSERT_TRUE(state);
  const NodeEntry issued = *PickNode(*state, id);

  // As stored by the node: possibly wrapped, with a line end.
  std::string stored = *text;
  // One break in the middle of the base64 and one at its end; both must be skipped before
  // decoding.
  stored.insert(10, "\n");
  stored += "\n";
  auto node = NodeFromIdentityText(stored, kPwdKey);
  ASSERT_TRUE(node) << node.Err().Text();
  EXPECT_EQ(node->id, issued.id);
  EXPECT_EQ(node->key, issued.key);
  EXPECT_EQ(node->ip, "198.51.100.4");

  auto wrong_key = NodeFromIdentityText(*text, "ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.Err().Text().find("doesn't decrypt"), std::string::npos);
  // Records the node would run with no identity (id 0) or couldn't sign with.
  for (const char* record : {R"({"id":0,"key":"k"})",
                             R"({"id":5,"key":""})", R"({"id":5})", R"([5,"k"])", "not json"}) {
    // Encrypted with the right key, so decryption succeeds and the refusal must come from the
    // record itself.
    auto other = EncryptIdentity(record, kPwdKey);
    ASSERT_TRUE(other);
    EXPECT_FALSE(NodeFromIdentityText(*other, kPwdKey)) << record;
  }
}

TEST(DevpanelCmd, HeartbeatSignsTheCurrentTime) {
  NodeEntry three;
  three.id = 3;
  three.key = "k3";
  NodeStandIn stand_in;
  // `ts` is left unset, which makes CallNode take the current time.
  NodeCall call{.node_url = stand_in.Url(),
                .path = "/heartbeat",
                .body = "{}",
                .node = three,
                .pwd_key = kPwdKey};
  ASSERT_TRUE(CallNode(call));
  const auto& req = stand_in.received;
  std::string ts(req["ZVQ-TS"]);
  // Seconds since 1970 have ten digits; milliseconds would have 13.
  EXPECT_EQ(ts.size(), 10u);
  EXPECT_EQ(req.target(), "/heartbeat");
  // The time isn't known beforehand, so the signature is worked out from the one received: id,
  // time, node key and secret, joined by bars.
  EXPECT_EQ(req["ZVQ-AUTH"], Md5Hex("3|" + ts + "|k3|" + kPwdKey));
  EXPECT_EQ(req.body(), "{}");
}

}  // namespace
}  // namespace devpanel
