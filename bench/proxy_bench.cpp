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
// own: what a relay must spend at least), and the crypto library's own cost
// of opening the same bytes (the crypto floor).
//
// Usage: proxy_bench [seconds per figure, default 2] [idle connections, default 10000]
//                    [parts: some of bulk,short,udp,idle; default all]
//                    [routes: some of straight,relay,DUMMY,AEAD_AES_128_GCM,...; default all]
// With PROXY_BENCH_FIGURES=FILE set, every figure is also appended to FILE as
// a line "name<TAB>value<TAB>lower|higher" (the better way), for bench/ab.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/await.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"
#include "reference_relay.h"
#include "ss2/core/cipher.h"
#include "ss2/flag.h"
#include "ss2/log.h"
#include "ss2/socks/socks.h"
#include "testing/loopback.h"
#include "testing/memory_stream.h"

namespace {

namespace asio = boost::asio;
using testing_support::CpuSeconds;
using testing_support::OpenFds;
using testing_support::PortFree;
using testing_support::ProcStatus;

long RssKb(pid_t pid) { return ProcStatus(pid, "VmRSS"); }

// Context switches, voluntary and not, of the threads that `pid` runs now
// (each thread counts its own, and /proc/<thread id> reads like a process).
long ContextSwitches(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    const pid_t tid = std::atoi(it->path().filename().c_str());
    n += ProcStatus(tid, "voluntary_ctxt_switches") + ProcStatus(tid, "nonvoluntary_ctxt_switches");
  }
  return n;
}
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::kAwait;

const char* const kRoutes[] = {"DUMMY", "AEAD_AES_128_GCM", "AEAD_AES_256_GCM",
                               "AEAD_CHACHA20_POLY1305"};
constexpr int kStartServers = 1000;

// The machine-readable copy of every figure, when asked for.
FILE* figures = nullptr;
void Figure(const std::string& name, double value, bool lower_is_better = true) {
  if (figures) {
    std::fprintf(figures, "%s\t%.6g\t%s\n", name.c_str(), value,
                 lower_is_better ? "lower" : "higher");
  }
}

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

std::vector<unsigned short> FreePorts(int n, unsigned short from) {
  std::vector<unsigned short> out;
  for (unsigned p = from; p < 65000 && int(out.size()) < n; ++p) {
    if (PortFree(static_cast<unsigned short>(p))) out.push_back(static_cast<unsigned short>(p));
  }
  return out;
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

[[noreturn]] void RunTargets(unsigned short sink_port, unsigned short echo_port,
                             unsigned short udp_port, unsigned short answer_port) {
  asio::io_context io;
  auto any = asio::ip::make_address("127.0.0.1");
  tcp::acceptor sink(io, {any, sink_port}), echo(io, {any, echo_port}),
      answer(io, {any, answer_port});
  udp::socket u(io, {any, udp_port});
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
[[noreturn]] void RunServers(const std::vector<unsigned short>& route_ports,
                             const std::vector<unsigned short>& start_ports, int start_fd,
                             int report_fd) {
#if __has_include("ss2/descriptors.h")
  // The targets are on loopback, and every client comes from one address
  // though it stands for many.
  ss2::Config settings;
  settings.allowLocalTargets = true;
  settings.pendingPerSource = 0;
  settings.natPerServer = 0;
  settings.natPerClient = 0;
  ss2::Init(settings);
#else
  // A revision from before the target policy and the per-source caps, as
  // bench/ab builds them.
  ss2::Init();
#endif
  std::vector<std::shared_ptr<ss2::Flag>> keep;
  for (size_t i = 0; i < route_ports.size(); ++i) {
    auto f = ss2::NewFlag(
        "ss://" + std::string(kRoutes[i]) + ":bench@:" + std::to_string(route_ports[i]), 1, "");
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
  long rss_before = RssKb(getpid());
  auto begin = Clock::now();
  for (unsigned short p : start_ports) {
    auto f = ss2::NewFlag(
        "ss://AEAD_CHACHA20_POLY1305:user" + std::to_string(p) + "@:" + std::to_string(p), 1, "");
    if (!f->Run()) keep.push_back(f);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  std::string line = std::to_string(keep.size() - route_ports.size()) + " " + std::to_string(ms) +
                     " " + std::to_string(RssKb(getpid()) - rss_before) + "\n";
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

// ---- the clients (this process)

struct Route {
  std::string key;  // its name in figures and on the command line
  std::string name;
  std::shared_ptr<const core::Cipher> cipher;  // null: straight to the target
  unsigned short port = 0;
  pid_t process = 0;  // whose CPU the route's figures count; 0: the ends'
};

struct Ends {
  tcp::endpoint sink, echo;
  udp::endpoint datagram;
  tcp::endpoint answer;  // answers once and closes
};

std::string AddrOf(const asio::ip::address& a, unsigned short port) {
  return a.to_string() + ":" + std::to_string(port);
}

awaitable<std::unique_ptr<platform::ByteStream>> Open(const Route& route, tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  tcp::endpoint to =
      route.cipher ? tcp::endpoint(asio::ip::make_address("127.0.0.1"), route.port) : target;
  auto [ec] = co_await s.async_connect(to, kAwait);
  if (ec) co_return nullptr;
  s.set_option(tcp::no_delay(true));
  std::unique_ptr<platform::ByteStream> stream =
      std::make_unique<platform::TcpStream>(std::move(s));
  if (!route.cipher) co_return stream;
  stream = route.cipher->StreamConn(std::move(stream));
  socks::Addr addr = socks::ParseAddr(AddrOf(target.address(), target.port()));
  co_await stream->Write(asio::buffer(addr.data(), addr.size()));
  co_return stream;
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
      socks::Addr addr = socks::ParseAddr(AddrOf(ends.datagram.address(), ends.datagram.port()));
      msg.insert(0, reinterpret_cast<const char*>(addr.data()), addr.size());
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
  long before = RssKb(servers);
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
  long after = RssKb(servers);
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  int idle_max = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::set<std::string> parts = ListOf(argc > 3 ? argv[3] : "");
  const std::set<std::string> route_keys = ListOf(argc > 4 ? argv[4] : "");
  auto runs = [&](const char* part) { return parts.empty() || parts.count(part) > 0; };
  if (const char* path = std::getenv("PROXY_BENCH_FIGURES")) {
    figures = std::fopen(path, "a");
    if (!figures) {
      std::fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    std::setvbuf(figures, nullptr, _IOLBF, 0);
  }
  // Each held connection takes two descriptors in the servers' process, one
  // in each other; the servers' listeners and the connections of earlier
  // figures still winding down take more.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = rlim_t(idle_max) * 3 + 2 * kStartServers + 16384;
  if (lim.rlim_max < want) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);
  if (lim.rlim_cur < want) {
    std::printf(
        "descriptor limit %llu (could not raise it to %llu): a relayed connection "
        "takes two of the servers' descriptors, so fewer may be held\n",
        (unsigned long long)lim.rlim_cur, (unsigned long long)want);
  }

  // Ports first, processes next (before this process has any thread).
  std::vector<unsigned short> ports = FreePorts(9 + kStartServers, testing_support::kBenchPorts);
  if (ports.size() < 9u + kStartServers) {
    std::fprintf(stderr, "not enough free ports\n");
    return 1;
  }
  std::vector<unsigned short> route_ports(ports.begin() + 4, ports.begin() + 8);
  const unsigned short relay_port = ports[8];
  std::vector<unsigned short> start_ports(ports.begin() + 9, ports.end());
  pid_t targets = fork();
  if (targets == 0) RunTargets(ports[0], ports[1], ports[2], ports[3]);
  pid_t relay = fork();
  if (relay == 0) bench_support::RunReferenceRelay(relay_port);
  int log[2];
  if (pipe(log) != 0) return 1;
  pid_t drain = fork();
  if (drain == 0) {
    close(log[1]);
    DrainLog(log[0]);
  }
  close(log[0]);
  int report[2], start[2];
  if (pipe(report) != 0 || pipe(start) != 0) return 1;
  pid_t servers = fork();
  if (servers == 0) {
    close(report[0]);
    close(start[1]);
    if (dup2(log[1], 2) < 0) _exit(1);
    close(log[1]);
    RunServers(route_ports, start_ports, start[0], report[1]);
  }
  close(log[1]);
  close(report[1]);
  close(start[0]);
  // The paced clients' timers fire when due, not up to 50 us later (this
  // process only: the servers keep the default).
  prctl(PR_SET_TIMERSLACK, 1UL);
  auto stop_children = [&] {
    kill(servers, SIGKILL);
    kill(targets, SIGKILL);
    kill(relay, SIGKILL);
    waitpid(servers, nullptr, 0);
    waitpid(targets, nullptr, 0);
    waitpid(relay, nullptr, 0);
    waitpid(drain, nullptr, 0);  // ends with the servers' end of its pipe
  };
  // Reads the servers' report up to `until` (a line, or the end).
  std::string reported;
  auto read_report = [&](char until) {
    char c;
    while (read(report[0], &c, 1) == 1) {
      reported += c;
      if (c == until) break;
    }
  };
  read_report('\n');
  if (reported != "ready\n") {
    std::fprintf(stderr, "the servers' process did not start\n");
    stop_children();
    return 1;
  }
  // Waits (at most 15 s) until the descriptors of `pid` (the servers
  // unless named) are down to `base`: a relayed connection's target side
  // outlives the client by the 5-second hand-over.
  auto settle = [&](long base, pid_t pid = 0) {
    if (pid == 0) pid = servers;
    const auto settle_end = Clock::now() + 15s;
    while (OpenFds(pid) > base && Clock::now() < settle_end) {
      std::this_thread::sleep_for(100ms);
    }
  };

  auto lo = asio::ip::make_address("127.0.0.1");
  Ends ends{{lo, ports[0]}, {lo, ports[1]}, {lo, ports[2]}, {lo, ports[3]}};
  std::vector<Route> all_routes = {
      {"straight", "straight (reference)", nullptr, 0},
      // Its clients speak as the pass-through route's do.
      {"relay", "reference relay", *core::PickCipher("DUMMY", {}, "bench"), relay_port, relay}};
  for (size_t i = 0; i < route_ports.size(); ++i) {
    all_routes.push_back({kRoutes[i], kRoutes[i], *core::PickCipher(kRoutes[i], {}, "bench"),
                          route_ports[i], servers});
  }
  // The routes that the bulk, short and datagram parts measure.
  std::vector<Route> routes;
  for (const Route& r : all_routes) {
    if (route_keys.empty() || route_keys.count(r.key)) routes.push_back(r);
  }
  auto is_aead = [](const Route& r) { return r.cipher && r.key != "DUMMY" && r.key != "relay"; };

  std::printf("%u cores, %.1f s per figure; server CPU from /proc of the servers' process\n\n",
              std::thread::hardware_concurrency(), seconds);
  std::map<std::string, double> floor;
  if (runs("bulk")) {
    std::printf("crypto floor (open, one thread), CPU s/GB:");
    for (const Route& r : routes) {
      if (!is_aead(r)) continue;
      floor[r.key] = CryptoFloor(r.name.c_str());
      std::printf("  %s %.2f", r.name.c_str(), floor[r.key]);
    }
    std::printf("\n\n");
  }

  // Idle memory first: later parts grow the servers' heap, and connections
  // opened after them would only take back memory that the heap kept.
  // The other servers start after it, so that their descriptors leave room.
  const Route& aes256 = *std::find_if(all_routes.begin(), all_routes.end(),
                                      [](const Route& r) { return r.key == "AEAD_AES_256_GCM"; });
  const long idle_base_fds = OpenFds(servers);
  for (int n : {1000, idle_max}) {
    if (!runs("idle")) break;
    if (n <= 0) continue;
    settle(idle_base_fds);
    // Each held connection takes two of the servers' descriptors, which keep
    // a reserve below their limit (clients beyond it would wait, unserved,
    // in the listen queue).
#if __has_include("ss2/descriptors.h")
    const long reserve = long(ss2::Config{}.fdReserve);
#else
    const long reserve = 0;
#endif
    const long room = (long(lim.rlim_cur) - OpenFds(servers) - reserve - 8) / 2;
    if (n > room) {
      std::printf(
          "  (%d connections need %d of the servers' descriptors; %ld fit under the "
          "limit of %llu)\n",
          n, 2 * n, room, (unsigned long long)lim.rlim_cur);
      n = int(room);
    }
    int held = 0;
    double kb = IdleKbPerConnection(aes256, ends, n, servers, held);
    std::printf(
        "idle relayed connections (%s): %d held, %.1f KB resident each "
        "(target at most 16)\n",
        aes256.name.c_str(), held, kb);
    Figure("idle." + std::string(n == 1000 ? "1000" : "most") + ".kb_each", kb);
  }
  if (runs("idle")) std::printf("\n");
  settle(idle_base_fds);

  if (write(start[1], "s", 1) != 1) return 1;
  close(start[1]);
  reported.clear();
  read_report('\0');
  close(report[0]);
  int started_count = 0;
  double start_ms = 0;
  long start_kb = 0;
  if (std::sscanf(reported.c_str(), "%d %lf %ld", &started_count, &start_ms, &start_kb) != 3) {
    std::fprintf(stderr, "the servers' process did not start its servers\n");
    stop_children();
    return 1;
  }

  // The CPU seconds and context switches a route's figure counts: its
  // relay's process, or for the straight route the clients' and the
  // target's together (its two ends, the two sockets a server handles for
  // each connection or round trip it relays), marked "ends".
  auto cpu = [&](const Route& r) {
    return r.process ? CpuSeconds(r.process) : CpuSeconds(targets) + CpuSeconds(getpid());
  };
  auto switches = [&](const Route& r) {
    return r.process ? ContextSwitches(r.process)
                     : ContextSwitches(targets) + ContextSwitches(getpid());
  };
  auto cpu_label = [](const Route& r) { return std::string(r.process ? "" : "ends "); };

  if (runs("bulk")) {
    std::printf("%-24s %10s %10s %10s %10s\n", "bulk into a sink", "1 conn", "CPU s/GB", "8 conns",
                "CPU s/GB");
    std::map<std::string, double> cpu_gb;
    for (const Route& r : routes) {
      double c0 = cpu(r);
      double one = Bulk(r, ends, seconds, 1);
      double c1 = cpu(r);
      double eight = Bulk(r, ends, seconds, 8);
      double c2 = cpu(r);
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
      std::printf(
          "  target: at most 1.0 CPU s/GB, and at most 1.3 x (crypto floor + relay floor):");
      for (const auto& [key, f] : floor) {
        std::printf("  %s %.2f", key.c_str(), 1.3 * (f + cpu_gb["DUMMY"]));
      }
      std::printf("\n");
    }
    // Small records, each its own chunk and mostly its own segment: what a
    // read, a wake-up and a write cost, rather than the bytes.
    constexpr std::size_t kRecord = 1400;
    constexpr double kPace = 500e6 / 8;
    std::printf("\n%-24s %10s %10s\n", "1,400-byte records", "1 conn", "CPU s/GB");
    for (const Route& r : routes) {
      double c0 = cpu(r);
      double rate = PacedRecords(r, ends, seconds, kRecord, kPace);
      double c1 = cpu(r);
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

  if (runs("short")) {
    // Two kinds of target. One answers and closes, as a server that closes
    // after each answer does. The other (the echo) waits for the client to
    // close first, which the servers don't pass on: they hold its side for
    // the 5-second hand-over, then close both. A connection's cost runs on
    // until then, so each figure takes the servers' CPU until their
    // descriptors are back where they were, and the next route starts on a
    // quiet process.
    const long base_fds = OpenFds(servers), relay_base_fds = OpenFds(relay);
    const std::pair<const char*, tcp::endpoint> kinds[] = {{"target closes", ends.answer},
                                                           {"client closes", ends.echo}};
    for (int workers : {16, 1}) {
      for (const auto& [kind, target] : kinds) {
        const std::string title =
            "short conns (" + std::to_string(workers) + "), " + std::string(kind);
        std::printf("%-32s %8s %7s %7s %7s %12s %10s\n", title.c_str(), "conns/s", "p50 ms",
                    "p99 ms", "p99.9", "CPU us/conn", "cs/conn");
        std::string key = kind;
        std::replace(key.begin(), key.end(), ' ', '-');
        key = "short." + key + "." + std::to_string(workers) + ".";
        for (const Route& r : routes) {
          double c0 = cpu(r);
          long s0 = switches(r);
          Rate c = Connections(r, target, seconds, workers);
          if (r.process == relay) {
            settle(relay_base_fds, relay);
          } else {
            settle(base_fds);
          }
          double c1 = cpu(r);
          long s1 = switches(r);
          const double n = double(std::max<uint64_t>(c.count, 1));
          const double us = (c1 - c0) / n * 1e6, cs = double(s1 - s0) / n;
          std::printf("%-32s %8.0f %7.2f %7.2f %7.2f %12s %10s\n", r.name.c_str(), c.per_second,
                      c.p50_ms, c.p99_ms, c.p999_ms,
                      (cpu_label(r) + std::to_string(int(us))).c_str(),
                      (cpu_label(r) + std::to_string(cs).substr(0, 4)).c_str());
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

  if (runs("udp")) {
    std::printf("%-24s %10s %12s\n", "datagram round trips (8)", "dgrams/s", "CPU us/dgram");
    for (const Route& r : routes) {
      if (r.process == relay) continue;  // it relays TCP only
      double c0 = cpu(r);
      Rate d = Datagrams(r, ends, seconds, 8);
      double c1 = cpu(r);
      const double us = d.count ? (c1 - c0) / double(d.count) * 1e6 : 0;
      const std::string gram_cpu = d.count ? cpu_label(r) + std::to_string(us).substr(0, 5) : "-";
      std::printf("%-24s %10.0f %12s\n", r.name.c_str(), d.per_second, gram_cpu.c_str());
      Figure("udp.8." + r.key + ".dgrams_per_s", d.per_second, false);
      if (d.count) Figure("udp.8." + r.key + ".cpu_us", us);
    }
    std::printf(
        "  target: at most 10 CPU us per datagram (ends: the client's and the echo target's "
        "together)\n\n");
  }

  std::printf("%d servers started in %.0f ms, %.1f MB resident (target under 1000 ms)\n",
              started_count, start_ms, start_kb / 1024.0);
  Figure("start.1000.ms", start_ms);
  Figure("start.1000.MB", start_kb / 1024.0);
  stop_children();
  if (figures) std::fclose(figures);
  return 0;
}
