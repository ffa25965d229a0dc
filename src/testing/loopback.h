// Test and benchmark support on loopback: echo targets, port probes, and
// readings of another process from /proc. Header-only; for tests and
// benchmarks only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/await.h"

namespace testing_support {

namespace loopback_detail {
namespace asio = boost::asio;
using platform::kAwait;

}  // namespace loopback_detail

// Sends back everything the connection brings, until it ends.
inline boost::asio::awaitable<void> EchoConnection(boost::asio::ip::tcp::socket s) {
  using namespace loopback_detail;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAwait);
    if (wec) co_return;
  }
}

// Accepts for as long as `a` is open, echoing every connection.
inline boost::asio::awaitable<void> EchoAccept(boost::asio::ip::tcp::acceptor& a) {
  using namespace loopback_detail;
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kAwait);
    // Other errors (out of descriptors, say) pass; a later accept may work.
    if (ec == asio::error::operation_aborted || !a.is_open()) co_return;
    if (!ec) asio::co_spawn(a.get_executor(), EchoConnection(std::move(s)), asio::detached);
  }
}

// Sends every datagram back to its sender, for as long as `s` is open.
inline boost::asio::awaitable<void> EchoDatagrams(boost::asio::ip::udp::socket& s) {
  using namespace loopback_detail;
  std::vector<char> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec == asio::error::operation_aborted || !s.is_open()) co_return;
    if (!ec) s.send_to(asio::buffer(buf.data(), n), from, 0, ec);
  }
}

// A loopback echo target on 127.0.0.1, TCP and UDP, served on a thread of its
// own.
class Echo {
 public:
  Echo()
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        udp_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, EchoAccept(acceptor_), boost::asio::detached);
    boost::asio::co_spawn(io_, EchoDatagrams(udp_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    thread_.join();
  }
  // "127.0.0.1:port" of the TCP echo.
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // "127.0.0.1:port" of the UDP echo.
  std::string UdpAddr() const {
    return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udp_;
  std::thread thread_;
};

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool Listens(unsigned short port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Waits until Listens(port) == want, polling; false once `limit` has passed.
inline bool WaitListening(unsigned short port, bool want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Listens(port) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether `port` is free for TCP and UDP on every local address, as a
// server binds it (IPv6 with IPv4 mapped, or IPv4 alone without IPv6). Not
// platform::BindEveryAddress: its reusable address would let a UDP bind share
// a port that another socket holds.
inline bool PortFree(unsigned short port) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto bind = [&](auto& s, auto v6, auto v4) {
    boost::system::error_code ec;
    s.open(v6, ec);
    if (ec) {
      s.open(v4, ec);
      if (!ec) s.bind({v4, port}, ec);
      return !ec;
    }
    s.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.bind({v6, port}, ec);
    return !ec;
  };
  asio::ip::tcp::acceptor t(io);
  asio::ip::udp::socket u(io);
  return bind(t, asio::ip::tcp::v6(), asio::ip::tcp::v4()) &&
         bind(u, asio::ip::udp::v6(), asio::ip::udp::v4());
}
// Tests draw their ports from 20000-32767, below the kernel's ephemeral range, so that no
// outgoing connection or datagram socket can take one before its user binds it; benchmarks take
// theirs from kBenchPorts upwards, below that, so that a benchmark running beside the tests holds
// none of theirs.
inline constexpr unsigned short kTestPortsFirst = 20000;
inline constexpr unsigned short kTestPortsLast = 32767;
inline constexpr unsigned short kBenchPorts = 10000;

inline constexpr int kPortShares = 8;

// The share of the test ports that this process draws from: one of kPortShares, claimed with a lock
// on a file that the process holds until it ends, so that tests running at once never draw the same
// port. -1 when every share is claimed (the whole range is then drawn from).
inline int PortShare() {
  static const int share = [] {
    const std::string dir = "/tmp/tolvek-test-ports";
    ::mkdir(dir.c_str(), 01777);
    for (int i = 0; i < kPortShares; ++i) {
      const std::string path = dir + "/" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return i;  // held open until exit
      ::close(fd);
    }
    return -1;
  }();
  return share;
}

// A test port free for TCP and UDP on every local address (checked, then released), from this
// process's share, and none that this process was given before while others remain: a test
// that picks several ports before binding them must get distinct ones.
inline unsigned short FreePort() {
  constexpr int kShare = (kTestPortsLast - kTestPortsFirst + 1) / kPortShares;
  const int share = PortShare();
  const int first = share < 0 ? kTestPortsFirst : kTestPortsFirst + share * kShare;
  const int last = share < 0 ? kTestPortsLast : first + kShare - 1;
  static std::mutex mutex;
  static std::set<unsigned short> given;
  std::lock_guard lock(mutex);
  if (given.size() >= static_cast<std::size_t>(last - first + 1) / 2) given.clear();
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int i = 0; i < 1000; ++i) {
    auto p = static_cast<unsigned short>(pick(rng));
    if (!given.contains(p) && PortFree(p)) {
      given.insert(p);
      return p;
    }
  }
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// `n` ports free for TCP and UDP, the first ones from kBenchPorts up, for benchmarks.
inline std::vector<unsigned short> FreeBenchPorts(std::size_t n) {
  std::vector<unsigned short> out;
  for (unsigned p = kBenchPorts; p < kTestPortsFirst && out.size() < n; ++p) {
    if (PortFree(static_cast<unsigned short>(p))) out.push_back(static_cast<unsigned short>(p));
  }
  return out;
}

// Processor seconds (user and system) that `pid` has used so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The number in a line of /proc/<pid>/status ("VmRSS" in kB, "Threads"), 0
// when there is none.
inline long ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

// The descriptors that `pid` holds open now.
inline long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Context switches, voluntary and not, of the threads that `pid` runs now
// (each thread counts its own, and /proc/<thread id> reads like a process).
inline long ContextSwitches(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    const pid_t tid = std::atoi(it->path().filename().c_str());
    n += ProcStatus(tid, "voluntary_ctxt_switches") + ProcStatus(tid, "nonvoluntary_ctxt_switches");
  }
  return n;
}

}  // namespace testing_support
