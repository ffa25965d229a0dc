#include "sysinit/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "control/registry.h"
#include "control/sync.h"
#include "control/user_store.h"
#include "master/http.h"
#include "master/identity.h"
#include "platform/config.h"
#include "platform/dns.h"
#include "platform/log.h"
#include "platform/service_notify.h"
#include "platform/web.h"
#include "routers/router.h"
#include "ss2/connections.h"
#include "ss2/data_plane.h"
#include "ss2/flag.h"
#include "ss2/target_rules.h"
#include "sysinit/config_check.h"
#include "sysinit/metrics_server.h"
#include "sysinit/task.h"
#include "sysinit/version.h"
#include "validator/validator.h"

namespace sysinit {

namespace {

// The panel client's time-outs, in seconds; the defaults bound a panel that
// accepts a connection and never answers, so start-up can't hang on it.
constexpr int64_t kDefaultConnectTimeout = 10;
constexpr int64_t kDefaultTotalTimeout = 30;

void LoadMasterSettings(const platform::AppConfig& cfg) {
  master::settings.key = cfg.String("key");
  master::settings.masterHost = cfg.String("masterHost");
  master::settings.host = cfg.String("host");
  master::settings.pwdKey = cfg.String("pwdKey");
  // Out of range (start-up warns): the default.
  const auto seconds = [&](std::string_view name, int64_t fallback) {
    const int64_t v = cfg.Int(name, fallback);
    return std::chrono::seconds(v > 0 && v <= kMaxPanelTimeout ? v : fallback);
  };
  master::settings.connect_timeout = seconds("masterConnectTimeout", kDefaultConnectTimeout);
  master::settings.total_timeout = seconds("masterTimeout", kDefaultTotalTimeout);
  // In MiB; out of range (start-up warns): the default.
  const int64_t mib = cfg.Int("masterMaxReply", kDefaultPanelReplyMiB);
  master::settings.max_reply =
      std::size_t(mib > 0 && mib <= kMaxPanelReplyMiB ? mib : kDefaultPanelReplyMiB) << 20;
}

// Writes what is wrong with the configuration: a problem that stops the
// node as one line on standard error (false), others as warning entries.
bool ReportConfigProblems(const platform::AppConfig& cfg) {
  if (!cfg.HasFile()) {
    platform::LogWarning(NoConfigFileText(cfg) + ": every key is empty");
    return true;
  }
  const std::vector<ConfigProblem> problems = CheckConfig(cfg);
  const bool fatal =
      std::any_of(problems.begin(), problems.end(), [](const auto& p) { return p.fatal; });
  for (const ConfigProblem& p : problems) {
    if (fatal && p.fatal) std::fprintf(stderr, "%s: %s\n", cfg.Path().c_str(), p.text.c_str());
    if (!fatal) platform::LogWarning(cfg.Path() + ": " + p.text);
  }
  return !fatal;
}

// The proxy package's settings; a number below 0 reads as the default.
ss2::Config ProxySettings(const platform::AppConfig& cfg) {
  ss2::Config c;
  const auto count = [&](std::string_view key, auto fallback) {
    int64_t v = cfg.Int(key, static_cast<int64_t>(fallback));
    return static_cast<decltype(fallback)>(v < 0 ? static_cast<int64_t>(fallback) : v);
  };
  const auto seconds = [&](std::string_view key, std::chrono::milliseconds fallback) {
    int64_t v = std::min<int64_t>(cfg.Int(key, -1), int64_t{1} << 31);
    return v < 0 ? fallback : std::chrono::milliseconds(std::chrono::seconds(v));
  };
  c.allowLocalTargets = cfg.Bool("allowLocalTargets", c.allowLocalTargets);
  c.blockPrivateTargets = cfg.Bool("blockPrivateTargets", c.blockPrivateTargets);
  c.natPerServer = count("natPerServer", c.natPerServer);
  c.natPerClient = count("natPerClient", c.natPerClient);
  c.natNoReplyTimeout = seconds("natNoReplyTimeout", c.natNoReplyTimeout);
  c.pendingPerSource = count("pendingPerSource", c.pendingPerSource);
  c.fdReserve = count("fdReserve", c.fdReserve);
  c.drainTimeout = seconds("drainTimeout", c.drainTimeout);
  c.dnsCacheSize = count("dnsCacheSize", c.dnsCacheSize);
  // A list that doesn't parse (start-up warns): the system's servers.
  if (std::string servers = cfg.String("dnsServers"); !platform::dns::CheckServers(servers)) {
    c.dnsServers = std::move(servers);
  }
  c.targetRules = cfg.String("targetRules");
  return c;
}

// Graceful stop: the first SIGTERM or SIGINT ends the API server, after
// which Main stops every proxy server and sends one last traffic report; a
// second signal ends the process at once.
std::mutex stop_mu;  // guards api_server and stop_requested
platform::web::Server* api_server = nullptr;
bool stop_requested = false;

// Tells the service manager, if there is one, how the node is doing.
void Notify(std::string_view state) {
  if (platform::Error err = platform::ServiceNotify(state)) platform::LogError(err);
}

// While the service manager watches the node, tells it at half its period
// that the node is alive; a node that stops doing so is restarted. The first
// failure is written as an error entry.
void KeepWatchdogFed(std::chrono::microseconds interval) {
  bool reported = false;
  for (;;) {
    std::this_thread::sleep_for(interval);
    platform::Error err = platform::ServiceNotify("WATCHDOG=1");
    if (err && !reported) platform::LogError(err);
    reported = reported || err;
  }
}

// Set once start-up has put the outbound rules in force; the proxy
// settings are not to be read before.
std::atomic<bool> rules_loaded{false};

// Puts the outbound rules file in force again; one with a problem leaves
// the rules in force as they are.
void ReloadTargetRules() {
  if (!rules_loaded.load(std::memory_order_acquire)) {
    platform::LogInfo("received SIGHUP during start-up, which reads the rules file itself");
    return;
  }
  const std::string& path = ss2::config().targetRules;
  if (path.empty()) {
    platform::LogInfo("received SIGHUP: no targetRules file to reload");
    return;
  }
  const std::vector<std::string> problems = ss2::LoadTargetRules();
  for (const std::string& p : problems) platform::LogError(p);
  if (!problems.empty()) {
    platform::LogError(path + " not reloaded: the rules in force stay");
    return;
  }
  platform::LogInfo(path + " reloaded:", ss2::TargetRules()->Size(), "rules in force");
}

void WatchSignals(sigset_t set) {
  int sig = 0;
  // SIGHUP reloads the rules, before the stop and during it alike.
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) ReloadTargetRules();
  platform::LogInfo("received signal", sig, "- stopping");
  Notify("STOPPING=1");
  {
    std::lock_guard lk(stop_mu);
    stop_requested = true;
    if (api_server) api_server->Shutdown();
  }
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) ReloadTargetRules();
  _exit(128 + sig);
}

// How long a stop waits for open connections to end (a relay whose one
// side has ended closes within its 5 s handover); then how long those still
// open have, once closed, to file their counts.
constexpr auto kStopGrace = std::chrono::seconds(7);
constexpr auto kCloseGrace = std::chrono::seconds(2);
// How long the end of the process waits for each data-plane thread to log what it has queued.
constexpr auto kSettleLimit = std::chrono::milliseconds(500);

// Waits until no connection is open, or until `limit` has passed.
void WaitForConnections(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ss2::OpenConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Stops accepting on every proxy server, closes the connections still
// looking their target's name up, gives the others a moment to end, closes
// those that didn't so that they file their counts and access records too,
// and reports the traffic counted so far, so that a restart or upgrade loses
// none of it.
void StopEverything() {
  TaskScheduler().Stop();
  for (const auto& [key, flag] : control::clients().Snapshot()) control::clients().Stop(key);
  // Those that haven't reached their target have nothing to lose.
  ss2::CloseLookingUp();
  WaitForConnections(kStopGrace);
  ss2::CloseConnections();
  WaitForConnections(kCloseGrace);
  control::FlowSynchronous();
}

}  // namespace

int Main() {
  // Signals are taken by one watcher thread; every thread made from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WatchSignals, signals).detach();
  if (auto interval = platform::WatchdogInterval())
    std::thread(KeepWatchdogFed, *interval).detach();

  // 1. Configuration.
  platform::AppConfig& cfg = platform::AppConfig::Global();
  if (platform::Error err = cfg.Load()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const platform::HttpSettings& http = cfg.Http();
  platform::SetLogFileLineNum(http.FileLineNum);
  if (!ReportConfigProblems(cfg)) return 1;

  // 2. The control API's listener, before anything talks to the panel: an address it can't
  // have ends start-up before the panel hears of this node. Its routes come at step 8.
  platform::web::Settings web;
  web.address = http.HTTPAddr;
  web.port = static_cast<uint16_t>(http.HTTPPort);
  web.copy_request_body = http.CopyRequestBody;
  web.run_mode = http.RunMode;
  web.server_name = kServerName;
  if (int64_t threads = cfg.Int("apiThreads", 64); threads > 0) {
    web.threads = static_cast<std::size_t>(threads);
  }
  if (int64_t per_source = cfg.Int("apiConnPerSource", 64); per_source >= 0) {
    web.conn_per_source = static_cast<std::size_t>(per_source);
  }
  platform::web::Router router;
  platform::web::Server server(web, router);
  if (platform::Error listen = server.Listen()) {
    platform::LogCritical("ListenAndServe: " + listen.Text());
    return 1;
  }

  // 3. Master link: settings, identity (load or register), start announcement.
  LoadMasterSettings(cfg);
  master::run();

  // 4. Proxy package: the salt filter (a bad environment value ends the
  // node here, before it serves anyone), the settings, the data plane.
  ss2::Init(ProxySettings(cfg));
  // The outbound rules, checked at step 1: a file changed since then
  // stops the node all the same, before it serves anyone.
  if (const std::vector<std::string> problems = ss2::LoadTargetRules(); !problems.empty()) {
    for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 1;
  }
  rules_loaded.store(true, std::memory_order_release);

  // 5. Registry; the plain cipher only where the configuration allows it.
  control::clients().SetAllowPlainCipher(cfg.Bool("allowPlainCipher", false));
  control::SetStoreUsers(cfg.Bool("storeUserList", true));

  // 6. The synchronisation task: once now, then on its schedule.
  taskInit(TaskScheduler(), cfg.String("syncSchedule"));

  // 7. Parameter validation.
  validator::Setup();

  // 8. Routes.
  routers::Init(router);

  // Metrics, when asked for, on an address of their own.
  if (const std::string addr = cfg.String("metricsAddr"); !addr.empty()) StartMetricsServer(addr);

  // 9. The control API, bound at the start, until it fails.
  {
    std::lock_guard lk(stop_mu);
    if (!stop_requested) api_server = &server;
  }
  platform::Error err;
  // Start-up is complete once the API serves.
  if (api_server) {
    server.Announce();
    Notify("READY=1");
    err = server.Serve();
  }
  bool stopping = false;
  {
    std::lock_guard lk(stop_mu);
    api_server = nullptr;
    stopping = stop_requested;
  }
  if (stopping) {
    StopEverything();
    // The process ends without its exit handlers: the proxy log's last lines go out now.
    ss2::SettleAndFlushProxyLog(kSettleLimit);
    return 0;
  }
  platform::LogCritical("ListenAndServe: " + err.Text());
  ss2::SettleAndFlushProxyLog(kSettleLimit);
  return 1;
}

}  // namespace sysinit
