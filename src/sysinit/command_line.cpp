/*
 * Decides from the first argument whether the node starts or gives a one-off answer. CommandLine
 * returns nothing when there is no argument, so that start-up goes on, and otherwise the exit
 * status: 2 when it refuses the arguments, else that of the flag it answered. The configuration
 * check loads the file itself, gathers the findings of both checks before it prints any, and exits
 * 1 for a mere warning too.
 */
#include "sysinit/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "sysinit/config_check.h"
#include "sysinit/version.h"

namespace sysinit {
namespace {

constexpr char kUsage[] = R"(usage: tolvek-node [--check-config | --version | --help]

The node agent of the tolvek panel. Without arguments it starts: it reads
conf/app.conf below its working directory (or, when there is none, below the
folder of the executable), loads its identity from conf/system.text below the
working directory or registers with the panel to get one, and serves the
users that the panel lists. It keeps the panel's last user list in
conf/users.json there, for a start while the panel can't be reached.
conf/app.conf.example documents every key.

  --check-config  read the configuration (and the targetRules file) as
                  start-up would, try the API's address, and print each
                  problem; exit 0 when there is none, 1 otherwise
  --version       print the version and exit
  --help          print this text and exit

Signals: SIGTERM or SIGINT stop it gracefully (a second one at once);
SIGHUP reads the targetRules file again.

Environment: NO_COLOR (set and not empty: no colour codes in the log);
SHADOWSOCKS_SF_CAPACITY, SHADOWSOCKS_SF_FPR, SHADOWSOCKS_SF_SLOT (the salt
replay filter); NOTIFY_SOCKET, WATCHDOG_USEC (set by the service manager:
readiness, stop and watchdog messages).
)";

int CheckConfigCommand() {
  platform::AppConfig cfg;
  if (platform::Error err = cfg.Load()) {
    std::printf("%s\n", err.Text().c_str());
    return 1;
  }
  // A load that finds no file isn't an error, and CheckConfig returns no problems without one.
  // Unasked here, a missing file could end as "no problems found" with status 0.
  if (!cfg.HasFile()) {
    std::printf("%s\n", NoConfigFileText(cfg).c_str());
    return 1;
  }
  std::vector<ConfigProblem> problems = CheckConfig(cfg);
  // A port outside 0 to 65535 isn't printed twice: CheckConfig reports it, and CheckApiAddress
  // then returns nothing.
  for (ConfigProblem& p : CheckApiAddress(cfg)) problems.push_back(std::move(p));
  for (const ConfigProblem& p : problems) {
    std::printf("%s: %s\n", cfg.Path().c_str(), p.text.c_str());
  }
  if (problems.empty()) std::printf("%s: no problems found\n", cfg.Path().c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

std::optional<int> CommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  const bool known =
      arg == "--version" || arg == "--help" || arg == "-h" || arg == "--check-config";
  // "--version x" names "x", argv[2]; "--foo x" names "--foo", argv[1], since an unknown first
  // argument is the one to blame.
  if (!known || argc > 2) {
    // One flag at a time: the first argument past it is the unexpected one.
    std::fprintf(stderr, "tolvek-node: unexpected argument \"%s\"\n%s", argv[known ? 2 : 1],
                 kUsage);
    return 2;
  }
  if (arg == "--version") {
    std::printf("tolvek-node %s\n", kVersion);
    return 0;
  }
  if (arg == "--check-config") return CheckConfigCommand();
  // Just --help and -h get this far.
  std::fputs(kUsage, stdout);
  return 0;
}

}  // namespace sysinit
