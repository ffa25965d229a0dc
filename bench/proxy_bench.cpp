// Proxy servers under load on loopback. Three processes: the servers (as the
// node runs them: replay filter on, data plane on every core, proxy log on
// standard error, read by a fourth that drops it), the targets
// (a TCP sink, a TCP echo, a TCP target that answers once and closes, a UDP
// echo) and the clients (this one), so that the servers' processor time is
// read apart from /proc.
//
// Every figure is printed beside its references, measured in the same run:
// the same load sent straight to the target (with the CPU of both its ends),
// through a server without encryption (the relay floor), through the
// reference relay (a minimal single-threaded epoll relay, in a process of its
// own: what a relay must spend at least), through the lean server (the same
// relay speaking the protocol with AES-256-GCM: what a server of the
// protocol must spend at least), and the crypto library's own cost of
// opening the same bytes (the crypto floor).
//
// Usage: proxy_bench [seconds per figure, default 2] [idle connections, default 10000]
//                    [parts: some of bulk,short,udp,idle; default all]
//                    [routes: some of straight,relay,lean,DUMMY,AEAD_AES_128_GCM,...;
//                     default all]
// With PROXY_BENCH_FIGURES=FILE set, every figure is also appended to FILE as
// a line "name<TAB>value<TAB>lower|higher" (the better way), for bench/ab.
// With PROXY_BENCH_RULES=N the servers have N generated outbound rules in
// force (bench_support::GeneratedRules), as bench/ab --rules runs them.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/await.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "reference_relay.h"
#include "ss2/core/cipher.h"
#include "ss2/flag.h"
#include "ss2/log.h"
#include "support/process.h"
#include "support/rules.h"
#if __has_include("ss2/target_rules.h")
#include "ss2/target_rules.h"
#endif
#include "testing/loopback.h"
#include "testing/proxy_client.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using bench_support::Child;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::kAwait;
using testing_support::ContextSwitches;
using testing_support::CpuSeconds;
using testing_support::OpenFds;
using testing_support::ProcStatus;

const char* const kRoutes[] = {"DUMMY", "AEAD_AES_128_GCM", "AEAD_AES_256_GCM",
                               "AEAD_CHACHA20_POLY1305"};
constexpr int kStartServers = 1000;

// ---- the command line, the figures' file, the ports

// The items of a comma-separated list; empty for "" and "all".
std::set<std::string> ListOf(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty() && item != "all") out.insert(item);
  }
  return out;
}

struct Options {
  double seconds = 2.0;                 // per figure
  int idle_max = 10000;                 // idle connections in the second idle figure
  std::set<std::string> parts, routes;  // empty: all
  bool Runs(const char* part) const { return parts.empty() || parts.count(part) > 0; }
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (argc > 1) o.seconds = std::atof(argv[1]);
  if (o.seconds <= 0) o.seconds = 2.0;
  if (argc > 2) o.idle_max = std::atoi(argv[2]);
  o.parts = ListOf(argc > 3 ? argv[3] : "");
  o.routes = ListOf(argc > 4 ? argv[4] : "");
  return o;
}

// The machine-readable copy of every figure, when asked for.
FILE* figures = nullptr;
void Figure(const std::string& name, double value, bool lower_is_better = true) {
  if (figures) {
    std::fprintf(figures, "%s\t%.6g\t%s\n", name.c_str(), value,
                 lower_is_better ? "lower" : "higher");
  }
}

// Opens the file that PROXY_BENCH_FIGURES names, if it is set; false when
// it can't.
bool OpenFigures() {
  const char* path = std::getenv("PROXY_BENCH_FIGURES");
  if (!path) return true;
  figures = std::fopen(path, "a");
  if (!figures) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return false;
  }
  std::setvbuf(figures, nullptr, _IOLBF, 0);
  return true;
}

// Raises the descriptor limit that every process of the run inherits: each
// held connection takes two descriptors in the servers' process, one in each
// other; the servers' listeners and the connections of earlier figures still
// winding down take more. The limit it has now.
rlim_t RaiseDescriptorLimitFor(int idle_max) {
  const rlim_t want = rlim_t(idle_max) * 3 + 2 * kStartServers + 16384;
  const rlim_t limit = bench_support::RaiseDescriptorLimit(want);
  if (limit < want) {
    std::printf(
        "descriptor limit %llu (could not raise it to %llu): a relayed connection "
        "takes two of the servers' descriptors, so fewer may be held\n",
        (unsigned long long)limit, (unsigned long long)want);
  }
  return limit;
}

struct Ports {
  unsigned short sink, echo, datagram, answer;  // the targets'
  std::vector<unsigned short> routes;           // the servers', one for each of kRoutes
  unsigned short relay, lean;                   // the reference relay's, the lean server's
  std::vector<unsigned short> start;            // the kStartServers started last
};

std::optional<Ports> PickPorts() {
  const std::vector<unsigned short> p = testing_support::FreeBenchPorts(10 + kStartServers);
  if (p.size() < 10u + kStartServers) return std::nullopt;
  return Ports{p[0],
               p[1],
               p[2],
               p[3],
               {p.begin() + 4, p.begin() + 8},
               p[8],
               p[9],
               {p.begin() + 10, p.end()}};
}

// ---- the targets' process

awaitable<void> Sink(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return;
  }
}

// Answers one request of kRequest bytes with the same bytes and closes, as
// a server that closes after each answer does.
constexpr std::size_t kRequest = 64;
awaitable<void> AnswerOnce(tcp::socket s) {
  char buf[kRequest];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), kAwait);
  if (!ec) co_await asio::async_write(s, asio::buffer(buf, n), kAwait);
}

template <awaitable<void> (*Serve)(tcp::socket)>
awaitable<void> AcceptAll(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(a.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

[[noreturn]] void RunTargets(const Ports& ports) {
  asio::io_context io;
  auto any = asio::ip::make_address("127.0.0.1");
  tcp::acceptor sink(io, {any, ports.sink}), echo(io, {any, ports.echo}),
      answer(io, {any, ports.answer});
  udp::socket u(io, {any, ports.datagram});
  u.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::co_spawn(io, AcceptAll<Sink>(sink), asio::detached);
  asio::co_spawn(io, AcceptAll<AnswerOnce>(answer), asio::detached);
  asio::co_spawn(io, testing_support::EchoAccept(echo), asio::detached);
  asio::co_spawn(io, testing_support::EchoDatagrams(u), asio::detached);
  io.run();
  _exit(0);
}

// ---- the servers' process

// Reports "ready" on `report_fd` once the routes' servers listen; starts the
// other servers when a byte arrives on `start_fd`, then reports how many, in
// how long and with how much memory.
[[noreturn]] void RunServers(const Ports& ports, int start_fd, int report_fd) {
#if __has_include("ss2/descriptors.h")
  // The targets are on loopback, and every client comes from one address
  // though it stands for many.
  ss2::Config settings;
  settings.allowLocalTargets = true;
  settings.pendingPerSource = 0;
  settings.natPerServer = 0;
  settings.natPerClient = 0;
#if __has_include("ss2/target_rules.h")
  // With PROXY_BENCH_RULES=N, N generated outbound rules are in force, read
  // from a file as the node reads its own; none matches the bench's targets.
  const char* rules = std::getenv("PROXY_BENCH_RULES");
  if (rules != nullptr && std::atoi(rules) > 0) {
    settings.targetRules = "/tmp/proxy_bench_rules." + std::to_string(getpid());
    std::ofstream(settings.targetRules)
        << bench_support::GeneratedRules(static_cast<std::size_t>(std::atoi(rules)));
  }
  ss2::Init(settings);
  const std::vector<std::string> problems = ss2::LoadTargetRules();
  if (!settings.targetRules.empty()) std::remove(settings.targetRules.c_str());
  if (!problems.empty()) {
    std::fprintf(stderr, "rules: %s\n", problems.front().c_str());
    _exit(1);
  }
#else
  ss2::Init(settings);
#endif
#else
  // A revision from before the target policy and the per-source caps, as
  // bench/ab builds them.
  ss2::Init();
#endif
  std::vector<std::shared_ptr<ss2::Flag>> keep;
  for (size_t i = 0; i < ports.routes.size(); ++i) {
    auto f = ss2::NewFlag(
        "ss://" + std::string(kRoutes[i]) + ":bench@:" + std::to_string(ports.routes[i]), 1, "");
    f->Speed = uint64_t{1} << 40;  // the rate limit is not what is measured
    if (platform::Error err = f->Run()) {
      std::fprintf(stderr, "%s: %s\n", kRoutes[i], err.Text().c_str());
      _exit(1);
    }
    keep.push_back(f);
  }
  char go = 0;
  if (write(report_fd, "ready\n", 6) != 6 || read(start_fd, &go, 1) != 1) _exit(1);
  close(start_fd);
  // Start-up of many users' servers at once, as a first synchronisation does.
  long rss_before = ProcStatus(getpid(), "VmRSS");
  auto begin = Clock::now();
  for (unsigned short p : ports.start) {
    auto f = ss2::NewFlag(
        "ss://AEAD_CHACHA20_POLY1305:user" + std::to_string(p) + "@:" + std::to_string(p), 1, "");
    if (!f->Run()) keep.push_back(f);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  std::string line = std::to_string(keep.size() - ports.routes.size()) + " " + std::to_string(ms) +
                     " " + std::to_string(ProcStatus(getpid(), "VmRSS") - rss_before) + "\n";
  if (write(report_fd, line.data(), line.size()) < 0) _exit(1);
  close(report_fd);
  for (;;) pause();
}

// Reads the servers' standard error, where their proxy log goes, until its
// writers are gone, as a service's journal would; a copy goes to this
// program's standard error with BENCH_LOG set.
[[noreturn]] void DrainLog(int fd) {
  const bool show = std::getenv("BENCH_LOG") != nullptr;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) _exit(0);
    if (show && write(2, buf, size_t(n)) < 0) _exit(0);
  }
}

// Reads a line from `fd` (or what comes before its end).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// The processes of the run besides this one.
struct Processes {
  Child targets, relay, lean, drain, servers;
  int report = -1;  // the servers' reports to this process
  int start = -1;   // a byte here starts the servers' other servers

  // Ends them: the drain ends once the servers' end of its pipe is gone.
  void Stop() {
    servers.Signal(SIGKILL, 10s);
    targets.Signal(SIGKILL, 10s);
    relay.Signal(SIGKILL, 10s);
    lean.Signal(SIGKILL, 10s);
    drain.Wait(10s);
  }
};

// Starts the targets, the reference relay, the lean server, the servers and
// the reader of their log (the lean server's goes there too), each in a
// process of its own, before this process has any thread (a failed pipe
// throws, as a failed fork does).
Processes StartProcesses(const Ports& ports) {
  Processes p;
  p.targets = Child::Fork([&] { RunTargets(ports); });
  p.relay = Child::Fork([&] { bench_support::RunReferenceRelay(ports.relay); });
  int log[2], report[2], start[2];
  if (pipe(log) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  p.drain = Child::Fork([&] {
    close(log[1]);
    DrainLog(log[0]);
  });
  close(log[0]);
  p.lean = Child::Fork([&] {
    if (dup2(log[1], 2) < 0) _exit(1);
    close(log[1]);
    bench_support::RunLeanServer(ports.lean, "bench");
  });
  if (pipe(report) != 0 || pipe(start) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  p.servers = Child::Fork([&] {
    close(report[0]);
    close(start[1]);
    if (dup2(log[1], 2) < 0) _exit(1);
    close(log[1]);
    RunServers(ports, start[0], report[1]);
  });
  close(log[1]);
  close(report[1]);
  close(start[0]);
  p.report = report[0];
  p.start = start[1];
  return p;
}

struct StartFigures {
  int count = 0;
  double ms = 0;
  long kb = 0;
};

// Has the servers' process start its other servers; what it reports.
std::optional<StartFigures> StartOtherServers(Processes& p) {
  if (write(p.start, "s", 1) != 1) return std::nullopt;
  close(p.start);
  const std::string report = ReadLine(p.report);
  close(p.report);
  StartFigures s;
  if (std::sscanf(report.c_str(), "%d %lf %ld", &s.count, &s.ms, &s.kb) != 3) return std::nullopt;
  return s;
}

// ---- the clients (this process)

struct Route {
  std::string key;  // its name in figures and on the command line
  std::string name;
  std::shared_ptr<const core::Cipher> cipher;  // null: straight to the target
  unsigned short port = 0;
  // Whose CPU seconds and context switches the route's figures count: its
  // relay's process, or for the straight route the clients' and the
  // target's together (its two ends, the two sockets a server handles for
  // each connection or round trip it relays).
  std::vector<pid_t> processes;
};

// The routes through a relay written for the bench rather than the servers.
bool Reference(const Route& r) { return r.key == "relay" || r.key == "lean"; }

// The mark of a figure that counts the ends' CPU.
std::string CpuLabel(const Route& r) { return r.cipher ? "" : "ends "; }

double Cpu(const Route& r) {
  double s = 0;
  for (pid_t p : r.processes) s += CpuSeconds(p);
  return s;
}

long Switches(const Route& r) {
  long n = 0;
  for (pid_t p : r.processes) n += ContextSwitches(p);
  return n;
}

struct Ends {
  tcp::endpoint sink, echo;
  udp::endpoint datagram;
  tcp::endpoint answer;  // answers once and closes
};

// What the parts measure with.
struct Bench {
  Options options;
  Ends ends;
  std::vector<Route> all_routes;
  std::vector<Route> routes;  // those of the command line: what bulk, short and udp measure
  pid_t servers = 0;
  rlim_t fd_limit = 0;
};

Bench MakeBench(const Options& options, const Ports& ports, const Processes& p, rlim_t fd_limit) {
  const pid_t servers = p.servers.Pid();
  const auto cipher = [](const char* name) { return *core::PickCipher(name, {}, "bench"); };
  std::vector<Route> all = {
      {"straight", "straight (reference)", nullptr, 0, {p.targets.Pid(), getpid()}},
      // Its clients speak as the pass-through route's do.
      {"relay", "reference relay", cipher("DUMMY"), ports.relay, {p.relay.Pid()}},
      {"lean", "lean server (AES-256)", cipher("AEAD_AES_256_GCM"), ports.lean, {p.lean.Pid()}}};
  for (size_t i = 0; i < ports.routes.size(); ++i) {
    all.push_back({kRoutes[i], kRoutes[i], cipher(kRoutes[i]), ports.routes[i], {servers}});
  }
  std::vector<Route> chosen;
  for (const Route& r : all) {
    if (options.routes.empty() || options.routes.count(r.key)) chosen.push_back(r);
  }
  const auto lo = asio::ip::make_address("127.0.0.1");
  return Bench{
      .options = options,
      .ends = {{lo, ports.sink}, {lo, ports.echo}, {lo, ports.datagram}, {lo, ports.answer}},
      .all_routes = std::move(all),
      .routes = std::move(chosen),
      .servers = servers,
      .fd_limit = fd_limit};
}

// Waits (at most 15 s) until the descriptors of `pid` are down to `base`: a
// relayed connection's target side outlives the client by the 5-second
// hand-over.
void Settle(pid_t pid, long base) {
  bench_support::WaitUntil([&] { return OpenFds(pid) <= base; }, 15s, 100ms);
}

template <class Endpoint>
std::string AddrOf(const Endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

awaitable<std::unique_ptr<platform::ByteStream>> Open(const Route& route, tcp::endpoint target) {
  if (route.cipher) {
    auto opened = co_await testing_support::OpenThroughNode(
        route.port, *route.cipher, testing_support::AddrBytes(AddrOf(target)));
    co_return opened ? std::move(*opened) : nullptr;
  }
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(target, kAwait);
  if (ec) co_return nullptr;
  s.set_option(tcp::no_delay(true));
  co_return std::make_unique<platform::TcpStream>(std::move(s));
}

// Runs `workers` coroutines `work(end)` on this thread, each meant to stop
// at `end`, `seconds` from now; the seconds until the last one returned.
template <class Work>
double RunFor(double seconds, int workers, Work work) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  asio::io_context io;
  for (int i = 0; i < workers; ++i) asio::co_spawn(io, work(end), asio::detached);
  const Clock::time_point begin = Clock::now();
  io.run();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Bytes per second into the sink over `conns` connections at once.
double Bulk(const Route& route, const Ends& ends, double seconds, int conns) {
  uint64_t sent = 0;
  double elapsed = RunFor(seconds, conns, [&](Clock::time_point end) -> awaitable<void> {
    auto stream = co_await Open(route, ends.sink);
    if (!stream) co_return;
    std::vector<char> chunk(64 * 1024, 'x');
    while (Clock::now() < end) {
      auto r = co_await stream->Write(asio::buffer(chunk));
      if (r.ec) break;
      sent += r.n;
    }
    stream->Close();
  });
  return double(sent) / elapsed;
}

// Bytes per second into the sink over one connection whose client writes
// `record`-byte records no faster than `pace` bytes per second, as a client
// does that sends what it has when it has it rather than in large writes.
double PacedRecords(const Route& route, const Ends& ends, double seconds, std::size_t record,
                    double pace) {
  uint64_t sent = 0;
  double elapsed = RunFor(seconds, 1, [&](Clock::time_point end) -> awaitable<void> {
    auto stream = co_await Open(route, ends.sink);
    if (!stream) co_return;
    std::vector<char> chunk(record, 'r');
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Clock::time_point begin = Clock::now();
    while (Clock::now() < end) {
      auto r = co_await stream->Write(asio::buffer(chunk));
      if (r.ec) break;
      sent += r.n;
      const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(double(sent) / pace));
      if (due > Clock::now()) {
        timer.expires_at(due);
        co_await timer.async_wait(kAwait);
      }
    }
    stream->Close();
  });
  return double(sent) / elapsed;
}

struct Rate {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, p999_ms = 0;
  uint64_t count = 0;
};

// Short connections to `target`, each one 64-byte exchange, from `workers`
// at once.
Rate Connections(const Route& route, tcp::endpoint target, double seconds, int workers) {
  std::vector<double> lat;
  double elapsed = RunFor(seconds, workers, [&](Clock::time_point end) -> awaitable<void> {
    std::string msg(kRequest, 'c'), got(kRequest, '\0');
    asio::steady_timer timeout(co_await asio::this_coro::executor);
    unsigned exchange = 0;  // tells a late timer of an earlier exchange apart
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      auto stream = co_await Open(route, target);
      if (!stream) co_return;
      co_await stream->Write(asio::buffer(msg));
      // A refused stream is held open without an answer (the replay
      // filter's rare false positive does that): it ends this worker, not
      // the run.
      timeout.expires_after(2s);
      timeout.async_wait([&, mine = ++exchange](boost::system::error_code ec) {
        if (!ec && mine == exchange) stream->Close();
      });
      auto r = co_await platform::ReadFull(*stream, asio::buffer(got));
      ++exchange;
      timeout.cancel();
      stream->Close();
      if (r.ec) co_return;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  });
  Rate r;
  r.count = lat.size();
  r.per_second = double(lat.size()) / elapsed;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    auto at = [&](std::size_t per_mille) {
      return lat[std::min(lat.size() - 1, lat.size() * per_mille / 1000)];
    };
    r.p50_ms = at(500);
    r.p99_ms = at(990);
    r.p999_ms = at(999);
  }
  return r;
}

// Datagram round trips of 1,000-byte payloads, one outstanding per worker.
Rate Datagrams(const Route& route, const Ends& ends, double seconds, int workers) {
  uint64_t done = 0;
  double elapsed = RunFor(seconds, workers, [&](Clock::time_point end) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<platform::PacketSocket> pc =
        std::make_unique<platform::UdpSocket>(udp::socket(ex, udp::endpoint(udp::v4(), 0)));
    udp::endpoint to = ends.datagram;
    std::string msg(1000, 'u');
    if (route.cipher) {
      pc = route.cipher->PacketConn(std::move(pc));
      to = udp::endpoint(asio::ip::make_address("127.0.0.1"), route.port);
      msg.insert(0, testing_support::AddrBytes(AddrOf(ends.datagram)));
    }
    std::vector<char> buf(2048);
    asio::steady_timer timeout(ex);
    while (Clock::now() < end) {
      if (pc->WriteTo(asio::buffer(msg), to).ec) break;
      // A lost datagram ends this worker, not the run.
      timeout.expires_after(1s);
      bool answered = false;
      timeout.async_wait([&](boost::system::error_code ec) {
        if (!ec && !answered) pc->Close();
      });
      auto r = co_await pc->ReadFrom(asio::buffer(buf));
      answered = true;
      timeout.cancel();
      if (r.ec) co_return;
      ++done;
    }
    pc->Close();
  });
  Rate r;
  r.count = done;
  r.per_second = double(done) / elapsed;
  return r;
}

// Opens `n` relayed connections (each one exchange, so the far side is
// connected) and holds them; the servers' resident memory per connection,
// and in `held` how many were open at once.
double IdleKbPerConnection(const Route& route, const Ends& ends, int n, pid_t servers,
                           int& held_count) {
  std::vector<std::unique_ptr<platform::ByteStream>> held;
  held.reserve(n);
  long before = ProcStatus(servers, "VmRSS");
  int opened = 0;
  std::string failure;
  asio::io_context io;
  auto worker = [&](int count) -> awaitable<void> {
    std::string msg(1, 'i'), got(1, '\0');
    for (int i = 0; i < count; ++i) {
      auto stream = co_await Open(route, ends.echo);
      if (!stream) {
        failure = "connect failed";
        co_return;
      }
      co_await stream->Write(asio::buffer(msg));
      auto r = co_await platform::ReadFull(*stream, asio::buffer(got));
      if (r.ec) {
        failure = r.ec.message();
        co_return;
      }
      held.push_back(std::move(stream));
      ++opened;
    }
  };
  const int workers = 50;
  for (int i = 0; i < workers; ++i) {
    asio::co_spawn(io, worker(n / workers + (i < n % workers ? 1 : 0)), asio::detached);
  }
  io.run();
  std::this_thread::sleep_for(500ms);
  long after = ProcStatus(servers, "VmRSS");
  if (opened < n) {
    std::printf("  (only %d of %d connections opened: %s)\n", opened, n, failure.c_str());
  }
  for (auto& s : held) s->Close();
  held.clear();
  io.restart();
  io.poll();
  held_count = opened;
  return opened ? double(after - before) / opened : 0;
}

// The crypto library opening 16 KiB chunks on one thread: CPU seconds per GB.
double CryptoFloor(const char* name) {
  const EVP_CIPHER* c = std::strstr(name, "CHACHA") ? EVP_chacha20_poly1305()
                        : std::strstr(name, "128")  ? EVP_aes_128_gcm()
                                                    : EVP_aes_256_gcm();
  unsigned char key[32] = {1}, nonce[12] = {2}, tag[16];
  std::vector<unsigned char> plain(16384, 'p'), sealed(16384), out(16384);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  EVP_DecryptInit_ex(ctx, c, nullptr, key, nullptr);
  uint64_t bytes = 0;
  auto begin = Clock::now();
  while (Clock::now() - begin < 500ms) {
    for (int i = 0; i < 64; ++i) {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(sealed.size()));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) std::abort();
      bytes += sealed.size();
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - begin).count();
  EVP_CIPHER_CTX_free(ctx);
  return s / (double(bytes) / 1e9);
}

// ---- the parts

// The crypto floor of each cipher route: printed, and by route key.
std::map<std::string, double> CryptoFloorPart(const Bench& b) {
  std::map<std::string, double> floor;
  std::printf("crypto floor (open, one thread), CPU s/GB:");
  for (const Route& r : b.routes) {
    if (!r.cipher || r.key == "DUMMY" || Reference(r)) continue;
    floor[r.key] = CryptoFloor(r.name.c_str());
    std::printf("  %s %.2f", r.name.c_str(), floor[r.key]);
  }
  std::printf("\n\n");
  return floor;
}

// The servers' resident memory per idle relayed connection, with 1,000 and
// with the command line's number held.
void IdlePart(const Bench& b) {
  const Route& aes256 = *std::find_if(b.all_routes.begin(), b.all_routes.end(),
                                      [](const Route& r) { return r.key == "AEAD_AES_256_GCM"; });
  const long base_fds = OpenFds(b.servers);
  for (int n : {1000, b.options.idle_max}) {
    if (n <= 0) continue;
    Settle(b.servers, base_fds);
    // Each held connection takes two of the servers' descriptors, which keep
    // a reserve below their limit (clients beyond it would wait, unserved,
    // in the listen queue).
#if __has_include("ss2/descriptors.h")
    const long reserve = long(ss2::Config{}.fdReserve);
#else
    const long reserve = 0;
#endif
    const long room = (long(b.fd_limit) - OpenFds(b.servers) - reserve - 8) / 2;
    if (n > room) {
      std::printf(
          "  (%d connections need %d of the servers' descriptors; %ld fit under the "
          "limit of %llu)\n",
          n, 2 * n, room, (unsigned long long)b.fd_limit);
      n = int(room);
    }
    int held = 0;
    double kb = IdleKbPerConnection(aes256, b.ends, n, b.servers, held);
    std::printf(
        "idle relayed connections (%s): %d held, %.1f KB resident each "
        "(target at most 16)\n",
        aes256.name.c_str(), held, kb);
    Figure("idle." + std::string(n == 1000 ? "1000" : "most") + ".kb_each", kb);
  }
  std::printf("\n");
  Settle(b.servers, base_fds);
}

// Throughput into the sink over 1 and 8 connections of 64 KiB writes, and
// the CPU it costs, against the crypto and relay floors.
void BulkPart(const Bench& b, const std::map<std::string, double>& floor) {
  const double seconds = b.options.seconds;
  std::printf("%-24s %10s %10s %10s %10s\n", "bulk into a sink", "1 conn", "CPU s/GB", "8 conns",
              "CPU s/GB");
  std::map<std::string, double> cpu_gb;
  for (const Route& r : b.routes) {
    double c0 = Cpu(r);
    double one = Bulk(r, b.ends, seconds, 1);
    double c1 = Cpu(r);
    double eight = Bulk(r, b.ends, seconds, 8);
    double c2 = Cpu(r);
    double gb1 = one * seconds / 1e9, gb8 = eight * seconds / 1e9;
    cpu_gb[r.key] = (c2 - c1) / gb8;
    Figure("bulk.1conn." + r.key + ".MBps", one / 1e6, false);
    Figure("bulk.8conns." + r.key + ".MBps", eight / 1e6, false);
    if (!r.cipher) {
      std::printf("%-24s %7.0f MB/s %10s %7.0f MB/s %10s\n", r.name.c_str(), one / 1e6, "-",
                  eight / 1e6, "-");
    } else {
      std::printf("%-24s %7.0f MB/s %10.2f %7.0f MB/s %10.2f\n", r.name.c_str(), one / 1e6,
                  (c1 - c0) / gb1, eight / 1e6, cpu_gb[r.key]);
      Figure("bulk.1conn." + r.key + ".cpu_s_per_GB", (c1 - c0) / gb1);
      Figure("bulk.8conns." + r.key + ".cpu_s_per_GB", cpu_gb[r.key]);
    }
  }
  if (cpu_gb.count("DUMMY")) {
    std::printf("  target: at most 1.0 CPU s/GB, and at most 1.3 x (crypto floor + relay floor):");
    for (const auto& [key, f] : floor) {
      std::printf("  %s %.2f", key.c_str(), 1.3 * (f + cpu_gb["DUMMY"]));
    }
    std::printf("\n");
  }
}

// Small records, each its own chunk and mostly its own segment: what a
// read, a wake-up and a write cost, rather than the bytes.
void RecordsPart(const Bench& b) {
  constexpr std::size_t kRecord = 1400;
  constexpr double kPace = 500e6 / 8;
  const double seconds = b.options.seconds;
  std::printf("\n%-24s %10s %10s\n", "1,400-byte records", "1 conn", "CPU s/GB");
  for (const Route& r : b.routes) {
    double c0 = Cpu(r);
    double rate = PacedRecords(r, b.ends, seconds, kRecord, kPace);
    double c1 = Cpu(r);
    Figure("bulk.1400B." + r.key + ".MBps", rate / 1e6, false);
    if (!r.cipher) {
      std::printf("%-24s %7.0f MB/s %10s\n", r.name.c_str(), rate / 1e6, "-");
      continue;
    }
    const double cpu = (c1 - c0) / (rate * seconds / 1e9);
    std::printf("%-24s %7.0f MB/s %10.2f\n", r.name.c_str(), rate / 1e6, cpu);
    Figure("bulk.1400B." + r.key + ".cpu_s_per_GB", cpu);
  }
  std::printf("  (paced at 500 Mbit/s)\n\n");
}

// Short connections from 16 clients at once and from 1 at a time, to two
// kinds of target. One answers and closes, as a server that closes after
// each answer does. The other (the echo) waits for the client to close
// first, which the servers don't pass on: they hold its side for the
// 5-second hand-over, then close both. A connection's cost runs on until
// then, so each figure takes the servers' CPU until their descriptors are
// back where they were, and the next route starts on a quiet process.
void ShortPart(const Bench& b) {
  // Descriptors of each route's process when it holds no connection.
  std::map<pid_t, long> base_fds;
  for (const Route& r : b.routes) {
    if (r.cipher) base_fds[r.processes.front()] = OpenFds(r.processes.front());
  }
  const std::pair<const char*, tcp::endpoint> kinds[] = {{"target closes", b.ends.answer},
                                                         {"client closes", b.ends.echo}};
  for (int workers : {16, 1}) {
    for (const auto& [kind, target] : kinds) {
      const std::string title =
          "short conns (" + std::to_string(workers) + "), " + std::string(kind);
      std::printf("%-32s %8s %7s %7s %7s %12s %10s\n", title.c_str(), "conns/s", "p50 ms", "p99 ms",
                  "p99.9", "CPU us/conn", "cs/conn");
      std::string key = kind;
      std::replace(key.begin(), key.end(), ' ', '-');
      key = "short." + key + "." + std::to_string(workers) + ".";
      for (const Route& r : b.routes) {
        double c0 = Cpu(r);
        long s0 = Switches(r);
        Rate c = Connections(r, target, b.options.seconds, workers);
        if (r.cipher) Settle(r.processes.front(), base_fds[r.processes.front()]);
        double c1 = Cpu(r);
        long s1 = Switches(r);
        const double n = double(std::max<uint64_t>(c.count, 1));
        const double us = (c1 - c0) / n * 1e6, cs = double(s1 - s0) / n;
        std::printf("%-32s %8.0f %7.2f %7.2f %7.2f %12s %10s\n", r.name.c_str(), c.per_second,
                    c.p50_ms, c.p99_ms, c.p999_ms, (CpuLabel(r) + std::to_string(int(us))).c_str(),
                    (CpuLabel(r) + std::to_string(cs).substr(0, 4)).c_str());
        Figure(key + r.key + ".conns_per_s", c.per_second, false);
        Figure(key + r.key + ".p50_ms", c.p50_ms);
        Figure(key + r.key + ".p99_ms", c.p99_ms);
        Figure(key + r.key + ".p999_ms", c.p999_ms);
        Figure(key + r.key + ".cpu_us", us);
        Figure(key + r.key + ".switches", cs);
      }
    }
  }
  std::printf(
      "  target: at most 60 CPU us per short connection (ends: the client's and the "
      "target's together)\n\n");
}

// Datagram round trips from 8 clients, on the routes that relay UDP.
void UdpPart(const Bench& b) {
  std::printf("%-24s %10s %12s\n", "datagram round trips (8)", "dgrams/s", "CPU us/dgram");
  for (const Route& r : b.routes) {
    if (Reference(r)) continue;  // they relay TCP only
    double c0 = Cpu(r);
    Rate d = Datagrams(r, b.ends, b.options.seconds, 8);
    double c1 = Cpu(r);
    const double us = d.count ? (c1 - c0) / double(d.count) * 1e6 : 0;
    const std::string gram_cpu = d.count ? CpuLabel(r) + std::to_string(us).substr(0, 5) : "-";
    std::printf("%-24s %10.0f %12s\n", r.name.c_str(), d.per_second, gram_cpu.c_str());
    Figure("udp.8." + r.key + ".dgrams_per_s", d.per_second, false);
    if (d.count) Figure("udp.8." + r.key + ".cpu_us", us);
  }
  std::printf(
      "  target: at most 10 CPU us per datagram (ends: the client's and the echo target's "
      "together)\n\n");
}

void PrintStart(const StartFigures& s) {
  std::printf("%d servers started in %.0f ms, %.1f MB resident (target under 1000 ms)\n", s.count,
              s.ms, s.kb / 1024.0);
  Figure("start.1000.ms", s.ms);
  Figure("start.1000.MB", s.kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = ParseOptions(argc, argv);
  if (!OpenFigures()) return 1;
  const rlim_t fd_limit = RaiseDescriptorLimitFor(options.idle_max);
  signal(SIGPIPE, SIG_IGN);
  // Ports first, processes next (before this process has any thread).
  const std::optional<Ports> ports = PickPorts();
  if (!ports) {
    std::fprintf(stderr, "not enough free ports\n");
    return 1;
  }
  Processes processes = StartProcesses(*ports);
  // The paced clients' timers fire when due, not up to 50 us later (this
  // process only: the servers keep the default).
  prctl(PR_SET_TIMERSLACK, 1UL);
  if (ReadLine(processes.report) != "ready\n") {
    std::fprintf(stderr, "the servers' process did not start\n");
    return 1;
  }
  const Bench bench = MakeBench(options, *ports, processes, fd_limit);
  std::printf("%u cores, %.1f s per figure; server CPU from /proc of the servers' process\n\n",
              std::thread::hardware_concurrency(), options.seconds);
  std::map<std::string, double> floor;
  if (options.Runs("bulk")) floor = CryptoFloorPart(bench);
  // Idle memory first: later parts grow the servers' heap, and connections
  // opened after them would only take back memory that the heap kept.
  // The other servers start after it, so that their descriptors leave room.
  if (options.Runs("idle")) IdlePart(bench);
  const std::optional<StartFigures> started = StartOtherServers(processes);
  if (!started) {
    std::fprintf(stderr, "the servers' process did not start its servers\n");
    return 1;
  }
  if (options.Runs("bulk")) {
    BulkPart(bench, floor);
    RecordsPart(bench);
  }
  if (options.Runs("short")) ShortPart(bench);
  if (options.Runs("udp")) UdpPart(bench);
  PrintStart(*started);
  processes.Stop();
  if (figures) std::fclose(figures);
  return 0;
}
