/*
 * Turns a loaded configuration into one-line problems, each marked as stopping start-up or not.
 * CheckConfig looks at single settings and at the sections first, then at keys that kKnownKeys
 * lacks, and last walks that table to parse numbers and flags and hold the numbers to their
 * ranges. An unknown key or section is compared with the known names by edit distance to offer a
 * likely one. CheckApiAddress stands apart because it binds a socket, and it leaves a port out of
 * range to CheckConfig. No state is kept between calls.
 */
#include "sysinit/config_check.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/cron.h"
#include "platform/dns.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/web.h"
#include "ss2/target_rules.h"
#include "sysinit/metrics_server.h"

namespace sysinit {
namespace {

enum class Kind { kText, kNumber, kFlag };

// A row of the table that drives the last pass of CheckConfig. Both bounds are inclusive and count
// for kNumber alone. A kText row has its value left alone by that pass; it is there so that the
// key is known and can be suggested.
struct KnownKey {
  std::string_view name;
  Kind kind = Kind::kText;
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  // What a number out of range does: nothing works without it (start-up
  // stops), or its default applies.
  bool range_fatal = false;
};

// As a row's max it means "no upper bound", and the problem text then says "0 or more" in place of
// "from 0 to ...".
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// Every key the node reads. A key read anywhere must be listed here, or
// start-up warns that it is unknown (a test checks every key of
// conf/app.conf.example against this list).
constexpr KnownKey kKnownKeys[] = {
    {"RunMode"},
    {"HTTPAddr"},
    {"HTTPPort", Kind::kNumber, 0, 65535, true},
    {"CopyRequestBody", Kind::kFlag},
    {"FileLineNum", Kind::kFlag},
    {"apiThreads", Kind::kNumber, 1, kMaxInt},
    {"apiConnPerSource", Kind::kNumber, 0, kMaxInt},
    {"masterHost"},
    {"key"},
    {"host"},
    {"name"},
    {"portStart"},
    {"portEnd"},
    {"pwdKey"},
    {"signWindow", Kind::kNumber, 0, kMaxInt},
    {"masterConnectTimeout", Kind::kNumber, 1, kMaxPanelTimeout},
    {"masterTimeout", Kind::kNumber, 1, kMaxPanelTimeout},
    {"masterMaxReply", Kind::kNumber, 1, kMaxPanelReplyMiB},
    {"allowPlainCipher", Kind::kFlag},
    {"storeUserList", Kind::kFlag},
    {"metricsAddr"},
    {"allowLocalTargets", Kind::kFlag},
    {"blockPrivateTargets", Kind::kFlag},
    {"natPerServer", Kind::kNumber, 0, kMaxInt},
    {"natPerClient", Kind::kNumber, 0, kMaxInt},
    {"natNoReplyTimeout", Kind::kNumber, 0, kMaxInt},
    {"pendingPerSource", Kind::kNumber, 0, kMaxInt},
    {"fdReserve", Kind::kNumber, 0, kMaxInt},
    {"drainTimeout", Kind::kNumber, 0, kMaxInt},
    {"dnsServers"},
    {"dnsCacheSize", Kind::kNumber, 0, kMaxInt},
    {"syncSchedule"},
    {"targetRules"},
};

// The values conf/app.conf.example holds where each secret goes: a node
// that still has one shares its secret with everyone who read the example.
constexpr std::pair<std::string_view, std::string_view> kPlaceholders[] = {
    {"key", "change-me"},
    {"pwdKey", "0123456789abcdef0123456789abcdef"},
};

// The run modes whose sections hold settings: the file may keep one of each.
constexpr std::string_view kRunModes[] = {"dev", "prod", "test"};

// Edits (insert, delete, replace) that turn `a` into `b`, letter case aside.
size_t EditDistance(std::string_view a_text, std::string_view b_text) {
  // Levenshtein distance kept in one row: after pass i, row[j] is the number of edits from the
  // first i letters of a to the first j of b. Swapped neighbours cost two edits, so "prdo" is 2
  // away from "prod".
  const std::string a = platform::AsciiLower(a_text), b = platform::AsciiLower(b_text);
  std::vector<size_t> row(b.size() + 1);
  // From an empty a, j letters of b take j inserts.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The previous pass's row[j - 1], which the inner loop overwrites before column j needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Still the previous pass's value; it is saved here because it becomes the diagonal of the
      // next column.
      const size_t above = row[j];
      const size_t replace = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      // In this order: delete a letter of a, insert one of b, or replace (free when the letters
      // are equal).
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string Quoted(std::string_view text) {
  std::string out;
  platform::json::AppendString(out, text);
  return out;
}

// Of `names`, the one `text` most likely misspells: at most two edits away.
template <typename Names, typename NameOf>
std::optional<std::string_view> Resembled(std::string_view text, const Names& names,
                                          NameOf name_of) {
  std::optional<std::string_view> best;
  // One more than the distance allowed, as the comparison below is strict. It also makes the
  // earlier name win a tie, so the order of the list matters.
  size_t best_distance = 3;
  for (const auto& n : names) {
    const size_t d = EditDistance(text, name_of(n));
    if (d < best_distance) {
      best = name_of(n);
      best_distance = d;
    }
  }
  return best;
}

// Ignores letter case, so "httpport" finds HTTPPort. The pointer leads into the constant table and
// stays valid; null means the key is unknown.
const KnownKey* FindKey(std::string_view key) {
  for (const KnownKey& k : kKnownKeys) {
    if (boost::beast::iequals(k.name, key)) return &k;
  }
  return nullptr;
}

std::string UnknownKey(const std::string& section, const std::string& key) {
  std::string text = "unknown key " + Quoted(key) + " in section " + Quoted(section);
  // The key is shown as the configuration holds it, the suggestion in the table's spelling:
  // "masterhots" is two edits from masterHost.
  const auto best = Resembled(key, kKnownKeys, [](const KnownKey& k) { return k.name; });
  if (best) text += "; did you mean " + std::string(*best) + "?";
  return text;
}

// The sections of `ini` that are never read, or missing.
void CheckSections(const platform::AppConfig& cfg, std::vector<ConfigProblem>& problems) {
  // Ini() is dereferenced, so the caller must have made sure that a file was loaded; CheckConfig
  // returns early otherwise.
  const auto& sections = cfg.Ini()->Sections();
  const std::string& mode = cfg.RunModeSection();
  // A flat file, with no section but the default one, needs none for its run mode and gets no
  // warning.
  const bool has_headers = std::any_of(sections.begin(), sections.end(), [](const auto& s) {
    return s.first != platform::IniFile::kDefaultSection;
  });
  // A file of sections whose run mode has none reads only its default section.
  if (has_headers && !sections.contains(mode)) {
    problems.push_back({false, "RunMode is " + Quoted(cfg.Http().RunMode) + " but there is no [" +
                                   mode + "] section; only keys before the first section apply"});
  }
  for (const auto& [name, keys] : sections) {
    // The section in use passes even when its name isn't one of the three: "RunMode = Staging"
    // with a [staging] section is fine.
    if (name == platform::IniFile::kDefaultSection || name == mode ||
        std::find(std::begin(kRunModes), std::end(kRunModes), name) != std::end(kRunModes)) {
      continue;
    }
    std::string text = "section [" + name +
                       "] is no run mode (dev, prod or test); its keys are "
                       "never read";
    if (auto best = Resembled(name, kRunModes, [](std::string_view m) { return m; })) {
      text += "; did you mean [" + std::string(*best) + "]?";
    }
    problems.push_back({false, std::move(text)});
  }
}

}  // namespace

// Problems come out in the order of the checks, not of the lines in the file, and the tests
// compare whole lists. A check put in another place changes the output.
std::vector<ConfigProblem> CheckConfig(const platform::AppConfig& cfg) {
  std::vector<ConfigProblem> problems;
  // Has to come before the uses of cfg.Ini() below.
  if (!cfg.HasFile()) return problems;

  if (const std::string pwd_key = cfg.String("pwdKey"); pwd_key.empty()) {
    // Unset, the API's signature would be one that anyone can compute.
    problems.push_back({true, "pwdKey is empty; the node secret must be exactly 32 bytes"});
  } else if (pwd_key.size() != 32) {
    // Gives the length but not the value, which is a secret. The length is in bytes: 16 two-byte
    // letters make a good secret.
    problems.push_back({true, "pwdKey is " + std::to_string(pwd_key.size()) +
                                  " bytes long; the node secret must be exactly 32 bytes"});
  }
  if (const std::string master_host = cfg.String("masterHost"); !master_host.empty()) {
    if (platform::Error err = platform::CheckBaseUrl(master_host)) {
      problems.push_back(
          {true, "masterHost is not an http or https URL ending with \"/\": " + err.Text()});
    }
  }

  if (cfg.String("key").empty()) {
    problems.push_back({false, "key is empty; requests to the panel are signed with no secret"});
  }
  // The example's pwdKey is itself 32 bytes long, so it passes the length check above and is
  // noticed only here.
  for (const auto& [name, placeholder] : kPlaceholders) {
    if (cfg.String(name) == placeholder) {
      problems.push_back({false, std::string(name) +
                                     " holds the example's placeholder; set a secret of your own"});
    }
  }
  for (const auto& [where, variable] : cfg.Ini()->UnsetVariables()) {
    // Restores the usual spelling of a known key. An unknown one is shown as it stands and gets a
    // second problem further down.
    const KnownKey* known = FindKey(where.second);
    problems.push_back({false, (known ? std::string(known->name) : where.second) + " in section " +
                                   Quoted(where.first) + " reads ${" + variable +
                                   "}, which is unset or empty"});
  }
  CheckSections(cfg, problems);
  // Looks at the parsed setting and not at the text, so "off" counts as much as "false".
  if (!cfg.Http().CopyRequestBody) {
    problems.push_back({false,
                        "CopyRequestBody is false; the API then doesn't see the JSON "
                        "parameters of the panel's commands"});
  }
  // Only whether the address parses matters here; host and port are thrown away and nothing is
  // bound.
  if (const std::string addr = cfg.String("metricsAddr"); !addr.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!ParseListenAddress(addr, host, port)) {
      problems.push_back({false, "metricsAddr = " + Quoted(addr) +
                                     " is not host:port (127.0.0.1:9464, say); no metrics"});
    }
  }

  if (const std::string servers = cfg.String("dnsServers"); !servers.empty()) {
    if (platform::Error err = platform::dns::CheckServers(servers)) {
      problems.push_back({false, "dnsServers = " + Quoted(servers) +
                                     " is not a list of DNS servers (" + err.Text() +
                                     "); the system's servers apply"});
    }
  }

  if (const std::string schedule = cfg.String("syncSchedule"); !schedule.empty()) {
    if (auto parsed = platform::CronSchedule::Parse(schedule); !parsed) {
      problems.push_back({false, "syncSchedule = " + Quoted(schedule) + " is not a schedule (" +
                                     parsed.Err().Text() + "); the default applies"});
    }
  }

  // Reads the rules file anew on each check. Each of its problems is fatal, while a bad DNS list
  // or schedule above falls back to a default.
  if (const std::string rules = cfg.String("targetRules"); !rules.empty()) {
    // The node would relay where the operator meant it not to.
    for (std::string& p : ss2::ReadTargetRules(rules).problems) {
      problems.push_back({true, "targetRules: " + std::move(p)});
    }
  }

  for (const auto& [section, key] : cfg.Keys()) {
    if (!FindKey(key)) problems.push_back({false, UnknownKey(section, key)});
  }

  for (const KnownKey& k : kKnownKeys) {
    // The value that applies: one in the run mode's section goes before one in the default
    // section. An empty value counts as unset and is skipped.
    const std::string value = cfg.String(k.name);
    if (value.empty() || k.kind == Kind::kText) continue;
    const std::string shown = std::string(k.name) + " = " + Quoted(value);
    if (k.kind == Kind::kFlag) {
      if (!platform::ParseFlag(value)) {
        problems.push_back({false, shown + " is not a flag (true or false, yes or no, on or off, "
                                           "1 or 0); the default applies"});
      }
      continue;
    }
    // The whole text must be a number: "8O81", with a letter O, gives none. That is only a warning
    // even for HTTPPort, whose range is fatal.
    const std::optional<int64_t> number = platform::ParseInt64(value);
    // With bounds of 1 and 86400, both 0 and 86401 are refused while 86400 passes.
    if (!number) {
      problems.push_back({false, shown + " is not a whole number; the default applies"});
    } else if (*number < k.min || *number > k.max) {
      const std::string range =
          k.max == kMaxInt ? std::to_string(k.min) + " or more"
                           : "from " + std::to_string(k.min) + " to " + std::to_string(k.max);
      problems.push_back({k.range_fatal, shown + " is out of range (" + range + ")" +
                                             (k.range_fatal ? "" : "; the default applies")});
    }
  }
  return problems;
}

std::vector<ConfigProblem> CheckApiAddress(const platform::AppConfig& cfg) {
  const platform::HttpSettings& http = cfg.Http();
  // Has to precede the cast below: 70000 would become 4464 as a uint16_t, and the wrong port would
  // be tried.
  if (http.HTTPPort < 0 || http.HTTPPort > 65535) return {};  // CheckConfig says so
  platform::web::Settings settings;
  settings.address = http.HTTPAddr;
  settings.port = static_cast<uint16_t>(http.HTTPPort);
  // Declared before the server that is given it, so that it is destroyed after it.
  const platform::web::Router router;
  platform::web::Server server(settings, router);
  const platform::Error err = server.Listen();
  if (!err) return {};
  // The address when it isn't one of this host's, else the port.
  const bool address_wrong = !http.HTTPAddr.empty() &&
                             (err.Text().find(std::strerror(EADDRNOTAVAIL)) != std::string::npos ||
                              err.Text().find(": lookup ") != std::string::npos);
  // The cause is told from the error's text alone. An error worded otherwise is put down to the
  // port, as is any error when HTTPAddr is empty.
  if (address_wrong) {
    return {{false, "HTTPAddr = " + Quoted(http.HTTPAddr) +
                        " is not an address of this host; the API can't listen (" + err.Text() +
                        ")"}};
  }
  std::string text = "HTTPPort = " + Quoted(std::to_string(http.HTTPPort)) +
                     ": the API can't listen (" + err.Text() + ")";
  // Other causes, such as a port this user may not bind, get the error's text without the hint.
  if (err.Text().find(std::strerror(EADDRINUSE)) != std::string::npos) {
    text += "; is the node running already?";
  }
  return {{false, std::move(text)}};
}

// Lists the paths in the order of cfg.Searched(), with "or" before each but the first.
std::string NoConfigFileText(const platform::AppConfig& cfg) {
  std::string text = "no configuration file (looked for ";
  for (size_t i = 0; i < cfg.Searched().size(); ++i) {
    if (i > 0) text += " or ";
    text += cfg.Searched()[i];
  }
  return text + ")";
}

}  // namespace sysinit
