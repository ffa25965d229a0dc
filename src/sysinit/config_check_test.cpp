/*
 * Feeds configuration texts to CheckConfig and compares the resulting problems word for word and
 * in order. Problems() loads a text with a made-up environment and returns either the fatal
 * problems or the others, and each kind has its own table of cases. Many cases append lines to
 * kGood, where a repeated key replaces the earlier value. Two last tests cover the sample
 * configuration and a configuration without a file.
 */
#include "sysinit/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sysinit {
namespace {

// Free of problems of both kinds, as the "good" case of each table proves. [prod] must stay the
// last section: lines appended to the text belong to it, while lines put in front fall in the
// default section.
const std::string kGood =
    "RunMode = prod\nHTTPPort = 8080\nCopyRequestBody = true\nsignWindow = 0\n"
    "[prod]\nmasterHost = https://panel.example/api/\nkey = panel-secret\n"
    "pwdKey = fedcba9876543210fedcba9876543210\n";

// Returns the texts of one kind, in CheckConfig's order. Those of the other kind are dropped, so a
// case vouches only for the kind it asks for.
std::vector<std::string> Problems(const std::string& text, bool fatal) {
  platform::AppConfig cfg;
  // An Error is true on failure, hence EXPECT_FALSE. The lookup stands in for the environment: SET
  // has a value of 32 bytes, so that it can serve as a pwdKey, and every other name is empty,
  // which counts as unset.
  EXPECT_FALSE(cfg.LoadText(text, [](const std::string& name) {
    return name == "SET" ? std::string("fedcba9876543210fedcba9876543210") : std::string();
  }));
  std::vector<std::string> out;
  for (const ConfigProblem& p : CheckConfig(cfg)) {
    if (p.fatal == fatal) out.push_back(p.text);
  }
  return out;
}

TEST(ConfigCheck, StartUpStopsOnlyForTheSecretAndThePanelAddress) {
  // What follows this prefix in the cases is the text of platform::CheckBaseUrl, so a new wording
  // there has to be repeated here.
  const std::string not_url = "masterHost is not an http or https URL ending with \"/\": ";
  struct Case {
    std::string name;
    std::string lines;  // added to the [prod] section of kGood, whose values they replace
    std::vector<std::string> fatal;
  };
  // The é cases tell bytes from letters: in UTF-8 each é takes two bytes, so 15 of them make 30
  // and are refused, and 16 make 32 and pass. In "both" the pwdKey problem comes first although
  // masterHost is the earlier line, since the secret is checked first.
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
      {"API port out of range",
       "HTTPPort = 70000\n",
       {"HTTPPort = \"70000\" is out of range (from 0 to 65535)"}},
  };
  // The trace names the case in a failure, and EXPECT_EQ lets the remaining cases run.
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
  // Expected order follows the checks: masterConnectTimeout comes before masterTimeout, as in
  // kKnownKeys, though the text has them the other way round. The substr from "HTTPPort" cuts
  // kGood's RunMode line so that the case can set its own. With RunMode = dev the [prod] section
  // is then not read, which is why key counts as empty there; the empty pwdKey is fatal and so
  // isn't in this list.
  const Case cases[] = {
      {"good", kGood, {}},
      {"misspelt key",
       kGood + "masterHots = x\n",
       {"unknown key \"masterhots\" in section \"prod\"; did you mean masterHost?"}},
      {"unknown key unlike any",
       "colour = blue\n" + kGood,
       {"unknown key \"colour\" in section \"default\""}},
      {"key in any letter case", kGood + "httpport = 80\nSIGNWINDOW = 5\n", {}},
      {"number with a letter O",
       kGood + "HTTPPort = 8O81\n",
       {"HTTPPort = \"8O81\" is not a whole number; the default applies"}},
      {"flag",
       kGood + "FileLineNum = maybe\n",
       {"FileLineNum = \"maybe\" is not a flag (true or false, yes or no, on or off, 1 or 0); "
        "the default applies"}},
      {"time-out out of range",
       kGood + "masterTimeout = 0\nmasterConnectTimeout = 86401\n",
       {"masterConnectTimeout = \"86401\" is out of range (from 1 to 86400); the default applies",
        "masterTimeout = \"0\" is out of range (from 1 to 86400); the default applies"}},
      {"negative window",
       kGood + "signWindow = -1\n",
       {"signWindow = \"-1\" is out of range (0 or more); the default applies"}},
      {"schedule", kGood + "syncSchedule = 17 */5 * * * *\n", {}},
      {"DNS servers",
       kGood + "dnsServers = 192.0.2.53,[2001:db8::53]:5353\ndnsCacheSize = 1000\n",
       {}},
      {"DNS server by name",
       kGood + "dnsServers = 192.0.2.53,dns.example\n",
       {"dnsServers = \"192.0.2.53,dns.example\" is not a list of DNS servers (\"dns.example\" is "
        "not an IP address with an optional port); the system's servers apply"}},
      {"negative cache size",
       kGood + "dnsCacheSize = -1\n",
       {"dnsCacheSize = \"-1\" is out of range (0 or more); the default applies"}},
      {"schedule that doesn't parse",
       kGood + "syncSchedule = */5 * * * *\n",
       {"syncSchedule = \"*/5 * * * *\" is not a schedule (cron expression \"*/5 * * * *\" needs 6 "
        "fields, has 5); "
        "the default applies"}},
      // The run mode's section is read first, as start-up reads it.
      {"value of the run mode's section",
       "RunMode = dev\nHTTPPort = 80\nCopyRequestBody = true\nkey = k\n[dev]\nHTTPPort = x\n",
       {"HTTPPort = \"x\" is not a whole number; the default applies"}},
      {"value shown escaped",
       kGood + "HTTPPort = \"8\x01\"\n",
       {"HTTPPort = \"8\\u0001\" is not a whole number; the default applies"}},
      // Secrets and settings that read fine but leave the node open or deaf.
      {"no panel key",
       kGood + "key =\n",
       {"key is empty; requests to the panel are signed with no secret"}},
      {"the example's secrets",
       kGood + "key = ${UNSET||change-me}\npwdKey = 0123456789abcdef0123456789abcdef\n",
       {"key holds the example's placeholder; set a secret of your own",
        "pwdKey holds the example's placeholder; set a secret of your own"}},
      {"a variable that is set, or has a fallback",
       kGood + "pwdKey = ${SET}\nname = ${UNSET||a}\n",
       {}},
      {"a variable that isn't set",
       kGood + "name = ${UNSET}\ncolour = ${UNSET}\n",
       {"colour in section \"prod\" reads ${UNSET}, which is unset or empty",
        "name in section \"prod\" reads ${UNSET}, which is unset or empty",
        "unknown key \"colour\" in section \"prod\""}},
      {"a variable overridden by a later line", kGood + "name = ${UNSET}\nname = a\n", {}},
      {"a run mode without its section",
       "RunMode = dev\n" + kGood.substr(kGood.find("HTTPPort")),
       {"key is empty; requests to the panel are signed with no secret",
        "RunMode is \"dev\" but there is no [dev] section; only keys before the first section "
        "apply"}},
      {"a flat file", "CopyRequestBody = 1\nkey = k\npwdKey = ${SET}\n", {}},
      {"a section that is no run mode",
       kGood + "[prdo]\nkey = x\n[test]\nkey = y\n",
       {"section [prdo] is no run mode (dev, prod or test); its keys are never read; did you mean "
        "[prod]?"}},
      {"the run mode's own section",
       "RunMode = Staging\n" + kGood.substr(kGood.find("HTTPPort")) + "[staging]\nkey = s\n",
       {}},
      {"no body for the API",
       kGood + "CopyRequestBody = off\n",
       {"CopyRequestBody is false; the API then doesn't see the JSON parameters of the panel's "
        "commands"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for the problems that aren't fatal. Some cases have fatal ones too, such as a text
    // without any pwdKey, and these are left out.
    EXPECT_EQ(Problems(c.text, false), c.warnings);
  }
}

// The sample configuration documents every key the node reads, with values that work, apart
// from the secrets that each node must set.
TEST(ConfigCheck, TheSampleConfigurationLacksOnlyItsSecrets) {
  // With every variable unset, the result doesn't depend on the environment the test runs in.
  const auto no_variables = [](const std::string&) { return std::string(); };
  platform::AppConfig cfg;
  // TOLVEK_SOURCE_DIR has to be a string literal, as it is joined to the one after it. ASSERT,
  // because without the file CheckConfig would have nothing to say about the sample.
  ASSERT_FALSE(cfg.LoadFile(TOLVEK_SOURCE_DIR "/conf/app.conf.example", no_variables));
  std::vector<std::string> problems;
  // Takes fatal and other problems alike, so a fatal one in the sample fails the test as well. A
  // key in the sample that kKnownKeys lacks would show up here as an unknown key.
  for (const ConfigProblem& p : CheckConfig(cfg)) problems.push_back(p.text);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "key holds the example's placeholder; set a secret of your own",
                          "pwdKey holds the example's placeholder; set a secret of your own"}));
}

// Without a file not even the missing pwdKey is a problem. The command line reports that case on
// its own, with NoConfigFileText.
TEST(ConfigCheck, NothingToCheckWithoutAFile) {
  platform::AppConfig cfg;
  cfg.Clear();
  EXPECT_TRUE(CheckConfig(cfg).empty());
}

}  // namespace
}  // namespace sysinit
