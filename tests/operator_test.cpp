// The node as operators meet it: its command line, the checks of its
// configuration at start-up, and a log they can read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "testing/node_fixture.h"
#include "testing/notify_socket.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Adds a listing of the working directory to the node fixture, so that a test can compare the
// directory before and after a run and see whether the node left something behind.
class OperatorTest : public NodeTest {
 protected:
  // The files below the working directory, apart from the captured output.
  std::set<std::string> Files() {
    std::set<std::string> out;
    // The iterator yields directories as well as files, so a new empty directory also shows up as
    // a difference. The set sorts the names, which makes two listings comparable whatever order
    // the file system gives.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path())) {
      const std::string name = e.path().filename().string();
      // The captured output lies in the same folder under these prefixes; if it were listed, a run
      // that wrote nothing else would still look like a change.
      if (name.starts_with("stdout-") || name.starts_with("stderr-")) continue;
      out.insert(std::filesystem::relative(e.path(), dir_.Path()).string());
    }
    return out;
  }
};

// Runs one process for each row of a table and compares exit status, both output streams and the
// folder's contents. That the panel heard nothing and the API port stayed closed is checked once,
// after the last row.
TEST_F(OperatorTest, FlagsAnswerAndExitWithoutListeningContactingThePanelOrWritingFiles) {
  // Three of the five problems expected below come from lines here: the 12 bytes of
  // "short-secret", the flag "maybe" and the misspelt masterHots, which the node reports in lower
  // case. The other two, key and CopyRequestBody, are reported because the file doesn't set them.
  const std::string bad_conf = "HTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(api_port_) +
                               "\nFileLineNum = maybe\nmasterHots = http://x/\n[prod]\n"
                               "pwdKey = short-secret\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The word "good" is a marker for the fixture's own configuration; other text is written to
    // the file as it stands.
    std::string conf;  // empty: no configuration file
    int status;
    // As the whole stream has to match, an empty expression demands that nothing was printed.
    std::string out;  // a regular expression over the whole standard output
    std::string err;  // a regular expression over the whole standard error
  };
  // In this regular expression syntax [^] matches any character, line breaks included, which a dot
  // would not; the rest of the help text may therefore change freely.
  const std::string usage =
      "usage: tolvek-node \\[--check-config \\| --version \\| --help\\]\n[^]*";
  const std::string conf_path = "[^\n]*/conf/app\\.conf";
  // The statuses keep three outcomes apart: 0 for an answer or a configuration without problems, 1
  // for a missing, malformed or faulty configuration, 2 for a command line the node doesn't
  // understand. Problems in the configuration are the answer to --check-config and go to standard
  // output; a wrong argument goes to standard error.
  const Case cases[] = {
      {"version", {"--version"}, "", 0, "tolvek-node \\d+\\.\\d+\\.\\d+(\\+g[0-9a-f]{12})?\n", ""},
      {"help", {"--help"}, "", 0, usage, ""},
      {"unknown flag",
       {"--verbose"},
       "",
       2,
       "",
       "tolvek-node: unexpected argument \"--verbose\"\n" + usage},
      {"a second argument",
       {"--version", "--help"},
       "",
       2,
       "",
       "tolvek-node: unexpected argument \"--help\"\n" + usage},
      {"a good configuration",
       {"--check-config"},
       "good",
       0,
       conf_path + ": no problems found\n",
       ""},
      {"a configuration with problems",
       {"--check-config"},
       bad_conf,
       1,
       conf_path + ": pwdKey is 12 bytes long; the node secret must be exactly 32 bytes\n" +
           conf_path + ": key is empty; requests to the panel are signed with no secret\n" +
           conf_path +
           ": CopyRequestBody is false; the API then doesn't see the JSON parameters of the "
           "panel's commands\n" +
           conf_path + ": unknown key \"masterhots\" in section \"default\"; did you mean " +
           "masterHost\\?\n" + conf_path +
           ": FileLineNum = \"maybe\" is not a flag \\(true or false, yes or no, on or off, 1 or "
           "0\\); the default applies\n",
       ""},
      {"a malformed configuration",
       {"--check-config"},
       "no equals sign here\n",
       1,
       conf_path + ": [^\n]*no equals sign here[^\n]*\n",
       ""},
      {"no configuration",
       {"--check-config"},
       "",
       1,
       "no configuration file \\(looked for [^\n]*/conf/app\\.conf or [^\n]*/conf/app\\.conf\\)\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, without which the rows that need no configuration would find
    // one. Removing a directory that doesn't exist is no error.
    std::filesystem::remove_all(dir_.Path() / "conf");
    if (c.conf == "good") {
      WriteConfig(kOwnSecret);
    } else if (!c.conf.empty()) {
      dir_.Write("conf/app.conf", c.conf);
    }
    // Taken after the configuration is written and before the node starts, so that a difference
    // can only come from the node.
    const std::set<std::string> before = Files();
    NodeProcess node(TOLVEK_NODE_BIN, dir_.Path(), {}, c.args);
    EXPECT_EQ(node.Wait(15s), c.status);
    EXPECT_TRUE(std::regex_match(node.Stdout(), std::regex(c.out))) << node.Stdout();
    EXPECT_TRUE(std::regex_match(node.Stderr(), std::regex(c.err))) << node.Stderr();
    EXPECT_EQ(Files(), before);
  }
  // The panel keeps its requests over all the rows, so one request from any of them is enough to
  // fail here.
  EXPECT_TRUE(panel_.To("").empty());
  EXPECT_FALSE(Listens(api_port_));
}

// Each row spoils one setting of a configuration that otherwise works, so the single line of error
// can only be about that setting. Unlike --check-config, a normal start prints it on standard
// error.
TEST_F(OperatorTest, ASecretOrPanelAddressThatCantWorkStopsTheStartWithOneLine) {
  struct Case {
    std::string conf_line;  // replaces the value in the test configuration
    std::string error;
  };
  const Case cases[] = {
      {"pwdKey = 0123456789abcdef",
       "pwdKey is 16 bytes long; the node secret must be exactly 32 bytes"},
      {"masterHost = 127.0.0.1:8000/",
       "masterHost is not an http or https URL ending with \"/\": it must start with http:// or "
       "https://"},
      {"masterHost = " + panel_.Base().substr(0, panel_.Base().size() - 1),
       "masterHost is not an http or https URL ending with \"/\": it must end with \"/\""},
      {"HTTPPort = 70000", "HTTPPort = \"70000\" is out of range (from 0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf_line);
    // A later line of the section wins.
    WriteConfig(kPwdKey, c.conf_line + "\n");
    NodeProcess node(TOLVEK_NODE_BIN, dir_.Path());
    EXPECT_EQ(node.Wait(15s), 1);
    const std::string err = node.Stderr();
    // The start of the line is the temporary folder's path, which differs from run to run, so only
    // the end is compared. The count of line breaks below makes sure that nothing was printed
    // before it.
    EXPECT_TRUE(err.ends_with("/conf/app.conf: " + c.error + "\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(node.Stdout(), "");
  }
  EXPECT_TRUE(panel_.To("").empty());
  // This file is where a registration stores the identity, so its absence shows that none took
  // place.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "conf/system.text"));
}

// An API address that the node can't have is found by --check-config, and ends start-up
// before the panel hears of the node: no registration, no server, exit 1 with the address
// and the reason.
TEST_F(OperatorTest, AnApiAddressThatCantListenIsCheckedAndStopsTheStartBeforeThePanel) {
  // Runs --check-config to its end and hands back standard output, where the findings are printed.
  // Each call is a new process, which reads the configuration as it is at that moment.
  const auto check = [&] {
    NodeProcess node(TOLVEK_NODE_BIN, dir_.Path(), {}, {"--check-config"});
    EXPECT_EQ(node.Wait(15s), 1);
    return node.Stdout();
  };
  WriteConfig(kOwnSecret, "HTTPAddr = 192.0.2.1\n");
  EXPECT_NE(check().find("/conf/app.conf: HTTPAddr = \"192.0.2.1\" is not an address of this "
                         "host; the API can't listen (listen tcp 192.0.2.1:" +
                         std::to_string(api_port_) + ": bind: "),
            std::string::npos);

  boost::asio::io_context io;
  // This constructor opens, binds and listens at once. The acceptor lives until the end of the
  // test, so both the check and the real start below find the port taken.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), api_port_));
  // Writes the file anew without the extra HTTPAddr line; the address is again one this host has,
  // and only the taken port is left to complain about.
  WriteConfig(kOwnSecret);
  const std::string checked = check();
  EXPECT_NE(
      checked.find("/conf/app.conf: HTTPPort = \"" + std::to_string(api_port_) +
                   "\": the API can't listen (listen tcp 127.0.0.1:" + std::to_string(api_port_) +
                   ": bind: Address already in use); is the node running already?\n"),
      std::string::npos)
      << checked;

  // The same configuration without the flag: now the node really tries to start and has to give up
  // by itself.
  NodeProcess node(TOLVEK_NODE_BIN, dir_.Path());
  EXPECT_EQ(node.Wait(15s), 1);
  const std::string out = node.Stdout() + node.Stderr();
  EXPECT_NE(out.find("ListenAndServe: listen tcp 127.0.0.1:" + std::to_string(api_port_)),
            std::string::npos)
      << out;
  // The first letter is left out so that the reason matches with a capital or a small one.
  EXPECT_NE(out.find("ddress already in use"), std::string::npos) << out;
  EXPECT_EQ(out.find("Running on"), std::string::npos) << out;
  EXPECT_TRUE(panel_.To("").empty());
}

// An unknown key and an unreadable number are only warned about: the node starts all the same,
// uses the default and later stops with status 0. The number is written with two letters O in
// place of zeros.
TEST_F(OperatorTest, WarningsNameTheKeyAndNoColorDropsTheColourCodes) {
  WriteConfig(kPwdKey, "masterHots = x\nsignWindow = 3OO\n");
  dir_.Write("conf/system.text", IdentityFile());
  auto node = Start({{"NO_COLOR", "1"}});
  const std::string out = node->Stdout();
  // Only the source file's name is compared, not the line number after it, so that edits there
  // don't break the test.
  EXPECT_NE(out.find(" [W] [startup.cpp:"), std::string::npos) << out;
  // The line was appended to the configuration's last section, hence "prod"; in the table of the
  // flags test the same key stands above any section and is reported under "default".
  EXPECT_NE(out.find("/conf/app.conf: unknown key \"masterhots\" in section \"prod\"; did you "
                     "mean masterHost?\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("/conf/app.conf: signWindow = \"3OO\" is not a whole number; the default "
                     "applies\n\n"),
            std::string::npos)
      << out;
  // Every colour code starts with the escape character, so its absence from the whole output rules
  // them all out.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

TEST_F(OperatorTest, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  WriteConfig();
  dir_.Write("conf/system.text", IdentityFile());
  // The process id keeps test runs side by side from sharing a name. The leading @ is the service
  // manager's way of writing an abstract socket, which leaves no file.
  NotifySocket manager("@tolvek-e2e-notify-" + std::to_string(getpid()));
  // The watchdog's time is given in microseconds: 200000 are 0.2 seconds, short enough for several
  // messages to come during the test.
  NodeProcess node(TOLVEK_NODE_BIN, dir_.Path(),
                   {{"NOTIFY_SOCKET", manager.Name()}, {"WATCHDOG_USEC", "200000"}});
  // Messages that come before READY=1 can only be the watchdog's.
  std::string message;
  do {
    message = manager.Receive(20s);
  } while (message == "WATCHDOG=1");
  ASSERT_EQ(message, "READY=1") << node.Stdout() << node.Stderr();
  EXPECT_TRUE(Listens(api_port_));                        // start-up is complete
  EXPECT_GE(panel_.To("/tolvek/node/users").size(), 1u);  // after the first synchronisation
  // Two messages in a row after READY=1 show that the watchdog keeps being fed, not just once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(manager.Receive(10s), "WATCHDOG=1");

  // Only sends the signal, so that the messages can be read while the node is going down; its end
  // is awaited last.
  ASSERT_EQ(::kill(node.Pid(), SIGTERM), 0);
  // Watchdog messages sent before the signal may still be queued, so they are passed over until
  // another one comes.
  do {
    message = manager.Receive(20s);
  } while (message == "WATCHDOG=1");
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(node.Wait(30s), 0);
}

// Sends a known amount over TCP and UDP, adds connections that must be refused, and compares the
// counters with these amounts. The figures read from the metrics are then held against the flow
// that the panel gets at the stop.
TEST_F(OperatorTest, MetricsCountTheTrafficTheReportCarries) {
  const unsigned short metrics_port = FreePort();
  WriteConfig(kPwdKey, "metricsAddr = 127.0.0.1:" + std::to_string(metrics_port) + "\n");
  dir_.Write("conf/system.text", IdentityFile());
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port, "AEAD_AES_256_GCM", "metrics-pw", 42));
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s));
  Echo echo;
  const std::string payload(100000, 'm');
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "metrics-pw", echo.Addr(), payload).size(),
            payload.size());
  const std::string datagram(1000, 'u');
  EXPECT_EQ(UdpThroughNode(port, "AEAD_AES_256_GCM", "metrics-pw", echo.UdpAddr(), datagram),
            datagram);
  // First bytes that fail: too few for a salt, then bytes that don't open.
  for (size_t garbage : {10, 100}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // With this cipher the salt takes 32 bytes, and the sealed length after it 2 + 16. Ten bytes
    // therefore end within the salt and count as short; 100 are enough to try the first opening,
    // which fails as authentication.
    asio::write(s, asio::buffer(std::string(garbage, 'x')));
    // Ends the stream, so the node learns that no more bytes will follow the ten instead of
    // waiting for the rest of the salt.
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
  }

  // A connection's bytes are counted once both its directions have ended.
  const std::string labels = "port=\"" + std::to_string(port) + "\",protocol=";
  // The samples are looked up by their full text, so the labels have to stand in the order in
  // which the node writes them.
  const std::string tcp_down =
      "tolvek_relayed_bytes_total{direction=\"down\"," + labels + "\"tcp\",uid=\"42\"}";
  std::string reply;
  // Asks up to 500 times with 20 ms between, ten seconds or more in all. Running out of tries
  // isn't a failure in itself: the last reply goes on to the checks below, which then show what is
  // missing.
  for (int i = 0; i < 500; ++i) {
    reply = HttpGet(metrics_port, "/metrics");
    if (Sample(reply, tcp_down) == 100000 &&
        Sample(reply, "tolvek_refused_streams_total{reason=\"authentication\"}") >= 1) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply;
  const double tcp_up = Sample(
      reply, "tolvek_relayed_bytes_total{direction=\"up\"," + labels + "\"tcp\",uid=\"42\"}");
  const double udp_up = Sample(
      reply, "tolvek_relayed_bytes_total{direction=\"up\"," + labels + "\"udp\",uid=\"42\"}");
  EXPECT_EQ(tcp_up, 100000);
  EXPECT_EQ(Sample(reply, tcp_down), 100000);
  EXPECT_EQ(udp_up, 1000);
  EXPECT_EQ(Sample(reply, "tolvek_relayed_bytes_total{direction=\"down\"," + labels +
                              "\"udp\",uid=\"42\"}"),
            1000);
  EXPECT_EQ(Sample(reply, "tolvek_tcp_connections_total{port=\"" + std::to_string(port) +
                              "\",uid=\"42\"}"),
            4);  // WaitListening's probe, the relayed one and the two that failed
  // The probe sent nothing: it counts as short too.
  EXPECT_EQ(Sample(reply, "tolvek_refused_streams_total{reason=\"short\"}"), 2);
  EXPECT_EQ(Sample(reply, "tolvek_refused_streams_total{reason=\"authentication\"}"), 1);
  EXPECT_EQ(Sample(reply, "tolvek_servers{state=\"running\"}"), 1);
  // The one datagram came from one client, whose entry is still held when the metrics are read.
  EXPECT_EQ(Sample(reply, "tolvek_udp_nat_entries"), 1);
  // The start's fetch, and one more where a scheduled run fell inside the test.
  const double fetches =
      Sample(reply, "tolvek_panel_requests_total{outcome=\"ok\",path=\"tolvek/node/users\"}");
  EXPECT_GE(fetches, 1);
  // The panel is counted after the metrics were read, so a scheduled fetch in between can only
  // raise this upper bound.
  EXPECT_LE(fetches, static_cast<double>(panel_.To("/tolvek/node/users").size()));
  EXPECT_GT(Sample(reply, "process_resident_memory_bytes"), 0);
  // No secret and no address: the password, the target and the client don't show.
  for (const std::string& hidden :
       {std::string("metrics-pw"), echo.Addr(), echo.UdpAddr(), std::string("127.0.0.1")}) {
    EXPECT_EQ(reply.find(hidden), std::string::npos) << hidden;
  }
  // The control API's address doesn't serve them, and the metrics address serves nothing else.
  EXPECT_EQ(HttpGet(api_port_, "/metrics").find("tolvek_"), std::string::npos);
  EXPECT_NE(HttpGet(metrics_port, "/cmd").find("HTTP/1.1 404"), std::string::npos);

  // The report at the stop carries what the client moved: TCP both ways, UDP up.
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  // The proxy log's last lines, the closed listener's among them, are out before the exit.
  EXPECT_NE(node->Stderr().find("failed to accept: "), std::string::npos) << node->Stderr();
  const auto reported = panel_.Reports();
  ASSERT_EQ(reported.size(), 1u) << node->Stdout();
  // That makes 100000 + 100000 + 1000 = 201000; the 1000 bytes of UDP that came back are counted
  // in the metrics but not in the flow.
  EXPECT_EQ(reported.begin()->second.flow,
            static_cast<int64_t>(tcp_up + Sample(reply, tcp_down) + udp_up));
}

// Two runs share one folder. The first fetches the user list and leaves it in conf/users.json; the
// second gets no list from the panel and has to serve from that file.
TEST_F(OperatorTest, ARestartWhileThePanelIsOutOfReachServesTheLastUsers) {
  WriteConfig();
  dir_.Write("conf/system.text", IdentityFile());
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port, "AEAD_AES_256_GCM", "last-pw"));
  {
    auto node = Start();
    EXPECT_TRUE(WaitListening(port, true, 10s));
    EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_.Path() / "conf/users.json").c_str(), &st), 0);
  // The stored list has to hold the users' passwords for them to be served again, so only the
  // owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  panel_.Raw("/users", "");  // the connection closes without a reply
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s)) << node->Stdout();
  Echo echo;
  // Relaying with the old password shows that cipher and password came back from the file, not
  // merely that a port was opened.
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "last-pw", echo.Addr(), "still served"),
            "still served");
  const std::string out = node->Stdout();
  // The time of storing is matched as any run of characters without a space, while the counts of
  // users and servers are fixed at 1.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[W\\][^\n]*  the panel's user list is out of reach: serving the 1 "
                      "users stored at [^ ]+ \\(conf/users\\.json\\), 1 server started\n\n")))
      << out;
  // A list that couldn't be fetched must not be taken for an empty one, which would remove the
  // server: 0 removed, 1 still running.
  EXPECT_NE(out.find("  synchronised: user list not fetched, 0 removed, 1 server running; "),
            std::string::npos)
      << out;
  // The warning tells where the users came from, but the log must not show their passwords.
  EXPECT_EQ(out.find("last-pw"), std::string::npos);
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

}  // namespace
