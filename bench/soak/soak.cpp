// tolvek-soak: runs the node against the devpanel for a set time with many
// users' servers, a churn of short connections, long bulk connections and
// datagrams, while the user list changes every period. It samples the
// node's memory, descriptors and threads, and at the end checks that the
// traffic the node reported equals the traffic the clients moved.
//
// Usage: tolvek-soak [--minutes M] [--users N] [--period S] [--churn W]
//                    [--rate R] [--bulk W] [--udp W] [--build DIR] [--work DIR]
// Exit status 0 when the traffic matches and the node's resources level
// off; 1 otherwise; 2 for bad flags.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/await.h"
#include "platform/udp_socket.h"
#include "ss2/core/cipher.h"
#include "support/process.h"
#include "testing/loopback.h"
#include "testing/proxy_client.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench_support::Child;
using platform::kAwait;
using testing_support::AddrBytes;
using testing_support::FreePort;
using testing_support::PortFree;
using testing_support::WaitListening;

struct Options {
  double minutes = 10;
  int users = 1000;
  int period = 300;  // seconds between user-list changes
  int churn = 32;    // workers making short connections
  int rate = 400;    // short connections per second, all workers together
  int bulk = 8;      // long bulk connections
  int udp = 8;       // datagram workers
  fs::path build;
  fs::path work;
};

const char* const kCiphers[] = {"AEAD_AES_128_GCM", "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305"};

struct User {
  int uid = 0;
  unsigned short port = 0;
  std::string cipher, password;
  std::shared_ptr<const core::Cipher> client;
};

// Bytes the node must have counted: exact for what completed, and a range
// for what a failure left open.
struct Tally {
  std::atomic<uint64_t> exact{0}, uncertain{0}, ops{0}, failed{0};
};

std::string RandomText(std::mt19937_64& rng, size_t n) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, 'x');
  for (char& c : s) c = kAlnum[rng() % (sizeof kAlnum - 1)];
  return s;
}

// The users' list as the devpanel reads it; shared by the clients and the
// period's changes.
class Users {
 public:
  // Users' ports stay below the system's ephemeral range. A new user's port
  // is free when it is picked, but until the node starts its server (at its
  // next synchronisation) the system may hand the port to an outgoing
  // socket of the node or of the clients; datagrams meant for that user then
  // reach the wrong socket, and may come back as another client's reply.
  static constexpr unsigned short kFirstPort = 10000, kLastPort = 32000;

  Users(int n, int node_id, fs::path file) : node_id_(node_id), file_(std::move(file)) {
    next_port_ = kFirstPort + static_cast<unsigned short>(rng_() % (kLastPort - kFirstPort));
    for (int i = 0; i < n; ++i) list_.push_back(Make());
    Write();
  }
  // Takes `share` of the users away and adds as many new ones.
  void Churn(double share) {
    std::lock_guard lk(mu_);
    size_t n = std::max<size_t>(1, static_cast<size_t>(list_.size() * share));
    for (size_t i = 0; i < n && !list_.empty(); ++i)
      list_.erase(list_.begin() + rng_() % list_.size());
    for (size_t i = 0; i < n; ++i) list_.push_back(Make());
    WriteLocked();
  }
  User Pick(std::mt19937_64& rng) {
    std::lock_guard lk(mu_);
    return list_[rng() % list_.size()];
  }
  std::vector<User> All() {
    std::lock_guard lk(mu_);
    return list_;
  }

 private:
  User Make() {
    User u;
    u.uid = ++last_uid_;
    do {
      ++next_port_;
      if (next_port_ > kLastPort) next_port_ = kFirstPort;
    } while (!PortFree(next_port_));
    u.port = next_port_;
    u.cipher = kCiphers[u.uid % 3];
    u.password = RandomText(rng_, 16);
    u.client = *core::PickCipher(u.cipher, {}, u.password);
    return u;
  }
  void Write() {
    std::lock_guard lk(mu_);
    WriteLocked();
  }
  void WriteLocked() {
    boost::json::array a;
    for (const User& u : list_) {
      a.push_back({{"id", u.uid},
                   {"uid", u.uid},
                   {"nid", node_id_},
                   {"cipher", u.cipher},
                   {"password", u.password},
                   {"server", "127.0.0.1"},
                   {"port", u.port},
                   {"name", "soak"},
                   {"type", "ss"},
                   {"status", 1},
                   {"speed", 0},
                   {"updated_at", ""},
                   {"created_at", ""}});
    }
    fs::path tmp = file_;
    tmp += ".tmp";
    std::ofstream(tmp) << boost::json::serialize(a);
    fs::rename(tmp, file_);  // the devpanel never reads half a file
  }

  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  int node_id_;
  fs::path file_;
  std::vector<User> list_;
  int last_uid_ = 0;
  unsigned short next_port_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Sample {
  double t;
  long rss_kb;
  long threads;
  long fds;
};

Sample Measure(pid_t pid, double t) {
  return Sample{t, testing_support::ProcStatus(pid, "VmRSS"),
                testing_support::ProcStatus(pid, "Threads"), testing_support::OpenFds(pid)};
}

// ---- the clients

struct Load {
  Users& users;
  Tally& tally;
  std::string echo, udp_echo;  // the echoes' addresses, as a client sends them
  std::atomic<bool>& stop;
  Clock::duration churn_gap;  // each churn worker's time per connection
};

// Sends `data` and reads its echo; the bytes the node moved, both ways.
// The first member is what certainly passed, the second what may have.
awaitable<std::pair<uint64_t, uint64_t>> Exchange(platform::ByteStream& s, const std::string& data,
                                                  std::string& buf) {
  auto w = co_await s.Write(asio::buffer(data));
  buf.resize(data.size());
  auto r = co_await platform::ReadFull(s, asio::buffer(buf));
  if (!w.ec && !r.ec) co_return std::pair<uint64_t, uint64_t>{2 * data.size(), 0};
  co_return std::pair<uint64_t, uint64_t>{2 * r.n, 2 * data.size() - 2 * r.n};
}

awaitable<void> ChurnWorker(Load& l, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string buf;
  asio::steady_timer pace(co_await asio::this_coro::executor);
  while (!l.stop) {
    // Paced: every connection holds two of the node's descriptors for up to
    // the relay's 5-second handover after the client is done.
    pace.expires_after(l.churn_gap);
    User u = l.users.Pick(rng);
    auto stream = co_await testing_support::OpenThroughNode(u.port, *u.client, l.echo);
    ++l.tally.ops;
    if (!stream) {
      ++l.tally.failed;
      continue;
    }
    std::string data = RandomText(rng, 1 + rng() % 16384);
    auto [sure, maybe] = co_await Exchange(**stream, data, buf);
    l.tally.exact += sure;
    l.tally.uncertain += maybe;
    if (maybe) ++l.tally.failed;
    (*stream)->Close();
    co_await pace.async_wait(kAwait);
  }
}

awaitable<void> BulkWorker(Load& l, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data = RandomText(rng, 64 * 1024), buf;
  while (!l.stop) {
    User u = l.users.Pick(rng);
    auto stream = co_await testing_support::OpenThroughNode(u.port, *u.client, l.echo);
    ++l.tally.ops;
    if (!stream) {
      ++l.tally.failed;
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(kAwait);
      continue;
    }
    // One connection for as long as the run lasts, or until it breaks.
    while (!l.stop) {
      auto [sure, maybe] = co_await Exchange(**stream, data, buf);
      l.tally.exact += sure;
      l.tally.uncertain += maybe;
      if (maybe) {
        ++l.tally.failed;
        break;
      }
    }
    (*stream)->Close();
  }
}

awaitable<void> UdpWorker(Load& l, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  std::vector<char> buf(65536);
  // Tells a late timer of an earlier exchange apart; shared, since such a
  // timer's handler may run after this frame is gone.
  auto exchange = std::make_shared<unsigned>(0);
  while (!l.stop) {
    // A socket per user for a while, as a client would keep one.
    User u = l.users.Pick(rng);
    auto pc = u.client->PacketConn(
        std::make_unique<platform::UdpSocket>(udp::socket(ex, udp::endpoint(udp::v4(), 0))));
    udp::endpoint server(asio::ip::make_address("127.0.0.1"), u.port);
    // A fresh socket every few seconds, not every so many datagrams: the node
    // keeps each client address's NAT entry (and its socket) for 300 s after
    // the last reply, so the pace of new addresses, not of datagrams, decides
    // how many it holds.
    const auto rotate = Clock::now() + 5s;
    while (Clock::now() < rotate && !l.stop) {
      std::string payload = RandomText(rng, 1 + rng() % 1200);
      std::string msg = l.udp_echo + payload;
      ++l.tally.ops;
      if (pc->WriteTo(asio::buffer(msg), server).ec) {
        ++l.tally.failed;
        break;
      }
      // The node counts a datagram once it has passed it on: a reply proves
      // it; a missing one leaves it open.
      asio::steady_timer timeout(ex, 1s);
      timeout.async_wait([&pc, exchange, mine = ++*exchange](boost::system::error_code ec) {
        if (!ec && mine == *exchange) pc->Close();
      });
      auto r = co_await pc->ReadFrom(asio::buffer(buf));
      ++*exchange;
      timeout.cancel();
      if (r.ec) {
        l.tally.uncertain += payload.size();
        ++l.tally.failed;
        break;
      }
      l.tally.exact += payload.size();
    }
    pc->Close();
  }
}

// Sum of the flow of every report the devpanel stored.
uint64_t ReportedFlow(const fs::path& reports, size_t& count) {
  uint64_t sum = 0;
  std::ifstream in(reports);
  std::string line;
  count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++count;
    auto v = boost::json::parse(line);
    for (const auto& e : v.at("data").as_array()) sum += e.at("flow").to_number<uint64_t>();
  }
  return sum;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tolvek-soak [--minutes M] [--users N] [--period S] [--churn W] "
               "[--rate R] [--bulk W] [--udp W] [--build DIR] [--work DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    try {
      if (a == "--minutes")
        o.minutes = std::stod(v);
      else if (a == "--users")
        o.users = std::stoi(v);
      else if (a == "--period")
        o.period = std::stoi(v);
      else if (a == "--churn")
        o.churn = std::stoi(v);
      else if (a == "--rate")
        o.rate = std::stoi(v);
      else if (a == "--bulk")
        o.bulk = std::stoi(v);
      else if (a == "--udp")
        o.udp = std::stoi(v);
      else if (a == "--build")
        o.build = v;
      else if (a == "--work")
        o.work = v;
      else
        return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (o.users < 1 || o.minutes <= 0 || o.period < 1 || o.rate < 1) return Usage();
  fs::path node_bin = o.build / "tolvek-node", panel_bin = o.build / "tolvek-devpanel";
  for (const fs::path& b : {node_bin, panel_bin}) {
    if (access(b.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "tolvek-soak: %s is missing; build first\n", b.c_str());
      return 1;
    }
  }
  if (o.work.empty()) {
    char tmpl[] = "/tmp/tolvek-soak.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    o.work = tmpl;
  }
  fs::create_directories(o.work / "panel");
  fs::create_directories(o.work / "node" / "conf");
  // Two descriptors per server, more per connection: raise the limit that
  // the node inherits to the hard one.
  bench_support::RaiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);

  std::mt19937_64 rng(std::random_device{}());
  std::map<std::string, std::string> secrets = {{"TOLVEK_PANEL_KEY", RandomText(rng, 24)},
                                                {"TOLVEK_NODE_SECRET", RandomText(rng, 32)}};
  fs::path panel_dir = o.work / "panel", node_dir = o.work / "node";
  fs::path state = panel_dir / "state.json", reports = panel_dir / "reports.jsonl";

  Child issue = Child::Exec({panel_bin, "issue", "--state", state, "--host", "127.0.0.1", "--name",
                             "soak", "--port-start", "20000", "--port-end", "60000"},
                            panel_dir, node_dir / "conf" / "system.text", secrets);
  if (issue.Wait(10s) != 0) {
    std::fprintf(stderr, "tolvek-soak: devpanel issue failed\n");
    return 1;
  }
  int node_id = 0;
  {
    std::string s = Slurp(state);
    auto pos = s.find("\"id\":");
    if (pos != std::string::npos) node_id = std::atoi(s.c_str() + pos + 5);
  }
  Users users(o.users, node_id, panel_dir / "users.json");

  unsigned short panel_port = FreePort(), api_port = FreePort();
  Child panel =
      Child::Exec({panel_bin, "serve", "--listen", "127.0.0.1:" + std::to_string(panel_port),
                   "--users", panel_dir / "users.json", "--reports", reports, "--state", state},
                  panel_dir, panel_dir / "devpanel.log", secrets);
  WaitListening(panel_port, true, 5s);
  std::ofstream(node_dir / "conf" / "app.conf")
      << "RunMode = prod\nHTTPAddr = 127.0.0.1\nHTTPPort = " << api_port
      << "\nCopyRequestBody = true\n[prod]\nmasterHost = http://127.0.0.1:" << panel_port
      << "/\nkey = " << secrets["TOLVEK_PANEL_KEY"] << "\npwdKey = "
      << secrets["TOLVEK_NODE_SECRET"]
      // The targets are on loopback, and every client comes from one
      // address though it stands for many.
      << "\nallowLocalTargets = true\npendingPerSource = 0\nnatPerServer = 0\nnatPerClient = 0\n";
  Child node = Child::Exec({node_bin}, node_dir, node_dir / "node.log");
  auto started = Clock::now();
  WaitListening(api_port, true, 30s);
  for (const User& u : users.All()) WaitListening(u.port, true, 5s);
  std::printf("work %s: node pid %d, %d users up in %.1f s\n", o.work.c_str(), node.Pid(), o.users,
              std::chrono::duration<double>(Clock::now() - started).count());
  std::printf("%8s %10s %8s %8s %12s %10s %14s\n", "seconds", "RSS MiB", "fds", "threads", "ops",
              "failed", "bytes");
  std::fflush(stdout);

  // The load: targets and clients on two threads of this process.
  Tally tally;
  std::atomic<bool> stop{false};
  asio::io_context io;
  tcp::acceptor echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket udp_echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, testing_support::EchoAccept(echo), asio::detached);
  asio::co_spawn(io, testing_support::EchoDatagrams(udp_echo), asio::detached);
  const auto addr = [](const auto& s) {
    return AddrBytes("127.0.0.1:" + std::to_string(s.local_endpoint().port()));
  };
  Load load{users,
            tally,
            addr(echo),
            addr(udp_echo),
            stop,
            std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(double(std::max(o.churn, 1)) / o.rate))};
  std::atomic<int> workers{0};
  auto spawn = [&](awaitable<void> w) {
    ++workers;
    // Each worker on a strand of its own: the context has two threads, and a
    // worker's timer handler must not run beside the worker itself.
    asio::co_spawn(asio::make_strand(io), std::move(w), [&](std::exception_ptr) { --workers; });
  };
  for (int i = 0; i < o.churn; ++i) spawn(ChurnWorker(load, rng()));
  for (int i = 0; i < o.bulk; ++i) spawn(BulkWorker(load, rng()));
  for (int i = 0; i < o.udp; ++i) spawn(UdpWorker(load, rng()));
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<Sample> samples;
  auto begin = Clock::now();
  auto end = begin + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(o.minutes * 60));
  auto next_change = begin + std::chrono::seconds(o.period);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(10s, end - Clock::now()));
    if (Clock::now() >= next_change) {
      users.Churn(0.05);
      next_change += std::chrono::seconds(o.period);
    }
    if (!node.Running()) {
      std::fprintf(stderr, "tolvek-soak: the node ended (status %d)\n", node.Wait(0s));
      stop = true;
      break;
    }
    Sample s = Measure(node.Pid(), std::chrono::duration<double>(Clock::now() - begin).count());
    samples.push_back(s);
    std::printf("%8.0f %10.1f %8ld %8ld %12llu %10llu %14llu\n", s.t, s.rss_kb / 1024.0, s.fds,
                s.threads, (unsigned long long)tally.ops.load(),
                (unsigned long long)tally.failed.load(), (unsigned long long)tally.exact.load());
    std::fflush(stdout);
  }
  stop = true;
  // Workers end after their current exchange (bounded by the node's relay).
  bench_support::WaitUntil([&] { return workers == 0; }, 30s, 50ms);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();

  std::this_thread::sleep_for(1s);
  int node_status = node.Signal(SIGTERM, 60s);
  panel.Signal(SIGTERM, 10s);

  size_t report_count = 0;
  uint64_t reported = ReportedFlow(reports, report_count);
  uint64_t lo = tally.exact, hi = tally.exact + tally.uncertain;
  bool traffic_ok = reported >= lo && reported <= hi;
  std::printf("\nnode exit status %d; %zu reports\n", node_status, report_count);
  std::printf("traffic: clients moved %llu bytes (%llu more uncertain), node reported %llu: %s\n",
              (unsigned long long)lo, (unsigned long long)tally.uncertain.load(),
              (unsigned long long)reported, traffic_ok ? "match" : "MISMATCH");

  // Levelling off: the last third's peak against the middle third's, with
  // slack for allocator noise.
  bool level_ok = true;
  if (samples.size() >= 6) {
    size_t third = samples.size() / 3;
    auto peak = [&](size_t from, size_t to, long Sample::*f) {
      long m = 0;
      for (size_t i = from; i < to; ++i) m = std::max(m, samples[i].*f);
      return m;
    };
    struct {
      const char* name;
      long Sample::*field;
      double slack;
      long floor;
    } checks[] = {{"RSS", &Sample::rss_kb, 1.2, 8192},
                  {"descriptors", &Sample::fds, 1.2, 64},
                  {"threads", &Sample::threads, 1.0, 4}};
    for (const auto& c : checks) {
      long mid = peak(third, 2 * third, c.field), last = peak(2 * third, samples.size(), c.field);
      bool ok = last <= mid * c.slack + c.floor;
      std::printf("%s: middle third peak %ld, last third peak %ld: %s\n", c.name, mid, last,
                  ok ? "levels off" : "STILL GROWING");
      level_ok = level_ok && ok;
    }
  } else {
    std::printf("too short a run to judge levelling off\n");
  }
  return traffic_ok && level_ok && node_status == 0 ? 0 : 1;
}
