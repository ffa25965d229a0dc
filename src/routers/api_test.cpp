// The node's API end to end in one process: a real web server on 127.0.0.1 with the node's
// routes, driven by a small blocking client, against the real registry.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/registry.h"
#include "controllers/api/base.h"
#include "controllers/api/node.h"
#include "master/http.h"
#include "platform/config.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/web.h"
#include "routers/router.h"
#include "ss2/flag.h"
#include "testing/http_client.h"
#include "testing/loopback.h"
#include "utils/utils.h"
#include "validator/validator.h"

namespace routers {
namespace {

namespace http = boost::beast::http;
namespace web = platform::web;
using boost::system::error_code;

// Bounds the server's read and write time-outs, the wait for Serve to return and the waits for a
// port to open or close. It is a limit for failing runs, not a delay.
constexpr auto kWait = std::chrono::seconds(10);
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
// Sets no signWindow, so tests run with the default window unless they load another text.
constexpr char kProdConfig[] = "RunMode = prod\nCopyRequestBody = true\n";
// A refusal travels as HTTP 200 with the code in the envelope, so tests compare the body and not
// just the status. The gate's refusals have an empty msg; a command that fails gives its reason
// there.
constexpr char kRefused[] = R"({"code":400,"data":null,"msg":""})";
constexpr char kDone[] = R"({"code":200,"data":null,"msg":"11"})";
constexpr char kAlive[] = R"({"code":200,"data":null,"msg":""})";
constexpr char kJsonType[] = "application/json; charset=utf-8";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Client = testing_support::HttpClient;

// Writes the request as raw text, so a test can send methods and headers that a client library
// might reject. `headers` is either empty or whole lines, each ended by CRLF, since the blank line
// that ends the head is added right after it.
std::string Request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n";
  r += headers;
  // A request other than GET or HEAD states its length even when it has no body: an empty POST
  // carries "Content-Length: 0".
  if (!body.empty() || (method != "GET" && method != "HEAD"))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// The MD5 of "id|ts|key|pwdKey", which for the fixture's node begins "42|<ts>|node-key|". It reads
// the node and the settings at the time of the call, so a signature made before a test changes
// them no longer fits. `ts` is signed as text and need not be a number.
std::string Signature(const std::string& ts) {
  return utils::Md5Crypt(std::to_string(master::n.Id) + "|" + ts + "|" + master::n.Key + "|" +
                         master::settings.pwdKey);
}

// The two gate headers, signed right over `ts`.
std::string Signed(const std::string& ts) {
  return "ZVQ-TS: " + ts + "\r\nZVQ-AUTH: " + Signature(ts) + "\r\n";
}
std::string SignedNow() { return Signed(std::to_string(Now())); }

// ---- fixture: the node's routes on a real server at 127.0.0.1, any free port -----------------

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    validator::Setup();
    ss2::Init();
  }

  // The node's identity, its settings and the configuration are process-wide, and some tests
  // change them, so they are set again before each test. LoadText returns an error that tests as
  // false when the text was accepted.
  void SetUp() override {
    master::n = master::nodeItem{42, "203.0.113.5", "eu", "node-key"};
    master::settings.pwdKey = kSecret;
    ASSERT_FALSE(platform::AppConfig::Global().LoadText(kProdConfig));
    routers::Init(router_);
  }

  // The servers stop first, while the router and the log they may still use exist. The sink holds
  // a pointer to this fixture, so it has to be taken out before the fixture is destroyed. Loading
  // the configuration again drops a signWindow that a test may have set.
  void TearDown() override {
    for (auto& s : servers_) StopServer(s);
    platform::SetLogSink({});
    platform::AppConfig::Global().LoadText(kProdConfig);
  }

  // A server and the result of its Serve, which runs on a thread of its own. The future comes from
  // std::async, so its destructor blocks until Serve has returned; the server must be shut down
  // before a Running goes away.
  struct Running {
    std::unique_ptr<web::Server> server;
    std::future<platform::Error> serve;
  };

  // Starts a server with the configuration's settings (or `run_mode` and `copy_body`).
  uint16_t StartServer(std::string run_mode = "prod", bool copy_body = true) {
    web::Settings settings;
    settings.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, which can be read back once Listen has succeeded.
    settings.port = 0;
    settings.copy_request_body = copy_body;
    settings.run_mode = std::move(run_mode);
    settings.read_timeout = kWait;
    settings.write_timeout = kWait;
    Running r;
    r.server = std::make_unique<web::Server>(settings, router_);
    platform::Error err = r.server->Listen();
    EXPECT_FALSE(err) << err.Text();
    const uint16_t port = r.server->Port();
    // The thread gets the plain pointer because the unique_ptr is moved into servers_ below. The
    // move leaves the Server itself where it is, so the pointer stays good until StopServer resets
    // it.
    web::Server* raw = r.server.get();
    r.serve = std::async(std::launch::async, [raw] { return raw->Serve(); });
    servers_.push_back(std::move(r));
    return port;
  }

  // Shutdown makes Serve return, and the server is destroyed only after that, as the serving
  // thread still uses it until then. If Serve doesn't end within kWait, the assertion leaves the
  // function with the server still in place. A server already stopped is skipped.
  static void StopServer(Running& r) {
    if (!r.server) return;
    r.server->Shutdown();
    ASSERT_EQ(r.serve.wait_for(kWait), std::future_status::ready);
    r.server.reset();
  }

  // Starts a server at first use, with the defaults. Later calls give the port of that same first
  // server, so requests sent through Send within a test share one server, though each opens its
  // own Client.
  uint16_t Port() {
    if (servers_.empty()) StartServer();
    return servers_.front().server->Port();
  }

  // `head` has to be true for a HEAD request: its reply announces a length but carries no body.
  http::response<http::string_body> Send(const std::string& request, bool head = false) {
    return Client(Port()).Roundtrip(request, head);
  }

  // A signed command with a JSON body; returns the reply body.
  std::string Command(const std::string& json) {
    auto res =
        Send(Request("POST", "/cmd", SignedNow() + "Content-Type: application/json\r\n", json));
    EXPECT_EQ(res.result_int(), 200u);
    return res.body();
  }

  // The sink is called while the server is handling requests on another thread, hence the lock
  // around the append. Entries logged before this call are not kept.
  void CaptureLog() {
    platform::SetLogSink([this](std::string_view entry) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(entry);
    });
  }
  // Returns a copy made under the lock, so a test can go through it while the server logs on.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  web::Router router_;
  std::vector<Running> servers_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// ---- the gate ----------------------------------------------------------------------------------

TEST_F(ApiTest, GateRefusesWhatIsNotSignedRightAndFresh) {
  CaptureLog();
  const std::string now = std::to_string(Now());
  const std::string last_year = std::to_string(Now() - 365 * 86400);
  const std::string future = std::to_string(Now() + 3600);
  // The same digest in upper case. The gate has to compare letter case exactly, so this one counts
  // as a mismatch.
  std::string upper = Signature(now);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing_auth = "missing header ZVQ-AUTH";
  const std::string outside = "timestamp outside signWindow by ";
  struct Case {
    std::string name;
    std::string headers;
    std::string reason;  // the start of the debug entry's reason
  };
  // With neither header sent, the reason names ZVQ-AUTH. The last four cases are signed right over
  // their own timestamp, so what refuses them is the timestamp: too old, too new, not a number, or
  // empty, which counts as missing.
  const Case cases[] = {
      {"no headers", "", missing_auth},
      {"no signature", "ZVQ-TS: " + now + "\r\n", missing_auth},
      {"no timestamp", "ZVQ-AUTH: " + Signature(now) + "\r\n", "missing header ZVQ-TS"},
      {"wrong signature", "ZVQ-TS: " + now + "\r\nZVQ-AUTH: " + Signature(now + "0") + "\r\n",
       "signature mismatch"},
      {"upper-case signature", "ZVQ-TS: " + now + "\r\nZVQ-AUTH: " + upper + "\r\n",
       "signature mismatch"},
      {"signed with another secret",
       "ZVQ-TS: " + now + "\r\nZVQ-AUTH: " + utils::Md5Crypt("42|" + now + "|node-key|x") + "\r\n",
       "signature mismatch"},
      {"timestamp from last year", Signed(last_year), outside},
      {"timestamp an hour ahead", Signed(future), outside},
      {"timestamp not a number", Signed("yesterday"), "ZVQ-TS is not a Unix time"},
      {"empty timestamp", Signed(""), "missing header ZVQ-TS"},
  };
  // A stop command would add a record; a refusal must leave the registry alone.
  const uint16_t port = testing_support::FreePort();
  const std::string body = R"({"cipher":"AEAD_CHACHA20_POLY1305","password":"gate-pw","port":)" +
                           std::to_string(port) + R"(,"status":2})";
  const std::string key = "ss://AEAD_CHACHA20_POLY1305:gate-pw@:" + std::to_string(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/cmd", "/heartbeat"}) {
      // Taken before the request, so that the size check below proves the last entry was written
      // since then and is not left from the previous case.
      const size_t logged = Log().size();
      auto res = Send(Request("POST", path, c.headers, body));
      EXPECT_EQ(res.result_int(), 200u) << path;
      EXPECT_EQ(res.body(), kRefused) << path;
      EXPECT_EQ(res[http::field::content_type], kJsonType);
      // Why, at debug level; never the signature the node expected.
      const std::vector<std::string> entries = Log();
      // Nothing waits for the entry here, so the gate has to log its reason before it sends the
      // reply.
      ASSERT_GT(entries.size(), logged);
      const std::string& last = entries.back();
      EXPECT_NE(last.find("[D]"), std::string::npos) << last;
      EXPECT_NE(last.find("  refused: " + c.reason), std::string::npos) << last;
      EXPECT_EQ(last.find(Signature(now)), std::string::npos) << last;
    }
  }
  // Covers the ten cases sent to /cmd: had one reached the command handler, its status 2 would
  // have left an idle record under this key.
  EXPECT_EQ(control::clients().Find(key), nullptr);
}

// An unsigned request is refused on its header: a body it announces (a gzip bomb, say) is
// never waited for, read or inflated, and the connection closes after the refusal. A signed
// one with a body is read and served as before.
TEST_F(ApiTest, AnUnsignedRequestIsRefusedBeforeItsBody) {
  CaptureLog();
  // Uses a Client of its own rather than Send, as the head and the start of the body are sent
  // separately and the connection is looked at after the reply.
  Client c(Port());
  c.Send(
      "POST /heartbeat HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nContent-Length: 60000000\r\n\r\n");
  c.Send(std::string(4096, 'z'));  // the start of a body that will never be whole
  // Waiting for the body, the server would answer nothing before its time-outs.
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), kRefused);
  // The request didn't ask for "Connection: close", and HTTP/1.1 keeps a connection open by
  // default, so the close is the server's own decision.
  EXPECT_TRUE(c.ClosedByPeer());
  // Signed, a request with a body is read and served as before.
  EXPECT_EQ(Send(Request("POST", "/heartbeat", SignedNow() + "Content-Type: application/json\r\n",
                         R"({"port":1})"))
                .body(),
            kAlive);
}

TEST_F(ApiTest, GateAcceptsRightSignatures) {
  // Header names in any letter case.
  const std::string now = std::to_string(Now());
  auto res = Send(
      Request("POST", "/heartbeat", "zvq-ts: " + now + "\r\nzvq-auth: " + Signature(now) + "\r\n"));
  EXPECT_EQ(res.body(), kAlive);

  // A node that registered during this start has no identity yet: "0|ts||secret".
  master::n = master::nodeItem{};
  res = Send(Request("POST", "/heartbeat",
                     "ZVQ-TS: " + now + "\r\nZVQ-AUTH: " +
                         utils::Md5Crypt("0|" + now + "||" + std::string(kSecret)) + "\r\n"));
  EXPECT_EQ(res.body(), kAlive);
}

// The window is 300 s, and the offsets stay 50 s clear of its edges on either side. A slow run
// can't tip the result: a timestamp 350 s ahead would have to wait 50 s before it came within the
// window.
TEST_F(ApiTest, DefaultWindowIsFiveMinutesEitherWay) {
  for (int64_t ahead : {-250, 250}) {
    EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed(std::to_string(Now() + ahead)))).body(),
              kAlive)
        << ahead;
  }
  for (int64_t ahead : {-350, 350}) {
    EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed(std::to_string(Now() + ahead)))).body(),
              kRefused)
        << ahead;
  }
}

TEST_F(ApiTest, WindowZeroAcceptsAnyTimestampSignedRight) {
  const std::string last_year = std::to_string(Now() - 365 * 86400);
  EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed(last_year))).body(), kRefused);
  // The server started by the first Send is still running. The next request has to see the new
  // window, so the gate can't hold on to a value read at start.
  ASSERT_FALSE(
      platform::AppConfig::Global().LoadText(std::string(kProdConfig) + "signWindow = 0\n"));
  EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed(last_year))).body(), kAlive);
  // With the window off the timestamp isn't even read as a number; it just has to be the text that
  // was signed.
  EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed("not a time"))).body(), kAlive);
  // The window off doesn't switch the signature off.
  EXPECT_EQ(Send(Request("GET", "/heartbeat", "ZVQ-TS: 1\r\nZVQ-AUTH: " + Signature("2") + "\r\n"))
                .body(),
            kRefused);
  // Only 0 turns it off: a window below 0 is the default's.
  ASSERT_FALSE(
      platform::AppConfig::Global().LoadText(std::string(kProdConfig) + "signWindow = -1\n"));
  EXPECT_EQ(Send(Request("GET", "/heartbeat", Signed(last_year))).body(), kRefused);
}

// Sends 16 methods unsigned to both routes. The extension methods matter as much as GET and POST:
// a method the gate didn't cover would reach the handler without a signature.
TEST_F(ApiTest, GateRunsForEveryMethod) {
  CaptureLog();
  const char* methods[] = {"GET",      "POST",      "PUT",     "DELETE", "PATCH", "OPTIONS",
                           "HEAD",     "TRACE",     "CONNECT", "MKCOL",  "COPY",  "MOVE",
                           "PROPFIND", "PROPPATCH", "LOCK",    "UNLOCK"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    const bool head = std::string_view(method) == "HEAD";
    for (const char* path : {"/cmd", "/heartbeat"}) {
      auto res = Send(Request(method, path, ""), head);
      EXPECT_EQ(res.result_int(), 200u) << path;
      EXPECT_EQ(res[http::field::content_type], kJsonType) << path;
      if (head) {
        // The length of the body that a GET would have received, 33 bytes.
        EXPECT_EQ(res[http::field::content_length], std::to_string(std::strlen(kRefused)));
      } else {
        EXPECT_EQ(res.body(), kRefused) << path;
      }
    }
  }
  // HEAD has no body to show the refusal; the gate's entry shows that it ran.
  int gate_entries = 0;
  for (const std::string& e : Log()) {
    // Counts the entries of one route, so the expected number is that of the methods, 16, and not
    // twice that. The signed requests come after the count because the gate logs them too.
    if (e.find("-------------------- /heartbeat") != std::string::npos) ++gate_entries;
  }
  EXPECT_EQ(gate_entries, 16);
  EXPECT_EQ(Send(Request("GET", "/heartbeat", SignedNow())).body(), kAlive);
  EXPECT_EQ(Send(Request("HEAD", "/heartbeat", SignedNow()), true).result_int(), 200u);
}

TEST_F(ApiTest, RoutesAndFrameworkStatuses) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // empty: not compared
    std::string type;  // empty: not compared
  };
  // Paths match exactly, so another letter case, a longer name or a trailing slash gives 404. An
  // unknown method gets 405 even on a route that exists, while PROPFIND on "/" ends as a fault
  // with status 500.
  const Case cases[] = {
      {"POST", "/CMD", 404, "", ""},
      {"POST", "/cmdx", 404, "", ""},
      {"POST", "/cmd/", 404, "", ""},
      {"GET", "/", 405, "Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"POST", "/", 405, "Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"OPTIONS", "/", 405, "Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"TRACE", "/", 200, "", "message/http"},
      {"PROPFIND", "/", 500, "", ""},
      {"BREW", "/cmd", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Signed throughout, so a missing signature can't be what decides the status.
    auto res = Send(Request(c.method, c.target, SignedNow()));
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(res[http::field::content_type], c.type);
    }
  }
  // In "prod" a fault answers with nothing.
  EXPECT_EQ(Send(Request("PROPFIND", "/", "")).body(), "");
}

// Runs two servers on the same routes at once. The loaded configuration says prod for both, so the
// indented reply of the second one shows that the layout follows the server's own run_mode.
TEST_F(ApiTest, EnvelopeLayoutFollowsRunMode) {
  const uint16_t prod = StartServer("prod");
  const uint16_t dev = StartServer("dev");
  auto res = Client(prod).Roundtrip(Request("POST", "/heartbeat", SignedNow()));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), kAlive);
  EXPECT_EQ(res[http::field::content_length], "33");
  res = Client(dev).Roundtrip(Request("POST", "/heartbeat", SignedNow()));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], kJsonType);
  EXPECT_EQ(res.body(), "{\n  \"code\": 200,\n  \"data\": null,\n  \"msg\": \"\"\n}");
  res = Client(dev).Roundtrip(Request("POST", "/heartbeat", ""));
  EXPECT_EQ(res.body(), "{\n  \"code\": 400,\n  \"data\": null,\n  \"msg\": \"\"\n}");
}

// Builds the expected reply with the node's own encoder, so quotes inside a message, as in parsing
// "abc", are escaped the same way on both sides.
std::string Refusal(const std::string& msg) {
  api::Response r;
  r.Code = 400;
  r.Msg = msg;
  return api::EncodeEnvelope(r, "prod");
}

// Stop commands (status 2) only add a record that doesn't run, under the key made from the
// parameters that were read: a window onto the parameter reader that starts no server.
TEST_F(ApiTest, ParametersFromJsonOrForm) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  std::string broken_error;
  {
    api::commandReq probe;
    // Takes the decoder's message from a real failure, so the case below doesn't depend on its
    // wording. It must not be empty, or a refusal without a reason would pass for the right one.
    broken_error = platform::json::Decode(R"({"cipher":)", probe).Text();
    ASSERT_FALSE(broken_error.empty());
  }
  struct Case {
    std::string name, method, target, headers, body;
    std::string key;  // the record expected; empty when refused
    uint64_t uid = 0;
    std::string error;  // the refusal's msg
  };
  // JSON is tried first, and the form and query values are read when it fails. In the fifth case
  // the port "x" is a type error: cipher, password, uid and status stay as the JSON gave them, and
  // the query supplies 50005. Without form values the port stays 0, and the command is still
  // accepted. When both sources fail, the JSON's error is the one reported. A Status given twice
  // is parsed as empty text.
  const Case cases[] = {
      {"json body", "POST", "/cmd", json,
       R"({"cipher":"c1","password":"p1","port":50001,"uid":7,"status":2})", "ss://c1:p1@:50001", 7,
       ""},
      {"json keys in any letter case", "PUT", "/cmd", json,
       R"({"CIPHER":"c2","Password":"p2","Port":50002,"UID":8,"Status":2})", "ss://c2:p2@:50002", 8,
       ""},
      {"query of a GET", "GET", "/cmd?Cipher=c3&Password=p3&Port=50003&Uid=9&Status=2", "", "",
       "ss://c3:p3@:50003", 9, ""},
      {"form body", "POST", "/cmd", form, "Cipher=c4&Password=p%264&Port=50004&Uid=10&Status=2",
       "ss://c4:p&4@:50004", 10, ""},
      {"json type error, form fills in", "POST", "/cmd?Port=50005", json,
       R"({"cipher":"c5","password":"p5","port":"x","uid":11,"status":2})", "ss://c5:p5@:50005", 11,
       ""},
      {"json port as text, no form", "POST", "/cmd", json,
       R"({"cipher":"c6","password":"p6","port":"50006","status":2})", "ss://c6:p6@:0", 0, ""},
      {"query Status twice", "GET", "/cmd?Cipher=c7&Port=50007&Status=2&Status=2", "", "", "", 0,
       R"(parse unsigned integer: parsing "": invalid syntax)"},
      {"query Port not a number", "GET", "/cmd?Cipher=c8&Port=abc&Status=2", "", "", "", 0,
       R"(parse signed integer: parsing "abc": invalid syntax)"},
      {"broken json and a bad query", "POST", "/cmd?Cipher=c9&Port=abc&Status=2", json,
       R"({"cipher":)", "", 0, broken_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Send(Request(c.method, c.target, SignedNow() + c.headers, c.body));
    EXPECT_EQ(res.result_int(), 200u);
    if (c.key.empty()) {
      // A refused command has no record to look up, so its case ends here; the keys such commands
      // could have made are checked after the loop.
      EXPECT_EQ(res.body(), Refusal(c.error));
      continue;
    }
    EXPECT_EQ(res.body(), kDone);
    auto flag = control::clients().Find(c.key);
    ASSERT_NE(flag, nullptr);
    EXPECT_FALSE(flag->IsRun);
    EXPECT_EQ(flag->Uid, c.uid);
    // The registry belongs to the process and not to the fixture, so a record left here would
    // still be there for later tests.
    control::clients().Remove(c.key);
  }
  // The keys that the refused commands would have had: c7 with its port, c8 and c9 with port 0 as
  // theirs couldn't be read, and the key of a command with no fields at all.
  for (const char* refused : {"ss://c7:@:50007", "ss://c8:@:0", "ss://c9:@:0", "ss://:@:0"}) {
    EXPECT_EQ(control::clients().Find(refused), nullptr) << refused;
  }
}

// The query and the body name different ciphers and ports, so the record's key tells which was
// read. With copying off, the JSON body counts as absent and the query alone makes the command,
// although the Content-Type announces JSON.
TEST_F(ApiTest, BodyNotCopiedIsNotSeen) {
  const uint16_t port = StartServer("prod", /*copy_body=*/false);
  auto res =
      Client(port).Roundtrip(Request("POST", "/cmd?Cipher=q&Password=qp&Port=50020&Status=2",
                                     SignedNow() + "Content-Type: application/json\r\n",
                                     R"({"cipher":"b","password":"bp","port":50021,"status":2})"));
  EXPECT_EQ(res.body(), kDone);
  EXPECT_NE(control::clients().Find("ss://q:qp@:50020"), nullptr);
  EXPECT_EQ(control::clients().Find("ss://b:bp@:50021"), nullptr);
  control::clients().Remove("ss://q:qp@:50020");
}

TEST_F(ApiTest, DebugEntriesMaskPasswords) {
  CaptureLog();
  // Signed: the gate logs the request, its body included.
  Send(Request("POST", "/heartbeat?Password=qsecret&Port=1",
               SignedNow() + "Content-Type: application/json\r\n",
               R"({"PASSWORD":"jsecret","port":1})"));
  Send(Request("POST", "/heartbeat?x=1",
               SignedNow() + "Content-Type: application/x-www-form-urlencoded\r\n",
               "Cipher=a&Password=fsecret"));
  // Unsigned: refused on its header, its body never read nor logged.
  Send(Request("GET", "/heartbeat?password=gsecret", ""));
  Send(Request("POST", "/cmd", "Content-Type: application/json\r\n", R"({"unsigned":"body"})"));
  // One copy taken after the four requests; the checks below search this and not the live log.
  std::vector<std::string> log = Log();
  auto has = [&](std::string_view text) {
    for (const std::string& e : log) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The name is matched in any letter case, in the query, in JSON and in a form. Just the value is
  // replaced, so the field's own spelling and its neighbours such as Port=1 stay readable.
  EXPECT_TRUE(has("-------------------- /heartbeat?Password=******&Port=1"));
  EXPECT_TRUE(has(R"({"PASSWORD":"******","port":1})"));
  EXPECT_TRUE(has("-------------------- /heartbeat?x=1"));
  EXPECT_TRUE(has("Cipher=a&Password=******"));
  EXPECT_TRUE(has("-------------------- /heartbeat?password=******"));
  // The word occurs only in the body of the refused /cmd request, so its absence shows that this
  // body wasn't logged.
  EXPECT_FALSE(has("unsigned"));
  for (const char* secret : {"qsecret", "jsecret", "fsecret", "gsecret"}) {
    EXPECT_FALSE(has(secret)) << secret;
  }
}

// ---- commands against the real registry, with real ports on loopback ---------------------------

TEST_F(ApiTest, CommandTable) {
  const uint16_t port = testing_support::FreePort();
  const std::string p = std::to_string(port);
  const std::string key = "ss://AEAD_CHACHA20_POLY1305:cmd-pw@:" + p;
  // `status` is inserted as raw JSON, so a step can send a number, one out of range or a quoted
  // string. The requests are signed while the table is being built, so the steps together have to
  // finish within the sign window.
  auto json = [&](const std::string& status, uint64_t speed, uint64_t uid) {
    return Request("POST", "/cmd", SignedNow() + "Content-Type: application/json\r\n",
                   R"({"cipher":"AEAD_CHACHA20_POLY1305","password":"cmd-pw","port":)" + p +
                       R"(,"uid":)" + std::to_string(uid) + R"(,"speed":)" + std::to_string(speed) +
                       R"(,"status":)" + status + "}");
  };
  // kNone means no record under the key, kIdle a record that isn't running and kRunning one that
  // is. The port has to be listening in the last state and closed in the other two.
  enum class State { kNone, kIdle, kRunning };
  struct Step {
    std::string name;
    std::string request;
    State state;
    bool fresh;  // a record other than the step before's
    uint64_t speed = 0, uid = 0;
  };
  // The steps build on each other. Stopping a known key keeps its speed and uid, so 1000 and 5
  // outlast a stop that sends zeros, while a stop of an unknown key records the uid but not the
  // speed of 100. Status 257 modulo 256 would be 1, a start, which leaves a running record alone;
  // the new record with speed 3200 shows that it counted as a restart.
  const Step steps[] = {
      {"stop of an unknown key adds an idle record", json("2", 100, 1), State::kIdle, true, 0, 1},
      {"start", json("1", 1000, 5), State::kRunning, true, 1000, 5},
      {"start again (as a GET) changes nothing",
       Request("GET",
               "/cmd?Cipher=AEAD_CHACHA20_POLY1305&Password=cmd-pw&Port=" + p +
                   "&Uid=6&Speed=2000&Status=1",
               SignedNow()),
       State::kRunning, false, 1000, 5},
      {"stop", json("2", 0, 0), State::kIdle, false, 1000, 5},
      {"stop again", json("2", 0, 0), State::kIdle, false, 1000, 5},
      {"start after stop", json("1", 1500, 5), State::kRunning, true, 1500, 5},
      {"restart with a new speed and uid", json("0", 3000, 6), State::kRunning, true, 3000, 6},
      {"unknown status restarts", json("9", 3100, 6), State::kRunning, true, 3100, 6},
      {"status 257 is lost: restart", json("257", 3200, 7), State::kRunning, true, 3200, 7},
      {"status as text is lost: restart", json(R"("1")", 3300, 8), State::kRunning, true, 3300, 8},
      {"remove", json("3", 0, 0), State::kNone, true},
      {"remove again", json("3", 0, 0), State::kNone, true},
  };
  // Holds on to the previous step's record. While it lives, its address can't be given to a new
  // one, so comparing the pointers reliably tells a replaced record from a kept one.
  std::shared_ptr<ss2::Flag> before;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Send(s.request).body(), kDone);
    std::shared_ptr<ss2::Flag> flag = control::clients().Find(key);
    switch (s.state) {
      case State::kNone:
        EXPECT_EQ(flag, nullptr);
        // Removing the record must also close its port, which may take a moment after the reply,
        // hence a wait and not a single look.
        EXPECT_TRUE(testing_support::WaitListening(port, false, kWait));
        break;
      case State::kIdle:
        ASSERT_NE(flag, nullptr);
        EXPECT_FALSE(flag->IsRun);
        EXPECT_EQ(flag->Uid, s.uid);
        EXPECT_EQ(flag->Speed, s.speed);
        EXPECT_TRUE(testing_support::WaitListening(port, false, kWait));
        break;
      case State::kRunning:
        ASSERT_NE(flag, nullptr);
        EXPECT_TRUE(flag->IsRun);
        EXPECT_EQ(flag->Uid, s.uid);
        EXPECT_EQ(flag->Speed, s.speed);
        EXPECT_TRUE(testing_support::WaitListening(port, true, kWait));
        break;
    }
    // After a remove there is no record to compare, so `fresh` has no effect in those steps.
    if (flag) {
      EXPECT_EQ(flag != before, s.fresh);
    }
    before = flag;
  }
}

TEST_F(ApiTest, FailedStartIsTheRequestsFailureOnly) {
  CaptureLog();
  // Not JSON and no form fields: every field zero, a restart of "ss://:@:0", which can't launch.
  std::string body = Command("not json");
  EXPECT_NE(body, kDone);
  // rfind with position 0 can match just at the start, so this is a prefix test: the envelope up
  // to the opening quote of msg.
  EXPECT_EQ(body.rfind(R"({"code":400,"data":null,"msg":")", 0), 0u) << body;
  EXPECT_NE(body, kRefused);  // the reason is given
  EXPECT_NE(body.find("cipher not supported"), std::string::npos) << body;
  // A launch that fails still leaves its record in the registry, marked as not running, which is
  // why this test removes such records itself.
  auto flag = control::clients().Find("ss://:@:0");
  ASSERT_NE(flag, nullptr);
  EXPECT_FALSE(flag->IsRun);

  const uint16_t port = testing_support::FreePort();
  // The password is part of the registry's key, so an error or a log entry that quoted the key
  // would give it away. The reply and the log are both searched for it.
  body = Command(R"({"cipher":"no-such-cipher","password":"leak-me","port":)" +
                 std::to_string(port) + R"(,"status":1})");
  EXPECT_EQ(body.rfind(R"({"code":400,"data":null,"msg":")", 0), 0u) << body;
  EXPECT_EQ(body.find("leak-me"), std::string::npos) << body;
  EXPECT_NE(body.find("cipher not supported"), std::string::npos) << body;
  for (const std::string& e : Log()) EXPECT_EQ(e.find("leak-me"), std::string::npos) << e;

  // The plain cipher, in any letter case, unless the configuration allows it.
  const uint16_t plain = testing_support::FreePort();
  // The two spellings make two different keys, so each record is removed under its own. No
  // password is sent, which leaves that part of the key empty.
  for (const char* cipher : {"dummy", "DuMmY"}) {
    EXPECT_EQ(Command(R"({"cipher":")" + std::string(cipher) + R"(","port":)" +
                      std::to_string(plain) + R"(,"status":1})"),
              R"({"code":400,"data":null,"msg":"cipher not supported"})");
    // A refused cipher must not leave the port open, whatever the reply says.
    EXPECT_TRUE(testing_support::WaitListening(plain, false, kWait));
    control::clients().Remove("ss://" + std::string(cipher) + ":@:" + std::to_string(plain));
  }

  // The node goes on.
  EXPECT_EQ(Send(Request("POST", "/heartbeat", SignedNow())).body(), kAlive);
  // Other tests rely on this key being free: ParametersFromJsonOrForm expects to find no record
  // under it.
  control::clients().Remove("ss://:@:0");
  control::clients().Remove("ss://no-such-cipher:leak-me@:" + std::to_string(port));
}

}  // namespace
}  // namespace routers
