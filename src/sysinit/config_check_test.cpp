#include "sysinit/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sysinit {
namespace {

const std::string kGood =
    "RunMode = prod\nHTTPPort = 8080\nCopyRequestBody = true\nsignWindow = 0\n"
    "[prod]\nmasterHost = https://panel.example/api/\npwdKey = 0123456789abcdef0123456789abcdef\n";

std::vector<std::string> Problems(const std::string& text, bool fatal) {
  platform::AppConfig cfg;
  EXPECT_FALSE(cfg.LoadText(text, [](const std::string&) { return std::string(); }));
  std::vector<std::string> out;
  for (const ConfigProblem& p : CheckConfig(cfg)) {
    if (p.fatal == fatal) out.push_back(p.text);
  }
  return out;
}

TEST(ConfigCheck, StartUpStopsOnlyForTheSecretAndThePanelAddress) {
  const std::string not_url = "masterHost is not an http or https URL ending with \"/\": ";
  struct Case {
    std::string name;
    std::string lines;  // added to the [prod] section of kGood, whose values they replace
    std::vector<std::string> fatal;
  };
  const Case cases[] = {
      {"good", "", {}},
      {"empty values are unset", "masterHost =\n", {}},
      {"no secret", "pwdKey =\n", {"pwdKey is empty; the node secret must be exactly 32 bytes"}},
      {"secret too short",
       "pwdKey = 0123456789abcdef0123456789abcde\n",
       {"pwdKey is 31 bytes long; the node secret must be exactly 32 bytes"}},
      {"secret counted in bytes",
       "pwdKey = ééééééééééééééé\n",
       {"pwdKey is 30 bytes long; the node secret must be exactly 32 bytes"}},
      {"secret of 32 bytes in 16 letters", "pwdKey = éééééééééééééééé\n", {}},
      {"no scheme",
       "masterHost = panel.example/\n",
       {not_url + "it must start with http:// or https://"}},
      {"another scheme",
       "masterHost = ftp://panel.example/\n",
       {not_url + "it must start with http:// or https://"}},
      {"no closing slash",
       "masterHost = http://panel.example:8000\n",
       {not_url + "it must end with \"/\""}},
      {"query",
       "masterHost = http://panel.example/?x=/\n",
       {not_url + "it has a query or fragment"}},
      {"no host", "masterHost = http:///panel/\n", {not_url + "it has no host"}},
      {"both",
       "masterHost = panel\npwdKey = x\n",
       {"pwdKey is 1 bytes long; the node secret must be exactly 32 bytes",
        not_url + "it must start with http:// or https://"}},
      {"scheme in capitals", "masterHost = HTTP://panel.example/\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(kGood + c.lines, true), c.fatal);
  }
}

TEST(ConfigCheck, WarnsOfUnknownKeysAndValuesThatDontParse) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"good", kGood, {}},
      {"misspelt key",
       kGood + "masterHots = x\n",
       {"unknown key \"masterhots\" in section \"prod\"; did you mean masterHost?"}},
      {"unknown key unlike any",
       "colour = blue\n" + kGood,
       {"unknown key \"colour\" in section \"default\""}},
      {"key in any letter case", "httpport = 80\nSIGNWINDOW = 5\n", {}},
      {"number with a letter O",
       "HTTPPort = 8O81\n",
       {"HTTPPort = \"8O81\" is not a whole number; the default applies"}},
      {"flag",
       "FileLineNum = maybe\n",
       {"FileLineNum = \"maybe\" is not a flag (true or false, yes or no, on or off, 1 or 0); "
        "the default applies"}},
      {"port out of range",
       "HTTPPort = 65536\n",
       {"HTTPPort = \"65536\" is out of range (from 0 to 65535)"}},
      {"time-out out of range",
       "masterTimeout = 0\nmasterConnectTimeout = 86401\n",
       {"masterConnectTimeout = \"86401\" is out of range (from 1 to 86400)",
        "masterTimeout = \"0\" is out of range (from 1 to 86400)"}},
      {"negative window", "signWindow = -1\n", {"signWindow = \"-1\" is out of range (0 or more)"}},
      {"schedule", "syncSchedule = 17 */5 * * * *\n", {}},
      {"DNS servers", "dnsServers = 192.0.2.53,[2001:db8::53]:5353\ndnsCacheSize = 1000\n", {}},
      {"DNS server by name",
       "dnsServers = 192.0.2.53,dns.example\n",
       {"dnsServers = \"192.0.2.53,dns.example\" is not a list of DNS servers (\"dns.example\" is "
        "not an IP address with an optional port); the system's servers apply"}},
      {"negative cache size",
       "dnsCacheSize = -1\n",
       {"dnsCacheSize = \"-1\" is out of range (0 or more)"}},
      {"schedule that doesn't parse",
       "syncSchedule = */5 * * * *\n",
       {"syncSchedule = \"*/5 * * * *\" is not a schedule (cron expression \"*/5 * * * *\" needs 6 "
        "fields, has 5); "
        "the default applies"}},
      // The run mode's section is read first, as start-up reads it.
      {"value of the run mode's section",
       "RunMode = dev\nHTTPPort = 80\n[dev]\nHTTPPort = x\n",
       {"HTTPPort = \"x\" is not a whole number; the default applies"}},
      {"value shown escaped",
       "HTTPPort = \"8\x01\"\n",
       {"HTTPPort = \"8\\u0001\" is not a whole number; the default applies"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.text, false), c.warnings);
  }
}

// The sample configuration documents every key the node reads, with values that work.
TEST(ConfigCheck, TheSampleConfigurationHasNoProblem) {
  platform::AppConfig cfg;
  ASSERT_FALSE(cfg.LoadFile(TOLVEK_SOURCE_DIR "/conf/app.conf.example"));
  for (const ConfigProblem& p : CheckConfig(cfg)) ADD_FAILURE() << p.text;
}

TEST(ConfigCheck, NothingToCheckWithoutAFile) {
  platform::AppConfig cfg;
  cfg.Clear();
  EXPECT_TRUE(CheckConfig(cfg).empty());
}

}  // namespace
}  // namespace sysinit
