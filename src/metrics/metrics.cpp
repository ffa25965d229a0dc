/*
 * Keeps the process's Prometheus metrics in one registry and renders them as text. F() makes the
 * registry and its families on first use; the event functions then raise counters at once, while
 * Exposition fills the gauges from its argument and from /proc before it serializes. The series of
 * a user's server have a lifetime of their own: ForServer hands out a shared handle, the end of
 * the last one marks the counters as retired, and a later scrape or DropRetiredServers removes
 * them. Exposition takes `scrape_mu` before `servers_mu`, and code that needs both must keep that
 * order.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// A second of the panel's: fast on a loopback panel, up to the 30 s time-out.
const prometheus::Histogram::BucketBoundaries kPanelBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                               0.5,   1,    2.5,   5,    10,  30};

// A lookup's: a cache's answer on this host, or a query that may wait out time-outs.
const prometheus::Histogram::BucketBoundaries kLookupBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// A family registered in `r`, and the one series of a family without labels.
template <class Builder>
auto& Family(Builder builder, prometheus::Registry& r, const char* name, const char* help) {
  // The registry owns the family, so the reference is good for as long as the registry lives.
  return builder.Name(name).Help(help).Register(r);
}
prometheus::Counter& OneCounter(prometheus::Registry& r, const char* name, const char* help) {
  // Adding the empty label set makes the series now, so it is exposed as 0 before its first event.
  return Family(BuildCounter(), r, name, help).Add({});
}
prometheus::Gauge& OneGauge(prometheus::Registry& r, const char* name, const char* help) {
  return Family(BuildGauge(), r, name, help).Add({});
}

struct Families {
  // Must stay the first member: members are initialized in the order of declaration, and the
  // references below are made from it.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& relayed =
      Family(BuildCounter(), registry, "tolvek_relayed_bytes_total",
             "Plaintext bytes relayed; up is client to target");
  prometheus::Family<prometheus::Counter>& connections =
      Family(BuildCounter(), registry, "tolvek_tcp_connections_total",
             "TCP connections accepted by users' servers");
  prometheus::Gauge& open =
      OneGauge(registry, "tolvek_tcp_connections_open", "TCP connections being handled now");
  prometheus::Family<prometheus::Counter>& refused =
      Family(BuildCounter(), registry, "tolvek_refused_streams_total",
             "TCP streams whose first bytes failed, by reason");
  prometheus::Gauge& nat =
      OneGauge(registry, "tolvek_udp_nat_entries", "UDP NAT entries, over every server");
  prometheus::Family<prometheus::Gauge>& servers =
      Family(BuildGauge(), registry, "tolvek_servers", "Users' servers by state");
  prometheus::Family<prometheus::Counter>& panel_requests =
      Family(BuildCounter(), registry, "tolvek_panel_requests_total",
             "Requests to the panel by endpoint and outcome");
  prometheus::Family<prometheus::Histogram>& panel_duration =
      Family(BuildHistogram(), registry, "tolvek_panel_request_duration_seconds",
             "Duration of requests to the panel");
  prometheus::Family<prometheus::Counter>& lookups =
      Family(BuildCounter(), registry, "tolvek_dns_lookups_total",
             "Name lookups of proxy targets by outcome");
  prometheus::Histogram& lookup_duration =
      Family(BuildHistogram(), registry, "tolvek_dns_lookup_duration_seconds",
             "Duration of name lookups that went to DNS (or the hosts file)")
          .Add({}, kLookupBuckets);
  prometheus::Counter& cache_hits =
      OneCounter(registry, "tolvek_dns_cache_hits_total", "Name lookups answered from the cache");
  prometheus::Gauge& carried =
      OneGauge(registry, "tolvek_report_carried_entries",
               "Report entries that never reached the panel, kept for the next report");
  prometheus::Family<prometheus::Counter>& denied =
      Family(BuildCounter(), registry, "tolvek_target_denials_total",
             "Targets that an outbound rule denied, by the rule's line and protocol");
  prometheus::Gauge& rules = OneGauge(registry, "tolvek_target_rules", "Outbound rules in force");
  prometheus::Family<prometheus::Counter>& rule_loads =
      Family(BuildCounter(), registry, "tolvek_target_rules_loads_total",
             "Loads of the outbound rules file, by outcome");
  prometheus::Counter& cpu = OneCounter(registry, "process_cpu_seconds_total",
                                        "User and system CPU time spent, in seconds");
  prometheus::Gauge& rss =
      OneGauge(registry, "process_resident_memory_bytes", "Resident memory size in bytes");
  prometheus::Gauge& fds = OneGauge(registry, "process_open_fds", "Open file descriptors");
  prometheus::Gauge& max_fds =
      OneGauge(registry, "process_max_fds", "Maximum number of open file descriptors");
  prometheus::Gauge& start = OneGauge(registry, "process_start_time_seconds",
                                      "Start time of the process since the Unix epoch, in seconds");

  // tolvek_refused_streams_total by Refusal, made at once: a refusal costs no lookup.
  std::array<prometheus::Counter*, 4> refused_by{
      &refused.Add({{"reason", "short"}}), &refused.Add({{"reason", "authentication"}}),
      &refused.Add({{"reason", "repeated_salt"}}), &refused.Add({{"reason", "address"}})};

  // tolvek_dns_lookups_total by LookupOutcome, made at once likewise.
  std::array<prometheus::Counter*, 4> lookups_by{
      &lookups.Add({{"outcome", "ok"}}), &lookups.Add({{"outcome", "not_found"}}),
      &lookups.Add({{"outcome", "timeout"}}), &lookups.Add({{"outcome", "error"}})};

  // One user's server: its counters and the handles' shared part while any is held; once
  // none is, since when, and whether a scrape has begun since.
  struct Server {
    // The registry owns the counters behind these pointers; they are valid until DropLocked
    // removes the series.
    ServerMeters meters{};
    // Weak, so that the map does not keep the handle alive; once expired, nobody counts on this
    // server.
    std::weak_ptr<const ServerMeters> held;
    // Set by the handle's deleter and cleared by ForServer when the server is taken up again.
    std::optional<std::chrono::steady_clock::time_point> retired;
    bool scraped = false;
  };
  using ServerKey = std::pair<uint64_t, uint64_t>;
  std::mutex servers_mu;  // guards by_server
  std::map<ServerKey, Server> by_server;

  // Removes the series of `it`, which no handle holds. Under servers_mu.
  void DropLocked(std::map<ServerKey, Server>::iterator it) {
    // A reference into the entry, so the series have to be removed before the entry is erased.
    const ServerMeters& m = it->second.meters;
    for (prometheus::Counter* c : {m.tcp_up, m.tcp_down, m.udp_up, m.udp_down}) relayed.Remove(c);
    connections.Remove(m.connections);
    by_server.erase(it);
  }

  std::mutex scrape_mu;  // one scrape at a time sets the gauges and the CPU counter

  Families() {
    // The wall clock at the first call of F(), cut to whole seconds.
    start.Set(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()));
  }
};

// Made on first use and never destroyed: at exit the data plane stops only after the statics
// made after it are gone, and its connections count until then.
Families& F() {
  // A local static is initialized once even if several threads race to the first call.
  static Families& f = *new Families;
  return f;
}

// CPU seconds and resident bytes from /proc/self/stat.
void ReadProcessStat(double& cpu_seconds, double& resident_bytes) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command name, which is in parentheses and may hold blanks.
  const size_t close = text.rfind(')');
  // A file that could not be opened gives an empty text and ends here, with both outputs left as
  // the caller set them.
  if (close == std::string::npos) return;
  // Skips the parenthesis and the blank after it: "12 (a b) S 1" leaves "S 1", which starts at
  // field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0, rss = 0;
  // Fields 3 on: state is field 3; utime 14, stime 15, rss 24.
  for (int i = 3; i <= 24 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
    if (i == 24) rss = std::stoull(field);
  }
  // The kernel gives CPU time in clock ticks and resident memory in pages. At 100 ticks per
  // second, 250 ticks are 2.5 s; with pages of 4096 bytes, 1000 pages are 4096000 bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  cpu_seconds = static_cast<double>(utime + stime) / ticks;
  resident_bytes = static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd. The error-code overloads make a failure end the loop
// instead of throwing, so an unreadable directory gives 0.
double OpenFds() {
  std::error_code ec;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

// Finds or makes the entry of this user and port. While a handle is held, callers share it; an
// entry without one gets a new handle over its old counters, so a restart counts on from the old
// values. Series are added for a fresh entry only.
std::shared_ptr<const ServerMeters> ForServer(uint64_t uid, uint64_t port) {
  Families& f = F();
  // Has to come before the lock, since it takes the same mutex, which is not recursive. An entry
  // past its grace goes here, and the server then starts again from 0.
  DropRetiredServers(std::chrono::steady_clock::now());
  std::lock_guard lk(f.servers_mu);
  const Families::ServerKey key{uid, port};
  auto [it, fresh] = f.by_server.try_emplace(key);
  Families::Server& server = it->second;
  if (auto held = server.held.lock()) return held;
  if (fresh) {
    const std::string u = std::to_string(uid), p = std::to_string(port);
    auto relayed = [&](const char* protocol, const char* direction) {
      return &f.relayed.Add(
          {{"uid", u}, {"port", p}, {"protocol", protocol}, {"direction", direction}});
    };
    server.meters =
        ServerMeters{relayed("tcp", "up"), relayed("tcp", "down"), relayed("udp", "up"),
                     relayed("udp", "down"), &f.connections.Add({{"uid", u}, {"port", p}})};
  }
  // The server is in use again; left set, this would let the next scrape or sweep remove counters
  // that the new handle points to.
  server.retired.reset();
  // The last handle's end retires the counters, unless a new handle was made meanwhile. Entries
  // of the map stay where they are, and this one stays until it is retired.
  std::shared_ptr<const ServerMeters> held(&server.meters, [&f, key](const ServerMeters*) {
    // Runs in whichever thread lets the last handle go, so a handle must not be released while
    // that thread holds `servers_mu`.
    std::lock_guard lk(f.servers_mu);
    auto it = f.by_server.find(key);
    // Before this lock is taken, another handle may have been made and still be held, or have been
    // made, released and its entry dropped. The first case shows as a live `held`, the second as a
    // missing key.
    if (it == f.by_server.end() || !it->second.held.expired()) return;
    it->second.retired = std::chrono::steady_clock::now();
    // Clears a mark left from an earlier retirement; otherwise a scrape under way could drop
    // counts that it has not shown.
    it->second.scraped = false;
  });
  server.held = held;
  return held;
}

void DropRetiredServers(std::chrono::steady_clock::time_point now) {
  Families& f = F();
  std::lock_guard lk(f.servers_mu);
  for (auto it = f.by_server.begin(); it != f.by_server.end();) {
    // Taken before the drop, which invalidates `it` but no other iterator of the map.
    const auto next = std::next(it);
    // The limit is inclusive: an entry goes as soon as the full grace has passed since its
    // retirement.
    if (it->second.retired && *it->second.retired + kRetiredGrace <= now) f.DropLocked(it);
    it = next;
  }
}

void Add(prometheus::Counter* counter, uint64_t amount) {
  // Counters hold doubles, which are exact for whole numbers up to 2^53.
  if (counter != nullptr && amount != 0) counter->Increment(static_cast<double>(amount));
}

void StreamRefused(Refusal reason) {
  // The enumerator is the index, so `refused_by` must list its reasons in the order of Refusal:
  // kRepeatedSalt is 2, the third entry. A new reason needs an entry there as well.
  F().refused_by[static_cast<std::size_t>(reason)]->Increment();
}

void PanelRequest(std::string_view path, std::string_view outcome,
                  std::chrono::steady_clock::duration took) {
  Families& f = F();
  const std::string p(path);
  // Add returns the existing series when the labels are known and makes it otherwise, so a path or
  // outcome needs no registration beforehand.
  f.panel_requests.Add({{"path", p}, {"outcome", std::string(outcome)}}).Increment();
  // Observed in seconds: 30 ms is 0.03 and first falls within the 0.05 bucket.
  f.panel_duration.Add({{"path", p}}, kPanelBuckets)
      .Observe(std::chrono::duration<double>(took).count());
}

void NameLookup(LookupOutcome outcome, bool cached, std::chrono::steady_clock::duration took) {
  Families& f = F();
  f.lookups_by[static_cast<std::size_t>(outcome)]->Increment();
  // A lookup goes to exactly one side, so the hits and the histogram's count together make up the
  // lookups of all outcomes. `took` is ignored for a hit.
  if (cached) {
    f.cache_hits.Increment();
  } else {
    f.lookup_duration.Observe(std::chrono::duration<double>(took).count());
  }
}

void TargetDenied(uint32_t line, std::string_view protocol) {
  F().denied.Add({{"rule", std::to_string(line)}, {"protocol", std::string(protocol)}}).Increment();
}

void TargetRulesLoaded(bool ok, std::size_t rules) {
  Families& f = F();
  f.rule_loads.Add({{"outcome", ok ? "ok" : "failed"}}).Increment();
  // A failed load leaves the gauge alone: after 12 rules were put in force, it still shows 12.
  if (ok) f.rules.Set(static_cast<double>(rules));
}

std::string Exposition(const NodeState& state) {
  Families& f = F();
  // Without this, two scrapes could read the same CPU value and both add the difference, or mix
  // their gauges.
  std::lock_guard lk(f.scrape_mu);
  f.open.Set(static_cast<double>(state.tcp_connections_open));
  f.nat.Set(static_cast<double>(state.udp_nat_entries));
  f.servers.Add({{"state", "running"}}).Set(static_cast<double>(state.servers_running));
  f.servers.Add({{"state", "stopped"}}).Set(static_cast<double>(state.servers_stopped));
  f.servers.Add({{"state", "failed"}}).Set(static_cast<double>(state.servers_failed));
  f.carried.Set(static_cast<double>(state.report_carried_entries));
  double cpu = 0, rss = 0;
  ReadProcessStat(cpu, rss);
  // A counter can only go up, so it gets the difference: at 12.5 with 12.75 read, 0.25 is added. A
  // failed read leaves `cpu` at 0 and adds nothing.
  if (cpu > f.cpu.Value()) f.cpu.Increment(cpu - f.cpu.Value());
  f.rss.Set(rss);
  f.fds.Set(OpenFds());
  rlimit limit{};
  // This is the soft limit, the one in force; if the call fails, the gauge keeps its last value.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.max_fds.Set(static_cast<double>(limit.rlim_cur));

  // Servers retired before this scrape show their last counts in it, and go after it.
  {
    std::lock_guard servers(f.servers_mu);
    // Marked before collecting: a server that retires after this point may have counted past what
    // the text shows, so it stays unmarked and waits for the next scrape.
    for (auto& [key, server] : f.by_server) server.scraped = server.retired.has_value();
  }
  std::ostringstream out;
  // `servers_mu` is free meanwhile, so servers can start and stop during a slow serialization.
  prometheus::TextSerializer().Serialize(out, f.registry.Collect());
  {
    std::lock_guard servers(f.servers_mu);
    for (auto it = f.by_server.begin(); it != f.by_server.end();) {
      const auto next = std::next(it);
      // Both conditions are needed: a server taken up again since the marking has its mark but is
      // no longer retired, and must stay.
      if (it->second.retired && it->second.scraped) f.DropLocked(it);
      it = next;
    }
  }
  return out.str();
}

}  // namespace metrics
