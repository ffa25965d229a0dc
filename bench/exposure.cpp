// The node under hostile load, measured on the real binary: one address
// flooding a user's port with silent connections or with UDP client ports
// under a low descriptor limit, more users than descriptors, and garbage
// datagrams. Each part prints what it measured; nothing is asserted beyond
// what the measurement needs.
//
// Usage: tolvek-exposure [--gtest_filter=Exposure.<part>]
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "ss2/socks/socks.h"
#include "support/process.h"
#include "testing/memory_stream.h"
#include "testing/node_fixture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace testing_support;

const asio::ip::address kLocal = asio::ip::make_address("127.0.0.1");
const std::string kCipher = "AEAD_AES_256_GCM";

// One user of the panel's reply, as JSON. The password goes in unescaped, so it may not contain
// quotes or backslashes; the ones used here are plain, like "pwA" and "pw0".
std::string User(unsigned short port, int uid, const std::string& password) {
  return R"({"id":1,"uid":)" + std::to_string(uid) + R"(,"nid":7,"cipher":")" + kCipher +
         R"(","password":")" + password + R"(","port":)" + std::to_string(port) +
         R"(,"status":1,"speed":0})";
}

std::string Users(const std::vector<std::string>& users) {
  std::string out = R"({"code":200,"data":[)";
  for (size_t i = 0; i < users.size(); ++i) out += (i ? "," : "") + users[i];
  return out + "]}";
}

class Exposure : public NodeTest {
 protected:
  void SetUp() override {
    dir_.Write("conf/system.text", IdentityFile());
    // For this process, which holds up to 3,168 flood sockets at once; the node's own limit is the
    // number that the parts pass to Start().
    bench_support::RaiseDescriptorLimit();
  }

  // The slowest of three signed heartbeats, in milliseconds; `ok` when each
  // was answered with code 200.
  double Heartbeats(bool& ok) {
    double worst = 0;
    ok = true;
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      std::string reply = Api("/heartbeat", "{}");
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Compares the whole body, so any other reply counts as a failure. The loop still goes
      // through all three, and `ok` stays false once it was.
      ok = ok && reply == R"({"code":200,"data":null,"msg":""})";
    }
    return worst;
  }

  // Reads the live process, so it has to be called before the node is told to stop. VmRSS is in
  // kB, hence the division for MB.
  void PrintNode(NodeProcess& node) {
    std::printf("  node: running %s, %ld descriptors, %ld threads, %ld MB resident\n",
                node.Running() ? "yes" : "NO", OpenFds(node.Pid()),
                ProcStatus(node.Pid(), "Threads"), ProcStatus(node.Pid(), "VmRSS") / 1024);
  }

  // Whether an exchange through the node's `port` from `source`, over TCP
  // and over UDP, comes back.
  static std::string Served(unsigned short port, const std::string& password, const char* source) {
    Echo echo;
    bool tcp = false;
    try {
      // ThroughNode throws when no answer comes in time; under a flood that is a result to print,
      // so it is caught and counts as not served.
      tcp = ThroughNode(port, kCipher, password, echo.Addr(), "tcp", source) == "tcp";
    } catch (const std::exception&) {
      // no answer within ThroughNode's bound
    }
    bool udp = UdpThroughNode(port, kCipher, password, echo.UdpAddr(), "udp", source) == "udp";
    return std::string("TCP ") + (tcp ? "served" : "NOT served") + ", UDP " +
           (udp ? "served" : "NOT served");
  }

  void PrintOthers(unsigned short flooded, unsigned short other) {
    bool ok = false;
    double ms = Heartbeats(ok);
    std::printf("  signed heartbeat: %s, slowest of 3 in %.1f ms\n", ok ? "answered" : "FAILED",
                ms);
    std::printf("  user B from 127.0.0.2: %s\n", Served(other, "pwB", "127.0.0.2").c_str());
    std::printf("  user A (flooded) from 127.0.0.2: %s\n",
                Served(flooded, "pwA", "127.0.0.2").c_str());
  }

  void SilentTcpFlood(const std::string& settings);
  void UdpPortFlood(const std::string& settings);
};

void Exposure::SilentTcpFlood(const std::string& settings) {
  WriteConfig(kPwdKey, settings + "\n");
  auto ports = FreeBenchPorts(2);
  panel_.Set("/users", Users({User(ports[0], 1, "pwA"), User(ports[1], 2, "pwB")}));
  // The limit is below the 1,500 connections that follow, so the node can't hold them all at once.
  auto node = Start({}, 1024);
  ASSERT_TRUE(WaitListening(ports[0], true, 10s));
  // Non-blocking connects: a full listen queue must not stall the flood.
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ports[0]);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 1500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  // Gives the node time to take in what it will, so that the exchanges below meet the flood in
  // place.
  std::this_thread::sleep_for(2s);
  std::printf("1,500 silent TCP connections from 127.0.0.1 to user A's port, node limit 1,024%s:\n",
              settings.empty() ? "" : (", " + settings).c_str());
  PrintOthers(ports[0], ports[1]);
  PrintNode(*node);
  for (int fd : fds) ::close(fd);
  node->Signal(SIGTERM, 30s);
}

// 32 silent connections (the per-source cap) from each of 99 addresses, held
// open: how long until a legitimate client of either user is served again.
TEST_F(Exposure, SilentTcpFloodFromManyAddresses) {
  WriteConfig(kPwdKey, "drainTimeout = 5\n");
  auto ports = FreeBenchPorts(2);
  panel_.Set("/users", Users({User(ports[0], 1, "pwA"), User(ports[1], 2, "pwB")}));
  auto node = Start({}, 1024);
  ASSERT_TRUE(WaitListening(ports[0], true, 10s));
  std::vector<int> fds;
  // Taken before the first connect, so the printed times include opening the flood.
  const auto t0 = Clock::now();
  for (int host = 1; host <= 99; ++host) {
    // The port stays 0, so bind() fixes the source address and the kernel chooses the port; 32
    // connections can then share one address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100 + host);  // 127.0.1.<host>
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports[0]);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 32; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
    }
  }
  std::printf("3,168 silent TCP connections from 99 addresses to user A's port, held open, node "
              "limit 1,024, drainTimeout = 5:\n");
  // -1 stands for not yet served, and is what gets printed for a user that never was. The loop
  // ends once both are served, or when a round would start after 90 seconds.
  double a_at = -1, b_at = -1;
  while (Clock::now() - t0 < 90s && (a_at < 0 || b_at < 0)) {
    // Taken before the attempts, so a time is when the successful round began, not when the answer
    // came. If both users are first served in the same round, they get the same figure.
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    Echo echo;
    auto served = [&](unsigned short port, const char* pw) {
      try {
        return ThroughNode(port, kCipher, pw, echo.Addr(), "tcp", "127.0.0.2") == "tcp";
      } catch (const std::exception&) {
        return false;
      }
    };
    if (b_at < 0 && served(ports[1], "pwB")) b_at = at;
    if (a_at < 0 && served(ports[0], "pwA")) a_at = at;
    std::this_thread::sleep_for(500ms);
  }
  std::printf("  first served after the flood began: user B %.1f s, user A %.1f s (-1: not in 90 s)\n",
              b_at, a_at);
  PrintNode(*node);
  for (int fd : fds) ::close(fd);
  node->Signal(SIGTERM, 30s);
}

void Exposure::UdpPortFlood(const std::string& settings) {
  WriteConfig(kPwdKey, settings + "\n");
  auto ports = FreeBenchPorts(2);
  panel_.Set("/users", Users({User(ports[0], 1, "pwA"), User(ports[1], 2, "pwB")}));
  auto node = Start({}, 1024);
  ASSERT_TRUE(WaitListening(ports[0], true, 10s));
  asio::io_context io;
  // Bound but never read. Keeping it open matters: datagrams to a closed port would bring back
  // ICMP errors instead of silence.
  udp::socket quiet(io, {kLocal, 0});  // a target that never answers
  socks::Addr a = socks::ParseAddr("127.0.0.1:" + std::to_string(quiet.local_endpoint().port()));
  // Uses user A's password, so the node can open the datagrams and has to deal with each sender as
  // a real client, unlike the random bytes of GarbageDatagrams.
  auto cipher = core::PickCipher(kCipher, {}, "pwA");
  // Holding every client keeps its socket open, so the 1,500 source ports are all different.
  std::vector<std::unique_ptr<platform::PacketSocket>> clients;
  for (int i = 0; i < 1500; ++i) {
    clients.push_back(
        (*cipher)->PacketConn(std::make_unique<platform::UdpSocket>(udp::socket(io, {kLocal, 0}))));
    clients.back()->WriteTo(asio::buffer(a.data(), a.size()), {kLocal, ports[0]});
  }
  std::this_thread::sleep_for(2s);
  std::printf("1,500 UDP client ports on 127.0.0.1 to user A's port, node limit 1,024%s:\n",
              settings.empty() ? "" : (", " + settings).c_str());
  PrintOthers(ports[0], ports[1]);
  PrintNode(*node);
  node->Signal(SIGTERM, 30s);
}

TEST_F(Exposure, SilentTcpFlood) { SilentTcpFlood(""); }
// The per-source cap lifted: the descriptor reserve alone keeps the API.
TEST_F(Exposure, SilentTcpFloodWithoutPerSourceCap) { SilentTcpFlood("pendingPerSource = 0"); }
TEST_F(Exposure, UdpPortFlood) { UdpPortFlood(""); }
TEST_F(Exposure, UdpPortFloodWithoutPerClientCap) { UdpPortFlood("natPerClient = 0"); }

TEST_F(Exposure, MoreUsersThanDescriptors) {
  WriteConfig();
  // Each user is served over TCP and UDP, which takes at least two sockets: 3,000 users want 6,000
  // descriptors, and the node may have 4,096.
  auto ports = FreeBenchPorts(3000);
  std::vector<std::string> users;
  for (size_t i = 0; i < ports.size(); ++i) {
    users.push_back(User(ports[i], static_cast<int>(i + 1), "pw" + std::to_string(i)));
  }
  panel_.Set("/users", Users(users));
  auto t0 = Clock::now();
  auto node = Start({}, 4096);
  double up = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(2s);
  std::string err = node->Stderr();
  size_t listening = 0;
  // Stepping one past each match makes the next find move on; without it the loop would stay on
  // the same line forever. Only the TCP lines are counted, so that a user's UDP side doesn't count
  // again.
  for (size_t at = 0; (at = err.find("listening TCP on", at)) != std::string::npos; ++at) {
    ++listening;
  }
  std::printf("3,000 users, node limit 4,096: API up after %.1f s, %zu users started\n", up,
              listening);
  bool ok = false;
  double ms = Heartbeats(ok);
  std::printf("  signed heartbeat: %s, slowest of 3 in %.1f ms\n", ok ? "answered" : "FAILED", ms);
  Echo echo;
  std::printf(
      "  first user: TCP %s\n",
      ThroughNode(ports[0], kCipher, "pw0", echo.Addr(), "tcp") == "tcp" ? "served" : "NOT served");
  PrintNode(*node);
  node->Signal(SIGTERM, 60s);
}

TEST_F(Exposure, GarbageDatagrams) {
  WriteConfig();
  auto ports = FreeBenchPorts(1);
  panel_.Set("/users", Users({User(ports[0], 1, "pwA")}));
  auto node = Start();
  ASSERT_TRUE(WaitListening(ports[0], true, 10s));
  // Lets the start-up lines reach the file before its size is taken, so that the growth measured
  // is the garbage's.
  std::this_thread::sleep_for(500ms);
  // Finds the node's standard error file by its prefix; with none, the empty path makes file_size
  // below throw and the part fails.
  const auto err_file = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.path().filename().string().starts_with("stderr-")) return e.path();
    }
    return std::filesystem::path();
  }();
  const auto before = std::filesystem::file_size(err_file);
  asio::io_context io;
  std::vector<udp::socket> senders;
  for (int i = 0; i < 16; ++i) senders.emplace_back(io, udp::endpoint(kLocal, 0));
  std::mt19937_64 rng(1);
  std::vector<char> d(1200);
  auto t0 = Clock::now();
  for (int i = 0; i < 200000; ++i) {
    // Sizes run from 32 to 1,199 bytes, as the remainder is at most 1,167.
    size_t n = 32 + rng() % (d.size() - 32);
    for (size_t j = 0; j < n; ++j) d[j] = static_cast<char>(rng());
    boost::system::error_code ec;
    senders[i % senders.size()].send_to(asio::buffer(d.data(), n), {kLocal, ports[0]}, 0, ec);
    if (i % 2000 == 1999) std::this_thread::sleep_for(1ms);  // the node's socket buffer
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(2s);
  const auto after = std::filesystem::file_size(err_file);
  // What the node read: the lines written and those its pacing left out.
  std::string err = node->Stderr();
  long written = 0, left_out = 0;
  for (size_t at = 0; (at = err.find("UDP remote read error", at)) != std::string::npos; ++at) {
    ++written;
  }
  const std::string tag = " lines like \"UDP remote read error";
  // In a summary such as "37 lines like ...", `at` is the space after 37; rfind goes back to the
  // space before it, and atol reads 37 and stops. If the loop above matched five times, one of
  // them in this summary, written ends at 4 and left_out at 37, so 41 datagrams are reported as
  // read.
  for (size_t at = 0; (at = err.find(tag, at)) != std::string::npos; ++at) {
    size_t start = err.rfind(' ', at - 1) + 1;
    left_out += std::atol(err.c_str() + start);
    --written;  // the summary line names the kind too
  }
  std::printf(
      "200,000 garbage datagrams sent in %.1f s, %ld read by the node: the log grew by "
      "%ju bytes (%ld read-error lines, %ld left out)\n",
      secs, written + left_out, static_cast<uintmax_t>(after - before), written, left_out);
  PrintNode(*node);
  node->Signal(SIGTERM, 30s);
}

}  // namespace
