// The operator's outbound rules end to end: targets denied over TCP and UDP
// (by address, by name, and by the network a name resolves into), the
// rules file reloaded by SIGHUP under a relayed connection, and a bad file
// named by its line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "testing/dns_stub.h"
#include "testing/node_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_support;

// SetUp writes only the identity file. Each test then writes its own rules and configuration
// before it starts a node, so that it can also choose rules that are refused.
class RulesTest : public NodeTest {
 protected:
  void SetUp() override { dir_.Write("conf/system.text", IdentityFile()); }
  // The configuration, with `rules` in conf/rules.txt and `extra` lines.
  void Configure(const std::string& rules, const std::string& extra = "") {
    dir_.Write("conf/rules.txt", rules);
    WriteConfig(kPwdKey, "targetRules = conf/rules.txt\n" + extra);
  }
};

// How often `text` holds `part`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last match began, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the node's proxy log holds `line` `n` times; false after 10 s.
bool WaitLines(NodeProcess& node, const std::string& line, size_t n) {
  // 1000 rounds of 10 ms make the 10 s. `n` counts from the start of the log, so a caller waiting
  // for the second copy of a line passes 2, not 1.
  for (int i = 0; i < 1000; ++i) {
    if (Count(node.Stderr(), line) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs `aw` on `io` until it is done (within 30 s).
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> aw) {
  // An io_context that ran out of work is stopped, and another run would return at once; restart
  // lets one `io` serve several calls.
  io.restart();
  auto done = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run_for(30s);
  // Nothing runs `io` once run_for has returned, so get() on an unfinished coroutine would block
  // for good. A finished one hands its result or its exception to get().
  if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("not done in 30 s");
  return done.get();
}

TEST_F(RulesTest, DeniedTargetsAreNeitherReachedNorRecorded) {
  DnsStub dns;  // every *.fast.test name is 127.0.0.1
  const unsigned short metrics_port = FreePort();
  // Rules are named by their line in the file, comments included: deny name is rule 2, allow name
  // 3 and deny net 4.
  Configure(
      "# where users may not go\n"
      "deny name *.blocked.fast.test\n"
      "allow name open.fast.test       # the exception comes first\n"
      "deny net 127.0.0.0/8, ::1\n",
      "dnsServers = " + dns.Server() + "\nmetricsAddr = 127.0.0.1:" + std::to_string(metrics_port) +
          "\n");
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s)) << node->Stdout();
  Echo echo;
  const std::string tcp_port = echo.Addr().substr(echo.Addr().rfind(':'));
  const std::string udp_port = echo.UdpAddr().substr(echo.UdpAddr().rfind(':'));

  struct Case {
    std::string target;
    int rule;
  };
  const Case denied[] = {
      {echo.Addr(), 4},
      {"x.blocked.fast.test" + tcp_port, 2},
      {"other.fast.test" + tcp_port, 4},  // its address is in a denied network
  };
  // Indexed by rule number, hence five slots for rules up to 4. WaitLines needs a running total:
  // rule 4 is awaited once for the plain address and with a count of 2 for other.fast.test.
  size_t by_rule[5] = {};
  for (const Case& c : denied) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", c.target, "x"), "");
    EXPECT_TRUE(WaitLines(
        *node,
        "failed to connect to target: target denied by rule " + std::to_string(c.rule) + "\n",
        ++by_rule[c.rule]))
        << node->Stderr();
  }
  // A name denied wherever it points is not looked up.
  EXPECT_EQ(dns.Queries("x.blocked.fast.test"), 0);
  EXPECT_GT(dns.Queries("other.fast.test"), 0);
  EXPECT_EQ(ThroughNode(port, "AEAD_AES_256_GCM", "pw", "open.fast.test" + tcp_port, "relayed"),
            "relayed");

  auto cipher = core::PickCipher("AEAD_AES_256_GCM", {}, "pw");
  ASSERT_TRUE(cipher);
  asio::io_context io;
  const asio::ip::address local = asio::ip::make_address("127.0.0.1");
  auto client = (*cipher)->PacketConn(
      std::make_unique<platform::UdpSocket>(asio::ip::udp::socket(io, {local, 0})));
  for (const std::string& target : {echo.UdpAddr(), "y.blocked.fast.test" + udp_port}) {
    const std::string datagram = AddrBytes(target) + "dropped";
    client->WriteTo(asio::buffer(datagram), {local, port});
    const int rule = target == echo.UdpAddr() ? 4 : 2;
    EXPECT_TRUE(node->WaitStderr(
        "UDP target " + target + " refused: target denied by rule " + std::to_string(rule) + "\n",
        10s))
        << node->Stderr();
  }
  EXPECT_EQ(UdpThroughNode(port, "AEAD_AES_256_GCM", "pw", "open.fast.test" + udp_port, "datagram"),
            "datagram");

  std::string metrics;
  const std::string denials = "tolvek_target_denials_total{protocol=";
  // Up to 500 rounds of 20 ms, 10 s in all. The udp denial by rule 2 was provoked last, so its
  // sample is the one to wait for before the others are compared.
  for (int i = 0; i < 500; ++i) {
    metrics = HttpGet(metrics_port, "/metrics");
    if (Sample(metrics, denials + "\"udp\",rule=\"2\"}") == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Sample(metrics, denials + "\"tcp\",rule=\"4\"}"), 2) << metrics;
  EXPECT_EQ(Sample(metrics, denials + "\"tcp\",rule=\"2\"}"), 1);
  EXPECT_EQ(Sample(metrics, denials + "\"udp\",rule=\"4\"}"), 1);
  EXPECT_EQ(Sample(metrics, denials + "\"udp\",rule=\"2\"}"), 1);
  // Three rules in four lines: the comment takes a line number but isn't a rule.
  EXPECT_EQ(Sample(metrics, "tolvek_target_rules"), 3);
  EXPECT_EQ(Sample(metrics, "tolvek_target_rules_loads_total{outcome=\"ok\"}"), 1);

  // Only what was allowed reached the report: one access record, and the
  // relayed bytes both ways plus the datagram sent.
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
  const auto reported = panel_.Reports();
  ASSERT_EQ(reported.size(), 1u) << node->Stdout();
  const Panel::Reported& entry = reported.begin()->second;
  ASSERT_EQ(entry.logs.size(), 1u);
  EXPECT_EQ(entry.logs[0].at("to").as_string(), "open.fast.test" + tcp_port);
  // 7 bytes of "relayed" each way and 8 of "datagram" make 22. The echoed datagram isn't counted,
  // and the denied payloads add nothing.
  EXPECT_EQ(entry.flow, 2 * 7 + 8);
}

// `held` is opened while the echo server is allowed and stays open through three reloads: one that
// denies it, one that is refused and one that allows it again. New connections follow the rules in
// force.
TEST_F(RulesTest, SighupReloadsUnderARelayedConnectionAndABadFileKeepsTheRulesInForce) {
  Configure("deny port 9\n");
  const unsigned short port = FreePort();
  panel_.Set("/users", OneUser(port));
  auto node = Start();
  ASSERT_TRUE(WaitListening(port, true, 10s)) << node->Stdout();
  Echo echo;
  auto cipher = core::PickCipher("AEAD_AES_256_GCM", {}, "pw");
  ASSERT_TRUE(cipher);

  // A connection relayed before the reload, exchanged with after each.
  asio::io_context io;
  // The coroutine uses the lambda's captures while it runs, so the lambda must outlive it. As a
  // temporary it lasts until the whole expression ends, and RunOn drives the coroutine within that
  // expression.
  std::unique_ptr<platform::ByteStream> held =
      RunOn(io, [&]() -> asio::awaitable<std::unique_ptr<platform::ByteStream>> {
        auto opened = co_await OpenThroughNode(port, **cipher, AddrBytes(echo.Addr()));
        if (!opened) throw std::runtime_error(opened.Err().Text());
        co_return std::move(*opened);
      }());
  auto exchange = [&](const std::string& text) {
    return RunOn(io, [&]() -> asio::awaitable<std::string> {
      co_await held->Write(asio::buffer(text));
      std::string got(text.size(), '\0');
      // `n` is the number of bytes read; cutting `got` to it makes a stream that ended early show
      // up as a shorter text instead of trailing zero bytes.
      got.resize((co_await platform::ReadFull(*held, asio::buffer(got))).n);
      co_return got;
    }());
  };
  EXPECT_EQ(exchange("before"), "before");
  // The file must be written before the signal that makes the node read it. Waiting for the
  // outcome on stdout ensures that connections opened next meet the new rules. A failed ASSERT_EQ
  // leaves only this lambda, not the test.
  auto reload = [&](const std::string& rules, const std::string& outcome) {
    dir_.Write("conf/rules.txt", rules);
    ASSERT_EQ(::kill(node->Pid(), SIGHUP), 0);
    EXPECT_TRUE(node->WaitStdout("conf/rules.txt " + outcome, 10s)) << node->Stdout();
  };
  auto through = [&](const std::string& text) {
    return ThroughNode(port, "AEAD_AES_256_GCM", "pw", echo.Addr(), text);
  };
  const std::string denied = "failed to connect to target: target denied by rule 2\n";

  reload("# loopback is out of bounds now\ndeny net 127.0.0.0/8\n", "reloaded: 1 rules in force");
  EXPECT_EQ(through("new"), "");
  EXPECT_TRUE(WaitLines(*node, denied, 1)) << node->Stderr();
  EXPECT_EQ(exchange("after the reload"), "after the reload");

  // The first line is valid and would allow the echo server. If the good part of a bad file were
  // applied, the next connection would get through.
  reload("allow net 0.0.0.0/0\ndeny nett 127.0.0.0/8\n", "not reloaded: the rules in force stay");
  EXPECT_NE(node->Stdout().find("conf/rules.txt:2: \"nett\" is not port, net or name"),
            std::string::npos)
      << node->Stdout();
  EXPECT_EQ(through("still denied"), "");
  EXPECT_TRUE(WaitLines(*node, denied, 2)) << node->Stderr();
  EXPECT_EQ(exchange("after the bad file"), "after the bad file");

  // A file with nothing but a comment is valid and holds no rules, and a target that no rule
  // matches is allowed.
  reload("# nothing denied\n", "reloaded: 0 rules in force");
  EXPECT_EQ(through("allowed again"), "allowed again");
  EXPECT_EQ(exchange("still up"), "still up");
  held->Close();
  EXPECT_EQ(node->Signal(SIGTERM, 30s), 0);
}

TEST_F(RulesTest, ABadRulesFileIsNamedLineByLineAndStopsTheStart) {
  const std::string bad_file =
      "deny port 25\n"
      "\n"
      "deny nett 10.0.0.0/8\n"
      "deny net 10.1.2.3/8   # meant 10.0.0.0/8\n";
  // A pattern for the whole output, since regex_match allows nothing before or after it: both bad
  // lines must be reported in one run, in file order. The leading [^\n]* stands for the path of
  // the test's folder.
  const std::string lines =
      "/conf/app.conf: targetRules: conf/rules.txt:3: \"nett\" is not port, net or name\n"
      "[^\n]*/conf/app.conf: targetRules: conf/rules.txt:4: \"10.1.2.3/8\" has bits set past its "
      "length \\(10.0.0.0/8\\?\\)\n";
  dir_.Write("conf/rules.txt", bad_file);
  WriteConfig(kOwnSecret, "targetRules = conf/rules.txt\n");
  NodeProcess check(TOLVEK_NODE_BIN, dir_.Path(), {}, {"--check-config"});
  EXPECT_EQ(check.Wait(15s), 1);
  EXPECT_TRUE(std::regex_match(check.Stdout(), std::regex("[^\n]*" + lines))) << check.Stdout();

  NodeProcess start(TOLVEK_NODE_BIN, dir_.Path());
  EXPECT_EQ(start.Wait(15s), 1);
  EXPECT_TRUE(std::regex_match(start.Stderr(), std::regex("[^\n]*" + lines))) << start.Stderr();
  EXPECT_TRUE(panel_.To("").empty());

  std::filesystem::remove(dir_.Path() / "conf/rules.txt");
  NodeProcess missing(TOLVEK_NODE_BIN, dir_.Path(), {}, {"--check-config"});
  EXPECT_EQ(missing.Wait(15s), 1);
  EXPECT_NE(missing.Stdout().find("/conf/app.conf: targetRules: conf/rules.txt: "),
            std::string::npos)
      << missing.Stdout();

  // The same configuration passes with a valid rules file, so the failures above came from the
  // rules alone.
  dir_.Write("conf/rules.txt", "deny port 25\n");
  NodeProcess good(TOLVEK_NODE_BIN, dir_.Path(), {}, {"--check-config"});
  EXPECT_EQ(good.Wait(15s), 0) << good.Stdout();
}

}  // namespace
