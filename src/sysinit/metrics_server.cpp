/*
 * Publishes the node's live counts over HTTP in the metrics text format. A request to /metrics
 * gathers the open TCP connections, UDP NAT entries, server states and carried reports afresh, so
 * nothing is cached between requests. StartMetricsServer parses the address and binds on the
 * caller's thread, so both kinds of failure are logged before it returns; only then does a
 * detached thread take over serving.
 */
#include "sysinit/metrics_server.h"

#include <memory>
#include <thread>

#include "control/registry.h"
#include "control/sync.h"
#include "metrics/metrics.h"
#include "platform/address.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/web.h"
#include "ss2/connections.h"
#include "ss2/udp.h"
#include "sysinit/version.h"

namespace sysinit {
namespace {

class MetricsController : public platform::web::Controller {
 public:
  void Get() override {
    // The counts are read one after another, not under one lock, so they may differ by whatever
    // changed in between.
    metrics::NodeState state;
    state.tcp_connections_open = ss2::OpenConnections();
    state.udp_nat_entries = ss2::NatEntries();
    const control::Registry::Counts servers = control::clients().Count();
    state.servers_running = static_cast<int64_t>(servers.running);
    state.servers_stopped = static_cast<int64_t>(servers.stopped);
    state.servers_failed = static_cast<int64_t>(servers.failed);
    state.report_carried_entries = static_cast<int64_t>(control::CarriedReports());
    Output().Serve(200, std::string(metrics::kContentType), metrics::Exposition(state));
  }
  void Head() override { Get(); }  // the server sends the headers only
};

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, uint16_t& port) {
  std::string_view host_text, port_text;
  if (!platform::SplitHostPort(text, host_text, port_text)) return false;
  const std::optional<int64_t> n = platform::ParseInt64(port_text);
  // Port 0 and 65535 pass and 65536 doesn't, so the cast below can't wrap. The outputs are written
  // only after this check: on false, host and port keep their old values.
  if (!n || *n < 0 || *n > 65535 || port_text.empty() || port_text[0] == '+') return false;
  host = host_text;
  port = static_cast<uint16_t>(*n);
  return true;
}

void StartMetricsServer(const std::string& addr) {
  platform::web::Settings settings;
  if (!ParseListenAddress(addr, settings.address, settings.port)) {
    platform::LogError("metrics: metricsAddr \"" + addr + "\" is not host:port; no metrics");
    return;
  }
  settings.threads = 2;
  settings.server_name = kServerName;
  // Made once and never destroyed: it serves for the rest of the process.
  static platform::web::Router router;
  router.Add<MetricsController>("/metrics");
  // On the heap because the detached thread goes on using it after this function returns; it is
  // deleted only when Listen fails, before that thread exists.
  auto* server = new platform::web::Server(settings, router);
  if (platform::Error err = server->Listen()) {
    platform::LogError("metrics: listen " + addr + ": " + err.Text());
    delete server;
    return;
  }
  platform::LogInfo("metrics on http://" + addr + "/metrics");
  std::thread([server] {
    if (platform::Error err = server->Serve()) platform::LogError("metrics:", err);
  }).detach();
}

}  // namespace sysinit
