// The real node binary, started in temporary folders against a stand-in
// panel on loopback, driven as the panel and as proxy clients would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <regex>
#include <thread>

#include "testing/node_fixture.h"
#include "testing/vectors.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The node starts in an empty folder, so it has nothing but its built-in settings to go by. The
// test fixes what those are: the API on port 8080 and log lines that name no source file.
TEST_F(NodeTest, WithoutConfigurationItListensOn8080AndLogsWithoutFileLine) {
  // There is no configuration here to move the port with, and a foreign program on 8080 would
  // satisfy the WaitListening below, so the test is skipped instead.
  if (Listens(8080)) GTEST_SKIP() << "port 8080 is taken on this machine";
  NodeProcess node(TOLVEK_NODE_BIN, dir_.Path());
  ASSERT_TRUE(node.WaitStdout("http server Running", 15s)) << node.Stderr();
  EXPECT_TRUE(WaitListening(8080, true, 10s));
  // Matches one whole log entry: date and time with milliseconds, the level letter in bold blue,
  // then two spaces and the message at once. A file and line number between level and message
  // would break the match, as would a missing blank line after the entry.
  EXPECT_TRUE(std::regex_search(
      node.Stdout(), std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                "\x1b\\[1;34m\\[I\\]\x1b\\[0m  http server Running[^\n]*\n\n")))
      << node.Stdout();
  EXPECT_NE(node.Stdout().find("  no configuration file (looked for " + dir_.Path().string() +
                               "/conf/app.conf or "),
            std::string::npos)
      << node.Stdout();
  EXPECT_EQ(node.Signal(SIGTERM, 15s), 0);
}

// Two different faults, one in the file and one in the environment, each have to end the process
// with a non-zero status and quote the offending text on standard error.
TEST_F(NodeTest, BadStartSettingsStopTheNode) {
  dir_.Write("conf/app.conf", "key = 1\nthis line has no equals sign\n");
  NodeProcess bad_conf(TOLVEK_NODE_BIN, dir_.Path());
  EXPECT_NE(bad_conf.Wait(10s), 0);
  EXPECT_NE(bad_conf.Stderr().find("this line has no equals sign"), std::string::npos);

  // Replaces the malformed file with a good one; otherwise the second node would stop for the
  // first one's reason and its environment would go untested.
  WriteConfig();
  NodeProcess bad_env(TOLVEK_NODE_BIN, dir_.Path(), {{"SHADOWSOCKS_SF_FPR", "abc"}});
  EXPECT_NE(bad_env.Wait(15s), 0);
  // The text is searched for literally, so it has to agree with the node's message letter for
  // letter, its spelling included.
  EXPECT_NE(
      bad_env.Stderr().find("Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: abc"),
      std::string::npos)
      << bad_env.Stderr();
}

// Four starts share one folder and one panel, so the requests add up from start to start.
// Registrations go 1, 2, 2, 2 and announcements 0, 0, 1, 1; the order of the blocks can't change
// without changing these counts.
TEST_F(NodeTest, RegistersOnceThenLoadsItsIdentityAndAnnouncesItself) {
  WriteConfig();
  panel_.Set("/connect", R"({"code":400,"msg":"not today"})");
  {
    auto node = Start();
    EXPECT_NE(node->Stdout().find("not today"), std::string::npos);
    EXPECT_EQ(dir_.Read("conf/system.text"), "");
    node->Signal(SIGTERM, 15s);
  }
  // From here on the panel accepts, and hands out the identity file's text as its data; the node
  // has to store that text unchanged.
  panel_.Set("/connect", R"({"code":200,"msg":"ok","data":")" + IdentityFile() + R"("})");
  {
    auto node = Start();
    auto reg = panel_.To("/tolvek/node/connect");
    ASSERT_EQ(reg.size(), 2u);  // refused before: registers again
    EXPECT_EQ(reg[1].body,
              R"({"host":"10.1.1.1","name":"node-a","port_end":"20000","port_start":"10000"})");
    EXPECT_EQ(reg[1].Header("ZVQ-ID"), "0");
    // The hash is taken over the timestamp directly followed by the id, a bar and the panel's key.
    // The id is 0 here because the node has none yet, and it has to agree with the ZVQ-ID header.
    EXPECT_EQ(reg[1].Header("ZVQ-AUTH"),
              utils::Md5Crypt(reg[1].Header("ZVQ-TS") + "0|" + kPanelKey));
    EXPECT_EQ(dir_.Read("conf/system.text"), IdentityFile());
    struct stat st {};
    ASSERT_EQ(stat((dir_.Path() / "conf/system.text").c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write the identity, nobody
    // else may do anything with it.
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
    // The list still holds the requests of the earlier runs, which asked with nid 0, so only the
    // last one tells about this run.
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

// After the run at start-up, the report and the user-list sync run on the
// configured schedule (here every second).
TEST_F(NodeTest, ScheduledRunsFollowTheConfiguredSchedule) {
  WriteConfig(kPwdKey, "syncSchedule = * * * * * *\n");
  dir_.Write("conf/system.text", IdentityFile());
  auto node = Start();
  // One request comes from start-up itself, so three of them mean that the schedule fired at least
  // twice.
  EXPECT_TRUE(panel_.WaitFor("/tolvek/node/users", 3, 10s)) << node->Stdout() << node->Stderr();
  // A scheduled run may be under way when the stop comes.
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0) << node->Stdout() << node->Stderr();
}

TEST_F(NodeTest, ServesListedUsersAndReportsExactTrafficWhenStopped) {
  WriteConfig();
  dir_.Write("conf/system.text", IdentityFile());
  const unsigned short port = testing_support::FreePort();
  panel_.Set("/users", OneUser(port));
  // The user list has to be set before this, as the node opens the user's port from what it
  // fetches while starting.
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  std::string payload(100000, 'z');
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), payload).size(),
            payload.size());

  // The node goes down gracefully: its last report carries the traffic.
  std::this_thread::sleep_for(200ms);
  // The report goes out while the node stops, so the panel's records are read only after the
  // process has ended.
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  const auto reported = panel_.Reports();
  ASSERT_EQ(reported.size(), 1u) << node->Stdout();
  EXPECT_EQ(reported.begin()->first, "ss://AEAD_AES_256_GCM:pw@:" + std::to_string(port));
  const Panel::Reported& entry = reported.begin()->second;
  // The echo sends back what it gets: 100000 bytes up and 100000 down.
  EXPECT_EQ(entry.flow, 200000);
  EXPECT_EQ(entry.nid, 7);
  const auto& logs = entry.logs;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].at("to").as_string(), echo.Addr());
  // OneUser was given the port alone, so this uid, like the cipher and the password above, is what
  // it fills in by itself.
  EXPECT_EQ(logs[0].at("uid").as_int64(), 42);
  EXPECT_NE(node->Stdout().find("______________________>>> 7\n"), std::string::npos);
}

// The same command starts a server with status 1 and removes it with status 3. Between the two, a
// command that fails shows that the node answers with an error and goes on.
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
  // The refused command carried a password, which must not reach the log with the refusal.
  EXPECT_EQ(node->Stdout().find("secret-pw"), std::string::npos);

  // The ten characters replaced are exactly "status":1 with its quotes; port, cipher and password
  // stay as they were, so the command names the server started above.
  cmd.replace(cmd.find(R"("status":1)"), 10, R"("status":3)");
  EXPECT_EQ(Api("/cmd", cmd, 7, "node-key-7"), R"({"code":200,"data":null,"msg":"11"})");
  // With false, the wait is for the port to close.
  EXPECT_TRUE(WaitListening(port, false, 5s));
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

}  // namespace
