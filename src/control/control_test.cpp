// The registry and the synchronisation with a stand-in panel on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "control/registry.h"
#include "control/sync.h"
#include "control/user_store.h"
#include "master/http.h"
#include "platform/log.h"
#include "ss2/flag.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/log.h"
#include "testing/http_server.h"
#include "testing/loopback.h"
#include "testing/proxy_client.h"

namespace {

using testing_support::Echo;
using testing_support::FreePort;
using testing_support::Listens;
using testing_support::LoopbackHttpServer;
using testing_support::ThroughNode;
using namespace std::chrono_literals;

constexpr const char* kCipher = "AEAD_CHACHA20_POLY1305";

std::string Key(unsigned short port, const std::string& password = "pw") {
  return control::ServerKey(kCipher, password, static_cast<int64_t>(port));
}

control::UserServer Fields(unsigned short port, uint64_t speed, uint64_t uid,
                           const std::string& password = "pw") {
  return {kCipher, password, port, speed, uid};
}

class RegistryTest : public ::testing::Test {
 protected:
  // The tests' proxy clients share this process's salt filter with the
  // servers, where a client's own salt would look replayed: it is off.
  void SetUp() override {
    old_filter_ = internal::ReplaceSaltFilterForTest(nullptr);
    ss2::Init();
    // The tests' targets are on loopback, which servers refuse by default.
    ss2::config().allowLocalTargets = true;
    ss2::SetProxyLogSink([this](std::string_view line) {
      std::lock_guard lk(proxy_log_mu_);
      proxy_log_ += line;
    });
    platform::SetLogSink([this](std::string_view e) { log_ += e; });
  }
  void TearDown() override {
    control::clients().SetAllowPlainCipher(false);
    for (auto& [k, f] : control::clients().Snapshot()) control::clients().Remove(k);
    control::clients().TakeRetired();
    control::clients().TakeRetired();
    ss2::SetProxyLogSink({});
    platform::SetLogSink({});
    internal::ReplaceSaltFilterForTest(std::move(old_filter_));
  }
  std::string ProxyLog() {
    std::lock_guard lk(proxy_log_mu_);
    return proxy_log_;
  }
  std::unique_ptr<internal::BloomRing> old_filter_;
  std::string log_;
  std::mutex proxy_log_mu_;  // guards proxy_log_, written by the data plane
  std::string proxy_log_;
};

TEST_F(RegistryTest, StatesOfOneKey) {
  auto& r = control::clients();
  const unsigned short port = FreePort();
  const std::string key = Key(port);

  r.Stop(key);  // no record: nothing
  r.Remove(key);
  EXPECT_EQ(r.Find(key), nullptr);

  r.Add(ss2::NewFlag(key, 1, "x"));
  auto added = r.Find(key);
  r.Stop(key);  // added, never run: unchanged
  EXPECT_EQ(r.Find(key), added);
  EXPECT_FALSE(added->IsRun);

  ASSERT_FALSE(r.Start(key, Fields(port, 100, 2)));
  auto running = r.Find(key);
  EXPECT_NE(running, added);  // a fresh record runs
  EXPECT_TRUE(running->IsRun);
  EXPECT_EQ(running->Speed, 100u);
  EXPECT_EQ(running->Uid, 2u);
  EXPECT_TRUE(Listens(port));

  r.Add(ss2::NewFlag(key, 9, "x"));                  // keeps the stored record
  EXPECT_FALSE(r.Start(key, Fields(port, 555, 3)));  // running: unchanged
  EXPECT_EQ(r.Find(key), running);
  EXPECT_EQ(running->Speed, 100u);

  r.Stop(key);
  EXPECT_FALSE(running->IsRun);
  EXPECT_FALSE(Listens(port));
  r.Stop(key);  // a second stop is harmless

  ASSERT_FALSE(r.Start(key, Fields(port, 555, 3)));  // restart on the same port at once
  EXPECT_EQ(r.Find(key)->Speed, 555u);
  EXPECT_TRUE(Listens(port));

  r.Remove(key);
  EXPECT_EQ(r.Find(key), nullptr);
  EXPECT_FALSE(Listens(port));
  r.Remove(key);
  r.Stop(key);
}

TEST_F(RegistryTest, FailedLaunchKeepsTheNodeAndTheRecordStopped) {
  auto& r = control::clients();
  const std::string port = std::to_string(FreePort());
  const std::string key = "ss://NOPE:hunter2@:" + port;
  platform::Error err = r.Start(key, {"NOPE", "hunter2", std::stoi(port), 0, 1});
  EXPECT_EQ(err.Text(), "cipher not supported");
  ASSERT_NE(r.Find(key), nullptr);
  EXPECT_FALSE(r.Find(key)->IsRun);
  EXPECT_NE(log_.find("server launch failed: ss://NOPE:xxxxx@:" + port + ": cipher not supported"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("hunter2"), std::string::npos);
}

// Traffic of records that leave the registry reaches the next report.
TEST_F(RegistryTest, RetiredRecordsKeepTheirTrafficUntilDrained) {
  auto& r = control::clients();
  const unsigned short port = FreePort();
  const std::string key = Key(port);
  ASSERT_FALSE(r.Start(key, Fields(port, 0, 1)));
  auto old = r.Find(key);
  old->AddFlow(40);
  r.Stop(key);
  ASSERT_FALSE(r.Start(key, Fields(port, 0, 1)));  // replaces the stopped record
  std::weak_ptr<ss2::Flag> weak = old;
  old.reset();

  auto retired = r.TakeRetired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].first, key);
  auto c = retired[0].second->Drain();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Flow, 40);
  retired.clear();
  // Drained; once its stopped services have wound down nothing holds it,
  // and a later walk lets it go.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!r.TakeRetired().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(r.TakeRetired().empty());
  EXPECT_TRUE(weak.expired());
}

TEST_F(RegistryTest, OverlappingOperationsFromManyThreads) {
  auto& r = control::clients();
  std::vector<unsigned short> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(FreePort());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const unsigned short port = ports[(i + t) % ports.size()];
        const std::string k = Key(port);
        switch ((i * 7 + t) % 4) {
          case 0:
            r.Start(k, Fields(port, 0, 1));
            break;
          case 1:
            r.Stop(k);
            break;
          case 2:
            r.Remove(k);
            break;
          default:
            r.Add(ss2::NewFlag(k, 1, ""));
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& [k, f] : r.Snapshot()) {
    EXPECT_EQ(f->Server, k);
    if (f->IsRun) {
      EXPECT_GT(f->TcpPort(), 0);
    }
  }
}

// The panel as the synchronisation sees it.
class SyncTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    master::n = master::nodeItem{5, "1.2.3.4", "r", "k"};
    panel_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& req) {
      std::lock_guard lk(mu_);
      if (req.target.ends_with("/users"))
        return std::optional(LoopbackHttpServer::Reply(200, users_));
      return std::optional(LoopbackHttpServer::Reply(200, logs_reply_));
    });
    master::settings.masterHost = panel_->Url("/");
    master::settings.key = "panel-key";
    control::ClearCarriedReports();
    // The stored user list goes below the working directory, as the node's does.
    char dir[] = "/tmp/tolvek-sync-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_dir_ = dir;
    old_dir_ = std::filesystem::current_path();
    std::filesystem::create_directory(work_dir_ / "conf");
    std::filesystem::current_path(work_dir_);
  }
  void TearDown() override {
    master::n = {};
    control::ClearCarriedReports();
    control::SetStoreUsers(true);
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(work_dir_);
    RegistryTest::TearDown();
  }
  std::filesystem::path work_dir_, old_dir_;
  void SetUsers(std::string body) {
    std::lock_guard lk(mu_);
    users_ = std::move(body);
  }
  void SetLogsReply(std::string body) {
    std::lock_guard lk(mu_);
    logs_reply_ = std::move(body);
  }
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& r : panel_->Requests()) {
      if (r.target.ends_with("/logs")) out.push_back(r.body);
    }
    return out;
  }
  static std::string User(uint64_t uid, unsigned short port, uint64_t speed = 0,
                          const std::string& password = "pw", const std::string& cipher = kCipher) {
    return boost::json::serialize(boost::json::object{{"uid", uid},
                                                      {"cipher", cipher},
                                                      {"password", password},
                                                      {"port", port},
                                                      {"speed", speed}});
  }
  static std::string Users(const std::vector<std::string>& users) {
    std::string out = R"({"code":200,"data":[)";
    for (size_t i = 0; i < users.size(); ++i) out += (i ? "," : "") + users[i];
    return out + "]}";
  }
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }

  std::mutex mu_;  // guards users_, logs_reply_
  std::string users_ = R"({"code":200,"data":[]})";
  std::string logs_reply_ = R"({"code":200})";
  std::unique_ptr<LoopbackHttpServer> panel_;
};

TEST_F(SyncTest, ReportCarriesCountsAndAccessRecordsInFieldOrder) {
  auto& r = control::clients();
  const std::string a = Key(1001), b = Key(1002), c = Key(1003);
  r.Add(ss2::NewFlag(a, 7, ""));
  r.Add(ss2::NewFlag(b, 8, ""));
  r.Add(ss2::NewFlag(c, 9, ""));
  r.Find(a)->AddLog({"10.0.0.1:5", "example.com:443", 7, std::chrono::system_clock::now()});
  r.Find(a)->AddFlow(10);
  r.Find(a)->AddFlow(20);
  r.Find(b)->AddFlow(5);  // no access record ever: logs null
  r.Find(c)->AddLog({"10.0.0.1:6", "x:1", 9, std::chrono::system_clock::now()});  // still open

  control::FlowSynchronous();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  boost::json::value body = boost::json::parse(reports[0]);
  auto& data = body.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(std::regex_search(
      reports[0],
      std::regex(
          R"(\{"flow":30,"logs":\[\{"proxy":"10.0.0.1:5","to":"example.com:443",)"
          R"("uid":7,"created_at":"[^"]+"\}\],"link":"ss://AEAD_CHACHA20_POLY1305:pw@:1001",)"
          R"("nid":5,"created_at":"[^"]+"\})")))
      << reports[0];
  EXPECT_NE(reports[0].find(R"({"flow":5,"logs":null,"link":)"), std::string::npos) << reports[0];
  EXPECT_TRUE(r.Find(c)->HasTraffic());  // its access record waits for a later report

  r.Find(b)->AddFlow(1);
  control::FlowSynchronous();  // collected before: logs is now an empty list
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find(R"({"flow":1,"logs":[],"link":)"), std::string::npos) << reports[1];

  control::FlowSynchronous();  // nothing to report: no request
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(SyncTest, LimitListRemovesServersWhateverTheCode) {
  auto& r = control::clients();
  r.Add(ss2::NewFlag(Key(1001), 7, ""));
  r.Add(ss2::NewFlag(Key(1002), 8, ""));
  r.Find(Key(1002))->AddFlow(1);
  SetLogsReply(R"({"code":500,"msg":"over quota","limitData":[7]})");
  const control::ReportOutcome out = control::FlowSynchronous();
  EXPECT_EQ(r.Find(Key(1001)), nullptr);
  EXPECT_NE(r.Find(Key(1002)), nullptr);
  EXPECT_EQ(out.state, control::ReportOutcome::State::kSent);
  EXPECT_EQ(out.entries, 1u);
  EXPECT_EQ(out.bytes, 1);
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(LogCount("  panel refused tolvek/node/logs: code 500, msg \"over quota\"\n"), 1u)
      << log_;
}

TEST_F(SyncTest, ReportThatNeverLeftIsSentWithTheNext) {
  auto& r = control::clients();
  r.Add(ss2::NewFlag(Key(1001), 7, ""));
  r.Find(Key(1001))->AddFlow(100);
  const std::string up = master::settings.masterHost;
  master::settings.masterHost =
      "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/";
  control::FlowSynchronous();
  EXPECT_EQ(control::CarriedReports(), 1u);
  master::settings.masterHost = up;
  r.Find(Key(1001))->AddFlow(1);
  control::FlowSynchronous();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("flow":101)"), std::string::npos) << reports[0];
  EXPECT_EQ(control::CarriedReports(), 0u);

  // A report that reached the panel is never sent twice, even when the
  // panel's answer is an error.
  SetLogsReply("not json");
  r.Find(Key(1001))->AddFlow(2);
  control::FlowSynchronous();
  EXPECT_EQ(control::CarriedReports(), 0u);
}

TEST_F(SyncTest, UserListStartsKeepsAndRemovesServers) {
  auto& r = control::clients();
  const unsigned short p1 = FreePort(), p2 = FreePort();
  using State = control::UserListOutcome::State;
  auto expect = [](const control::UserListOutcome& o, State state, size_t listed, size_t started,
                   size_t removed) {
    EXPECT_EQ(o.state, state);
    EXPECT_EQ(o.listed, listed);
    EXPECT_EQ(o.started, started);
    EXPECT_EQ(o.removed, removed);
  };
  SetUsers(R"({"code":200,"data":[)" + User(1, p1, 100) + "," + User(2, p2) + "," +
           User(3, p1, 999) + "]}");
  expect(control::GetUserNodes(), State::kApplied, 3, 2, 0);
  ASSERT_NE(r.Find(Key(p1)), nullptr);
  EXPECT_TRUE(r.Find(Key(p1))->IsRun);
  EXPECT_EQ(r.Find(Key(p1))->Uid, 1u);  // the first of two identical keys wins
  EXPECT_EQ(r.Find(Key(p1))->Speed, 100u);
  EXPECT_TRUE(Listens(p2));

  r.Stop(Key(p2));  // stopped by a command: it stays stopped while listed
  expect(control::GetUserNodes(), State::kApplied, 3, 0, 0);
  EXPECT_FALSE(r.Find(Key(p2))->IsRun);
  EXPECT_FALSE(Listens(p2));

  SetUsers(R"({"code":500,"msg":"busy","data":[]})");  // refused with data: no change
  expect(control::GetUserNodes(), State::kRefused, 0, 0, 0);
  EXPECT_EQ(r.Snapshot().size(), 2u);
  EXPECT_EQ(LogCount("  panel refused tolvek/node/users: code 500, msg \"busy\"; the servers "
                     "stay as they are\n"),
            1u)
      << log_;

  SetUsers(R"({"code":200,"data":[)" + User(1, p1) + "]}");
  expect(control::GetUserNodes(), State::kApplied, 1, 0, 1);
  EXPECT_EQ(r.Find(Key(p2)), nullptr);
  EXPECT_NE(r.Find(Key(p1)), nullptr);

  SetUsers(R"({"code":200,"data":[{"uid":1,"status":256}]})");  // fails to decode: no change
  expect(control::GetUserNodes(), State::kFailed, 0, 0, 0);
  EXPECT_NE(r.Find(Key(p1)), nullptr);

  // Refused without data: an empty list. The message, whatever its type, is shown.
  SetUsers(R"({"code":401,"msg":["bad","key"]})");
  expect(control::GetUserNodes(), State::kApplied, 0, 0, 1);
  EXPECT_TRUE(r.Snapshot().empty());
  EXPECT_FALSE(Listens(p1));
  EXPECT_EQ(LogCount("  panel refused tolvek/node/users: code 401, msg "
                     "\"[\\\"bad\\\",\\\"key\\\"]\"; taken as an empty user list: 1 server "
                     "removed\n"),
            1u)
      << log_;
  EXPECT_EQ(LogCount("panel refused"), 2u) << log_;  // a reply of code 200 is no refusal
}

TEST_F(SyncTest, SummaryOfOneRun) {
  using Report = control::ReportOutcome;
  using UserList = control::UserListOutcome;
  struct Case {
    Report report;
    UserList users;
    std::string text;
  };
  const Case cases[] = {
      {{Report::State::kSent, 2, 1500, 1},
       {UserList::State::kApplied, 3, 1, 0},
       "synchronised: 3 users listed, 1 started, 1 removed, 0 servers running; reported 2 "
       "entries, 1500 bytes"},
      {{Report::State::kNothing},
       {UserList::State::kApplied, 1, 0, 2},
       "synchronised: 1 user listed, 0 started, 2 removed, 0 servers running; nothing to report"},
      {{Report::State::kFailed, 1, 10, 0},
       {UserList::State::kFailed},
       "synchronised: user list not fetched, 0 removed, 0 servers running; report of 1 entry, "
       "10 bytes failed"},
      {{Report::State::kNoIdentity},
       {UserList::State::kRefused},
       "synchronised: user list refused, 0 removed, 0 servers running; no report without an "
       "identity"},
  };
  for (const Case& c : cases) EXPECT_EQ(control::SyncSummary(c.report, c.users), c.text);

  // Servers running are counted at the time of the summary.
  SetUsers(Users({User(1, FreePort())}));
  const UserList users = control::GetUserNodes();
  EXPECT_EQ(control::SyncSummary(Report{}, users),
            "synchronised: 1 user listed, 1 started, 0 removed, 1 server running; nothing to "
            "report");
}

// The last list the panel sent stands in for it at a start while it can't be reached.
TEST_F(SyncTest, StoredUserListServesAStartWithoutThePanelUntilTheNextList) {
  auto& r = control::clients();
  const unsigned short p1 = FreePort(), p2 = FreePort();
  const std::string file = control::kStoredUsersFile;
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  SetUsers(Users({User(1, p1, 0, "stored-pw")}));
  control::GetUserNodes();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = read();
  EXPECT_TRUE(std::regex_match(
      stored, std::regex(R"(\{"saved_at":"[^"]+","data":\[\{.*"password":"stored-pw".*\}\]\})")))
      << stored;
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  SetUsers(R"({"code":500})");  // a refusal is no list to keep
  control::GetUserNodes();
  EXPECT_EQ(read(), stored);

  // A start while the panel is out of reach: the stored users are served.
  const std::string up = master::settings.masterHost;
  master::settings.masterHost =
      "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/";
  EXPECT_EQ(control::GetUserNodes().state, control::UserListOutcome::State::kFailed);
  EXPECT_EQ(control::ServeStoredUsers(), 1u);
  EXPECT_TRUE(r.Running(Key(p1, "stored-pw")));
  EXPECT_TRUE(std::regex_search(
      log_, std::regex("\\[W\\][^\n]*  the panel's user list is out of reach: serving the 1 users "
                       "stored at \\d{4}-[^ ]+ \\(conf/users\\.json\\), 1 server started\n")))
      << log_;
  EXPECT_EQ(log_.find("stored-pw"), std::string::npos) << log_;

  // The next list replaces it, in the registry and on disk.
  master::settings.masterHost = up;
  SetUsers(Users({User(2, p2)}));
  control::GetUserNodes();
  EXPECT_FALSE(r.Running(Key(p1, "stored-pw")));
  EXPECT_TRUE(r.Running(Key(p2)));
  EXPECT_EQ(read().find("stored-pw"), std::string::npos);

  const std::string valid = read();
  // A list that doesn't decode is ignored, with an entry.
  for (const char* corrupt : {"{\"data\":[{\"port\":\"x\"}],\"saved_at\":\"2026-01-01T00:00:00Z\"}",
                              "not json", "{\"saved_at\":\"2026-01-01T00:00:00Z\"}"}) {
    SCOPED_TRACE(corrupt);
    std::ofstream(file, std::ios::trunc) << corrupt;
    EXPECT_EQ(control::ServeStoredUsers(), 0u);
    EXPECT_NE(log_.rfind("stored user list ignored: conf/users.json: "), std::string::npos);
  }
  EXPECT_EQ(LogCount("stored user list ignored"), 3u) << log_;

  // Only a regular file is read: a FIFO (whose open would wait for a writer), a link (to a
  // list that would decode), a folder and a file past the limit are ignored, with an entry.
  const std::filesystem::path real = std::filesystem::path(file).parent_path() / "real.json";
  std::ofstream(real) << valid;
  const std::vector<std::pair<std::string, std::function<void()>>> not_regular = {
      {"not a regular file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link, not a regular file", [&] { std::filesystem::create_symlink(real, file); }},
      {"not a regular file", [&] { std::filesystem::create_directory(file); }},
      {"larger than", [&] {
         std::ofstream big(file);
         big << valid;
         big.flush();
         std::filesystem::resize_file(file, control::kMaxStoredUsersBytes + 1);
       }},
  };
  for (const auto& [why, make] : not_regular) {
    SCOPED_TRACE(why);
    std::filesystem::remove(file);
    make();
    EXPECT_EQ(control::ServeStoredUsers(), 0u);
    EXPECT_NE(log_.rfind("stored user list ignored: conf/users.json: " + why), std::string::npos)
        << log_;
  }
  std::filesystem::remove(file);
  std::filesystem::remove(real);

  // Turned off: the kept list goes, and no new one is kept or served.
  control::SetStoreUsers(false);
  EXPECT_FALSE(std::filesystem::exists(file));
  control::GetUserNodes();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(control::ServeStoredUsers(), 0u);
}

// A password may hold any character: each user is served on its own port
// with its whole password, and its key is the text the panel's fields make.
TEST_F(SyncTest, PasswordsOfAnyCharactersAreServedOnTheUsersOwnPorts) {
  auto& r = control::clients();
  const unsigned short elsewhere = FreePort();
  const std::vector<std::string> passwords = {
      "?",
      "#",
      "/",
      "@",
      ":",
      "%",
      "+",
      " ",
      "a b",
      "пароль密码",
      "Secr3t?rest",
      "x@b/c",
      "p@:" + std::to_string(elsewhere) + "/q",
      "100%25",
      "%zz",
      "?#/@:%+ é",
  };
  std::vector<unsigned short> ports;
  std::vector<std::string> users;
  for (size_t i = 0; i < passwords.size(); ++i) {
    ports.push_back(FreePort());
    users.push_back(User(i + 1, ports[i], 0, passwords[i]));
  }
  SetUsers(Users(users));
  control::GetUserNodes();

  Echo echo;
  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    const std::string key = Key(ports[i], passwords[i]);
    EXPECT_EQ(
        key, "ss://" + std::string(kCipher) + ":" + passwords[i] + "@:" + std::to_string(ports[i]));
    auto flag = r.Find(key);
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(flag->IsRun);
    EXPECT_EQ(flag->TcpPort(), ports[i]);
    const std::string payload = "to user " + std::to_string(i + 1);
    EXPECT_EQ(ThroughNode(ports[i], kCipher, passwords[i], echo.Addr(), payload), payload);
  }
  EXPECT_FALSE(Listens(elsewhere));
  EXPECT_EQ(r.Snapshot().size(), passwords.size());
  EXPECT_EQ(log_.find("server launch failed"), std::string::npos) << log_;
}

// Launches that fail leave the password out of every error and entry, and
// are tried again by each run until one succeeds.
TEST_F(SyncTest, FailedLaunchIsRetriedByEveryRunUntilItServes) {
  auto& r = control::clients();
  const std::string password = "Secr3t?rest@:1/x";
  boost::asio::io_context io;
  auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v6(), 0));
  const unsigned short port = taken->local_endpoint().port();
  const std::string key = Key(port, password);
  SetUsers(Users({User(3, port, 0, password)}));

  const std::string failed = "server launch failed: ss://" + std::string(kCipher) +
                             ":xxxxx@:" + std::to_string(port) +
                             ": listen :" + std::to_string(port) + ": Address already in use";
  for (size_t run = 1; run <= 2; ++run) {
    control::GetUserNodes();
    ASSERT_NE(r.Find(key), nullptr);
    EXPECT_FALSE(r.Find(key)->IsRun);
    EXPECT_EQ(LogCount(failed), run) << log_;
  }
  taken.reset();
  control::GetUserNodes();
  EXPECT_TRUE(r.Find(key)->IsRun);
  EXPECT_EQ(LogCount("server launch failed"), 2u) << log_;
  Echo echo;
  EXPECT_EQ(ThroughNode(port, kCipher, password, echo.Addr(), "served"), "served");
  for (const char* fragment : {"Secr3t", "rest@", ":1/x"}) {
    EXPECT_EQ(log_.find(fragment), std::string::npos) << fragment;
    EXPECT_EQ(ProxyLog().find(fragment), std::string::npos) << fragment;
  }
}

// A server that a command stopped stays stopped through the syncs while its
// user stays listed; a failed launch beside it is still tried by each, and
// the registry tells the three states apart.
TEST_F(SyncTest, AServerStoppedByACommandStaysStoppedWhileListed) {
  auto& r = control::clients();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  const unsigned short stopped = FreePort(), running = FreePort(),
                       failed = taken.local_endpoint().port();
  SetUsers(Users({User(1, stopped, 0, "a"), User(2, running, 0, "b"), User(3, failed, 0, "c")}));
  control::GetUserNodes();
  ASSERT_TRUE(Listens(stopped));
  r.Stop(Key(stopped, "a"));
  for (int run = 0; run < 2; ++run) {
    control::GetUserNodes();
    EXPECT_FALSE(r.Running(Key(stopped, "a")));
    EXPECT_FALSE(Listens(stopped));
    EXPECT_TRUE(Listens(running));
    const control::Registry::Counts c = r.Count();
    EXPECT_EQ(c.running, 1u);
    EXPECT_EQ(c.stopped, 1u);
    EXPECT_EQ(c.failed, 1u);
  }
  EXPECT_EQ(LogCount("server launch failed"), 3u) << log_;
  // A command starts it again.
  EXPECT_FALSE(r.Start(Key(stopped, "a"), control::UserServer{kCipher, "a", stopped, 0, 1}));
  EXPECT_TRUE(Listens(stopped));
}

// The plain cipher relays for anyone: the panel's users get it only where
// the configuration allows it.
TEST_F(SyncTest, PlainCipherIsRefusedUnlessAllowed) {
  auto& r = control::clients();
  const unsigned short lower = FreePort(), upper = FreePort();
  SetUsers(Users({User(1, lower, 0, "pw", "dummy"), User(2, upper, 0, "pw", "DUMMY")}));
  control::GetUserNodes();
  for (auto [port, cipher] : {std::pair{lower, "dummy"}, std::pair{upper, "DUMMY"}}) {
    const std::string key = control::ServerKey(cipher, "pw", static_cast<int64_t>(port));
    EXPECT_TRUE(r.Find(key) == nullptr || !r.Find(key)->IsRun) << cipher;
    EXPECT_FALSE(Listens(port)) << cipher;
    EXPECT_NE(log_.find("server launch failed: ss://" + std::string(cipher) +
                        ":xxxxx@:" + std::to_string(port) + ": cipher not supported"),
              std::string::npos)
        << log_;
  }

  r.SetAllowPlainCipher(true);
  control::GetUserNodes();
  Echo echo;
  EXPECT_EQ(ThroughNode(lower, "dummy", "", echo.Addr(), "plain"), "plain");
  EXPECT_EQ(ThroughNode(upper, "dummy", "", echo.Addr(), "PLAIN"), "PLAIN");
}

}  // namespace
