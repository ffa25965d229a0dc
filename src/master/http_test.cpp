/*
 * Exercises the panel client over real loopback HTTP: signing and headers, JSON in both
 * directions, password masking in the debug log, and the split between transport and decoding
 * errors. The fixture swaps the process-wide settings and the log sink, a test then calls Users,
 * Logs or Post, and the checks compare the returned values with the requests the server recorded.
 * Since that state is global, these tests can't run at the same time within one process.
 */
#include "master/http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "master/mask.h"
#include "platform/log.h"
#include "testing/http_server.h"
#include "testing/vectors.h"

namespace master {
namespace {

using testing_support::LoopbackHttpServer;
using Request = LoopbackHttpServer::Request;

// Points the panel settings at a test server and captures the console log;
// restores both afterwards.
class PanelTest : public ::testing::Test {
 protected:
  // Saves both globals before changing them, so TearDown puts back what the test found. n itself
  // isn't reset here; a test that needs a certain id sets it.
  void SetUp() override {
    saved_settings_ = settings;
    saved_n_ = n;
    settings.key = "panel-secret";
    settings.connect_timeout = std::chrono::seconds(5);
    settings.total_timeout = std::chrono::seconds(5);
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    // Entries are joined without a separator, which is enough for substring searches.
    platform::SetLogSink([this](std::string_view entry) {
      std::lock_guard lock(log_mutex_);
      log_ += entry;
    });
  }
  void TearDown() override {
    platform::SetLogSink(nullptr);
    settings = saved_settings_;
    n = saved_n_;
  }
  // Returns a copy made under the lock, so a test can search it while the sink stays installed.
  std::string Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

 private:
  Settings saved_settings_;
  nodeItem saved_n_;
  std::mutex log_mutex_;  // guards log_
  std::string log_;
};

// Compares with a stored answer. The other tests compute the expected value with OutboundSignature
// itself and so wouldn't notice a change in the signed text's layout.
TEST(OutboundSignature, MatchesKnownAnswer) {
  const auto v = testing_support::LoadVectors("signatures.json").at("outbound");
  EXPECT_EQ(OutboundSignature(v.at("ts").to_number<int64_t>(), v.at("id").to_number<uint64_t>(),
                              testing_support::Str(v.at("key"))),
            testing_support::Str(v.at("auth")));
}

TEST_F(PanelTest, UsersSignsRequestAndMasksPasswordsInLog) {
  // The second user has few members and spells its key "Password", which checks that decoding and
  // masking both ignore the letter case of that key.
  const std::string reply =
      R"({"code":200,"data":[{"id":1,"uid":7,"nid":3,"cipher":"aes-256-gcm","password":"pw-one",)"
      R"("server":"s","port":10001,"name":"n","type":"t","status":1,"speed":1024,)"
      R"("updated_at":"u","created_at":"c"},{"uid":8,"Password":"pw-two"}]})";
  LoopbackHttpServer server([&](const Request&) { return LoopbackHttpServer::Reply(200, reply); });
  // The path is appended as it stands, so the base must end with a slash: "/api/" plus
  // "tolvek/node/users" gives the target checked below.
  settings.masterHost = server.Url("/api/");
  // This id feeds ZVQ-ID and the signature, while the argument of Users only fills "nid" in the
  // body.
  n.Id = 7;

  const auto [resp, err] = Users({7});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.Code, 200);
  ASSERT_TRUE(resp.Data);
  ASSERT_EQ(resp.Data->size(), 2u);
  const UserNode& u = (*resp.Data)[0];
  EXPECT_EQ(u.Id, 1u);
  EXPECT_EQ(u.Uid, 7u);
  EXPECT_EQ(u.Nid, 3u);
  EXPECT_EQ(u.Cipher, "aes-256-gcm");
  EXPECT_EQ(u.Password, "pw-one");
  EXPECT_EQ(u.Server, "s");
  EXPECT_EQ(u.Port, 10001u);
  EXPECT_EQ(u.Name, "n");
  EXPECT_EQ(u.Type, "t");
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.Speed, 1024u);
  EXPECT_EQ(u.UpdatedAt, "u");
  EXPECT_EQ(u.CreatedAt, "c");
  EXPECT_EQ((*resp.Data)[1].Password, "pw-two");
  // A member absent from the reply leaves the field at its default.
  EXPECT_EQ((*resp.Data)[1].Cipher, "");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/tolvek/node/users");
  EXPECT_EQ(req.body, R"({"nid":7})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("ZVQ-ID"), "7");
  const std::string ts = req.Header("ZVQ-TS");
  // Ten digits means the stamp is in seconds; milliseconds would give thirteen.
  ASSERT_EQ(ts.size(), 10u);
  // Recomputing from the received header proves that the header and the signature carry the same
  // clock reading.
  EXPECT_EQ(req.Header("ZVQ-AUTH"), OutboundSignature(std::stoll(ts), 7, "panel-secret"));

  const std::string log = Log();
  EXPECT_NE(log.find("POST 响应结果 " + master::MaskPasswords(reply)), std::string::npos) << log;
  EXPECT_NE(log.find(R"("password":"******")"), std::string::npos);
  EXPECT_EQ(log.find("pw-one"), std::string::npos);
  EXPECT_EQ(log.find("pw-two"), std::string::npos);
}

// A long reply's debug entry is its start, masked, and its length; the reply itself is read
// whole.
TEST_F(PanelTest, ALongReplysEntryIsItsStartAndLength) {
  std::string reply = R"({"code":200,"data":[)";
  // Builds 500 users of 44 to 48 bytes apiece, about 24,300 bytes in total, so the log entry has
  // to be cut.
  for (int i = 0; i < 500; ++i) {
    if (i > 0) reply += ',';
    reply.append(R"({"uid":)").append(std::to_string(i));
    reply.append(R"(,"port":10001,"password":"secret-)").append(std::to_string(i)).append(R"("})");
  }
  reply += "]}";
  // Guards the setup: with a short reply the checks on the cut entry would prove nothing.
  ASSERT_GT(reply.size(), 16384u);
  LoopbackHttpServer server([&](const Request&) { return LoopbackHttpServer::Reply(200, reply); });
  settings.masterHost = server.Url("/api/");
  const auto [resp, err] = Users({7});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(resp.Data);
  // The full count shows that shortening affects the log entry only, not the text that is decoded.
  EXPECT_EQ(resp.Data->size(), 500u);
  const std::string log = Log();
  EXPECT_LT(log.size(), 6000u);
  EXPECT_NE(log.find("… (" + std::to_string(reply.size()) + " bytes)"), std::string::npos) << log;
  // Also covers a password cut in two at the end of the shown part, where the mask runs to the end
  // of the text.
  EXPECT_EQ(log.find("secret-"), std::string::npos);
}

TEST_F(PanelTest, LogsSendsReportAndReadsLimits) {
  LoopbackHttpServer server([](const Request&) {
    return LoopbackHttpServer::Reply(200, R"({"code":200,"msg":"ok","limitData":[7,9]})");
  });
  settings.masterHost = server.Url("/");
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const platform::json::Time at(sys_days(2021y / 12 / 1) + 2h + 5min + 123ms);
  NodeLogsReq report;
  // The three entries cover the forms of Logs: nullopt is written as null, an empty list as [],
  // and a filled list as objects.
  report.Data.push_back({100, std::nullopt, "ss://m:p@:1", 0, at});
  report.Data.push_back({5, std::vector<LogAddress>{}, "k2", 0, at});
  report.Data.push_back(
      {6, std::vector<LogAddress>{{"1.2.3.4:5", "x.org:443", 7, at}}, "k3", 0, at});

  const auto [resp, err] = Logs(report);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.Code, 200);
  EXPECT_EQ(resp.Msg, "ok");
  EXPECT_EQ(resp.LimitData, (std::vector<uint64_t>{7, 9}));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/tolvek/node/logs");
  // Equality with Encode shows the body is sent unaltered; the literal below then pins member
  // names and order.
  EXPECT_EQ(requests[0].body, platform::json::Encode(report));
  EXPECT_EQ(requests[0].Header("ZVQ-ID"), "0");  // no identity loaded
  // The expected time comes from FormatTime, so this test doesn't pin the time format itself.
  const std::string t = platform::json::FormatTime(at);
  EXPECT_EQ(requests[0].body,
            R"({"data":[{"flow":100,"logs":null,"link":"ss://m:p@:1","nid":0,"created_at":")" + t +
                R"("},{"flow":5,"logs":[],"link":"k2","nid":0,"created_at":")" + t +
                R"("},{"flow":6,"logs":[{"proxy":"1.2.3.4:5","to":"x.org:443","uid":7,)"
                R"("created_at":")" +
                t + R"("}],"link":"k3","nid":0,"created_at":")" + t + R"("}]})");
}

TEST_F(PanelTest, ReplyOutcomes) {
  LoopbackHttpServer server([](const Request& req) -> std::optional<std::string> {
    if (req.target == "/500") return LoopbackHttpServer::Reply(500, R"({"code":500,"msg":"x"})");
    if (req.target == "/empty") return LoopbackHttpServer::Reply(200, "");
    if (req.target == "/html") return LoopbackHttpServer::Reply(502, "<html>bad gateway</html>");
    if (req.target == "/typed") {
      return LoopbackHttpServer::Reply(200, R"({"code":"200","msg":"m","data":"d"})");
    }
    return LoopbackHttpServer::Reply(404, "");
  });
  struct Case {
    std::string url;
    std::string error;  // a part of the error text; empty for none
    bool not_sent;
    Resp want;
  };
  // Non-default values make an untouched field distinguishable from one that was reset to zero or
  // empty.
  const Resp kept{1, "keep", "keep"};
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/";
  // In "/500" the body has no data member, so Data stays "keep". In "/typed" the ill-typed code
  // leaves Code at 1 while msg and data are still decoded. Decoding errors have not_sent false
  // because the request did reach the server.
  const Case cases[] = {
      // Any HTTP status with a JSON body is a reply for the caller to judge.
      {server.Url("/500"), "", false, {500, "x", "keep"}},
      {server.Url("/empty"), "unexpected end of JSON input", false, kept},
      {server.Url("/html"), "invalid JSON", false, kept},
      {server.Url("/typed"), "field code of type int64", false, {1, "m", "d"}},
      {refused, "POST", true, kept},
      {"tolvek/node/start", "malformed URL", true, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Resp rs = kept;
    const PostError err = Post(c.url, n, rs);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      // The flag is compared for failing cases only, so not_sent has no effect in a row without an
      // error text.
      EXPECT_EQ(err.NotSent(), c.not_sent);
    }
    EXPECT_EQ(rs.Code, c.want.Code);
    EXPECT_EQ(rs.Msg, c.want.Msg);
    EXPECT_EQ(rs.Data, c.want.Data);
  }
  // A body that failed to decode still shows in the log.
  EXPECT_NE(Log().find("POST 响应结果 <html>bad gateway</html>"), std::string::npos);
}

// The flag must survive the trip through the returned pair, and the reply stays at its defaults:
// Data is nullopt, which differs from an empty user list.
TEST_F(PanelTest, UsersKeepsTheUnsentFlag) {
  settings.masterHost =
      "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/";
  const auto [resp, err] = Users({0});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.NotSent());
  EXPECT_FALSE(resp.Data);
  EXPECT_EQ(resp.Code, 0);
}

}  // namespace
}  // namespace master
