/*
 * Exercises AppConfig first on INI text given to LoadText, then on real files that LoadSearching
 * has to find under a temporary directory. An Error is true when something failed, so ASSERT_FALSE
 * around a load means that it succeeded. Several tests load one object repeatedly and so also
 * depend on a new load replacing the old values. The loads are given NoEnv as their environment
 * lookup.
 */
#include "platform/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

// Answers every lookup with empty text, which keeps the results independent of the variables set
// on the machine running the tests.
std::string NoEnv(const std::string&) { return {}; }

// "Dev" selects [dev] by its lower-cased name. The keys cover the possible outcomes: found there,
// empty there, found only in the default section, and found nowhere.
TEST(AppConfig, RunModeSectionFirstThenDefault) {
  AppConfig cfg;
  ASSERT_FALSE(
      cfg.LoadText("RunMode = Dev\n"
                   "masterHost = http://default/\n"
                   "host = 1.2.3.4\n"
                   "name = from-default\n"
                   "[dev]\n"
                   "MasterHost = http://dev/\n"
                   "host =\n"
                   "[prod]\n"
                   "name = from-prod\n",
                   NoEnv));
  EXPECT_EQ(cfg.String("masterHost"), "http://dev/");
  EXPECT_EQ(cfg.String("MASTERHOST"), "http://dev/");
  EXPECT_EQ(cfg.String("host"), "1.2.3.4");       // empty in [dev]
  EXPECT_EQ(cfg.String("name"), "from-default");  // [prod] is not the run mode
  EXPECT_EQ(cfg.String("missing"), "");
  EXPECT_EQ(cfg.Http().RunMode, "Dev");
}

// Without RunMode the [prod] section is searched first, so "p" beats "d". The second text puts
// RunMode inside [prod], where it must not switch the lookup to [dev].
TEST(AppConfig, RunModeDefaultsToProd) {
  AppConfig cfg;
  ASSERT_FALSE(cfg.LoadText("name = d\n[prod]\nname = p\n", NoEnv));
  EXPECT_EQ(cfg.String("name"), "p");
  EXPECT_EQ(cfg.Http().RunMode, "prod");
  // RunMode is looked up in the default section only.
  ASSERT_FALSE(cfg.LoadText("[prod]\nRunMode = dev\nname = p\n[dev]\nname = d\n", NoEnv));
  EXPECT_EQ(cfg.String("name"), "p");
}

TEST(AppConfig, FlagSpellings) {
  AppConfig cfg;
  for (const char* t :
       {"1", "t", "T", "y", "Y", "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On"}) {
    // The fallback below is the opposite of the expected value, so a spelling that failed to parse
    // would show up.
    ASSERT_FALSE(cfg.LoadText(std::string("f = ") + t, NoEnv));
    EXPECT_TRUE(cfg.Bool("f", false)) << t;
  }
  for (const char* f : {"0", "f", "F", "n", "N", "false", "FALSE", "False", "no", "NO", "No", "off",
                        "OFF", "Off"}) {
    ASSERT_FALSE(cfg.LoadText(std::string("f = ") + f, NoEnv));
    EXPECT_FALSE(cfg.Bool("f", true)) << f;
  }
  // Unrecognised text must give back the fallback itself; asking with both true and false tells
  // that apart from a fixed answer.
  for (const char* other : {"", "tRUE", "oN", "2", "yes please", "enabled"}) {
    ASSERT_FALSE(cfg.LoadText(std::string("f = ") + other, NoEnv));
    EXPECT_TRUE(cfg.Bool("f", true)) << other;
    EXPECT_FALSE(cfg.Bool("f", false)) << other;
  }
}

// Covers the edges of ParseInt64: one leading sign, leading zeros, the largest 64-bit value and
// one past it, trailing characters, a lone sign and a double sign.
TEST(AppConfig, Integers) {
  struct Case {
    const char* text;
    int64_t want;  // -1 stands for "the default"
  } cases[] = {
      {"8081", 8081},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"12a", -1},
      {"1.5", -1},
      {"", -1},
      {"+", -1},
      {"+-3", -1},
      {"0x10", -1},
  };
  AppConfig cfg;
  for (const Case& c : cases) {
    ASSERT_FALSE(cfg.LoadText(std::string("n = ") + c.text, NoEnv));
    EXPECT_EQ(cfg.Int("n", -1), c.want) << c.text;
  }
}

TEST(AppConfig, HttpSettings) {
  AppConfig cfg;
  // Empty text still counts as a loaded configuration, so FileLineNum is true here, while a search
  // that finds no file makes it false.
  ASSERT_FALSE(cfg.LoadText("", NoEnv));
  EXPECT_EQ(cfg.Http().HTTPPort, 8080);
  EXPECT_EQ(cfg.Http().HTTPAddr, "");
  EXPECT_FALSE(cfg.Http().CopyRequestBody);
  EXPECT_EQ(cfg.Http().RunMode, "prod");
  EXPECT_TRUE(cfg.Http().FileLineNum);

  // The default section's keys differ in case from the names the code asks for, as with
  // "httpport". Its 9000 is hidden by the [prod] entry, and since that entry isn't a number the
  // port is the built-in 8080, not 9000.
  ASSERT_FALSE(cfg.LoadText(
      "httpport = 9000\nHTTPAddr = 127.0.0.1\nCopyRequestBody = true\nFileLineNum = off\n"
      "[prod]\nHTTPPort = not-a-number\n",
      NoEnv));
  EXPECT_EQ(cfg.Http().HTTPPort, 8080);  // [prod]'s text wins, and doesn't parse
  EXPECT_EQ(cfg.Http().HTTPAddr, "127.0.0.1");
  EXPECT_TRUE(cfg.Http().CopyRequestBody);
  EXPECT_FALSE(cfg.Http().FileLineNum);
}

// Gives each test empty "work" and "exe" directories to stand for the two search places; a
// configuration exists only where a test calls Write.
class AppConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears leftovers of an earlier run that had the same id.
    root_ = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "exe");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(root_ / dir / "conf");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test loads it.
    std::ofstream(root_ / dir / "conf" / "app.conf") << text;
  }

  std::filesystem::path root_;
};

// The file below "exe" is found only while "work" has none; adding one there changes the result of
// the same search.
TEST_F(AppConfigFiles, WorkDirFirstThenExecutableDir) {
  AppConfig cfg;
  Write("exe", "name = exe\n");
  ASSERT_FALSE(cfg.LoadSearching(root_ / "work", root_ / "exe", NoEnv));
  EXPECT_EQ(cfg.String("name"), "exe");
  EXPECT_EQ(cfg.Path(), (root_ / "exe" / "conf" / "app.conf").string());

  Write("work", "name = work\n");
  ASSERT_FALSE(cfg.LoadSearching(root_ / "work", root_ / "exe", NoEnv));
  EXPECT_EQ(cfg.String("name"), "work");
}

TEST_F(AppConfigFiles, NoFileMeansEmptyKeys) {
  AppConfig cfg;
  // Loads a value first, to show that a search without a result clears it instead of keeping it.
  ASSERT_FALSE(cfg.LoadText("name = x", NoEnv));
  ASSERT_FALSE(cfg.LoadSearching(root_ / "work", root_ / "exe", NoEnv));
  EXPECT_FALSE(cfg.HasFile());
  EXPECT_EQ(cfg.String("name"), "");
  EXPECT_EQ(cfg.Http().HTTPPort, 8080);
  EXPECT_FALSE(cfg.Http().FileLineNum);
}

TEST_F(AppConfigFiles, MalformedOrUnreadableFileIsAnError) {
  AppConfig cfg;
  // The second line has no "=", so parsing fails. The error must quote that line and name the
  // file, and the good file below "exe" must not be used instead.
  Write("work", "name = x\nbroken line\n");
  Write("exe", "name = exe\n");  // never consulted: the first file found is the one
  Error err = cfg.LoadSearching(root_ / "work", root_ / "exe", NoEnv);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("broken line"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("app.conf"), std::string::npos) << err.Text();

  std::filesystem::remove_all(root_ / "work" / "conf");
  // Puts a directory where the file should be. It exists, so the search stops there and reports
  // the failed read rather than moving on.
  std::filesystem::create_directories(root_ / "work" / "conf" / "app.conf");
  err = cfg.LoadSearching(root_ / "work", root_ / "exe", NoEnv);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Is a directory"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform
