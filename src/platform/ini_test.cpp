/*
 * Feeds small INI texts to IniFile::Parse and files to IniFile::Load, then checks the stored
 * values through Get and the failures through the error text. Nearly all the parse tests pass a
 * lookup built by FakeEnv, so their outcome doesn't depend on the variables of the process. The
 * load test writes its own files in a temporary directory and removes it at the end.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace platform {
namespace {

// The map is moved into the returned lambda, which owns it, so the lookup stays usable after this
// call. A name missing from the map reads as empty text, as EnvLookup requires for an unset
// variable.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(IniFile, ParsesSectionsKeysAndComments) {
  const std::string text =
      "\xEF\xBB\xBF"
      "  RunMode = dev  \r\n"
      "# comment = ignored\n"
      "; another = ignored\n"
      "\n"
      "MasterHost=http://a/=b\n"
      "[Dev]\n"
      "masterhost = http://dev/\n"
      "KEY = first\n"
      "key = second\n"
      "empty =\n";
  Result<IniFile> ini = IniFile::Parse(text, FakeEnv({}));
  ASSERT_TRUE(ini) << ini.Err().Text();
  // The byte-order mark stands on the same line as this key, so the lookup fails unless the mark
  // is stripped; the "\r" of the line ending must go too for the value to equal "dev".
  EXPECT_EQ(ini->Get("default", "runmode"), "dev");
  // Split at the first "=" only; keys are case-insensitive.
  EXPECT_EQ(ini->Get("DEFAULT", "masterHost"), "http://a/=b");
  EXPECT_EQ(ini->Get("dev", "MASTERHOST"), "http://dev/");
  EXPECT_EQ(ini->Get("dev", "key"), "second");
  EXPECT_EQ(ini->Get("dev", "empty"), "");
  EXPECT_EQ(ini->Get("dev", "missing"), std::nullopt);
  EXPECT_EQ(ini->Get("prod", "key"), std::nullopt);
  EXPECT_EQ(ini->Get("default", "#comment"), std::nullopt);
  EXPECT_EQ(ini->Sections().size(), 2u);
}

TEST(IniFile, SectionIsNamedByTheWholeTextBetweenTheBrackets) {
  struct Case {
    std::string header;
    std::string section;
  } cases[] = {
      {"[Dev]", "dev"}, {"  [dev]\t", "dev"}, {"[ dev ]", " dev "}, {"[\tDEV]", "\tdev"},
      {"[]", ""},       {"[[x]]", "[x]"},     {"[a=b]", "a=b"},
  };
  for (const Case& c : cases) {
    Result<IniFile> ini = IniFile::Parse(c.header + "\nk = v\n", FakeEnv({}));
    ASSERT_TRUE(ini) << c.header;
    EXPECT_EQ(ini->Get(c.section, "k"), "v") << c.header;
    EXPECT_EQ(ini->Sections().count(c.section), 1u) << c.header;
    // "[ dev ]" must open " dev " alone: if the blanks inside the brackets were trimmed, the key
    // would turn up in "dev".
    if (c.section != "dev") {
      EXPECT_EQ(ini->Get("dev", "k"), std::nullopt) << c.header;
    }
  }
}

TEST(IniFile, CleansValues) {
  const EnvLookup env = FakeEnv({{"SET", "from-env"}, {"EMPTY", ""}});
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"("quoted value")", "quoted value"},
      {R"(""double"")", "double"},
      {R"("")", ""},
      {R"(")", ""},
      {R"("a"b")", R"(a"b)"},
      {R"(not "quoted")", R"(not "quoted")"},
      {"${SET}", "from-env"},
      {"${UNSET}", ""},
      {"${SET||fallback}", "from-env"},
      {"${UNSET||fallback}", "fallback"},
      {"${EMPTY||fallback}", "fallback"},
      {"${UNSET||}", ""},
      {"${UNSET||a||b}", "a||b"},
      {R"("${SET}")", "from-env"},
      {"x${SET}", "x${SET}"},
      {"${SET}x", "${SET}x"},
  };
  for (const Case& c : cases) {
    // The text has no final newline, so each case also covers a last line that ends with the text.
    Result<IniFile> ini = IniFile::Parse("k = " + c.raw, env);
    ASSERT_TRUE(ini) << c.raw;
    EXPECT_EQ(ini->Get("default", "k"), c.want) << c.raw;
  }
}

TEST(IniFile, DefaultLookupReadsProcessEnvironment) {
  ::setenv("TOLVEK_INI_TEST_VAR", "value", 1);
  // The variable is unset again before the value is checked, so Parse has to resolve "${...}" at
  // once, not when Get is called.
  Result<IniFile> ini = IniFile::Parse("k = ${TOLVEK_INI_TEST_VAR||no}");
  ::unsetenv("TOLVEK_INI_TEST_VAR");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->Get("default", "k"), "value");
}

TEST(IniFile, LineWithoutEqualsIsMalformed) {
  for (const char* text : {"a = 1\njust words\n", "[open section\n", "a = 1\n[x]\nkey\n"}) {
    Result<IniFile> ini = IniFile::Parse(text, FakeEnv({}));
    ASSERT_FALSE(ini) << text;
    EXPECT_NE(ini.Err().Text().find("line"), std::string::npos) << ini.Err().Text();
  }
  Result<IniFile> ini = IniFile::Parse("a = 1\n\njust words\n", FakeEnv({}));
  ASSERT_FALSE(ini);
  EXPECT_NE(ini.Err().Text().find("line 3"), std::string::npos) << ini.Err().Text();
  EXPECT_NE(ini.Err().Text().find("just words"), std::string::npos) << ini.Err().Text();
}

TEST(IniFile, LoadNamesFileAndCause) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ini_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.conf").string();
  const std::string bad = (dir / "bad.conf").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Load reads it.
  std::ofstream(good) << "[prod]\nport = 1\n";
  std::ofstream(bad) << "oops\n";

  Result<IniFile> ini = IniFile::Load(good);
  ASSERT_TRUE(ini) << ini.Err().Text();
  EXPECT_EQ(ini->Get("prod", "port"), "1");

  ini = IniFile::Load(bad);
  ASSERT_FALSE(ini);
  EXPECT_NE(ini.Err().Text().find(bad), std::string::npos);
  EXPECT_NE(ini.Err().Text().find("oops"), std::string::npos);

  const std::string missing = (dir / "missing.conf").string();
  ini = IniFile::Load(missing);
  ASSERT_FALSE(ini);
  EXPECT_EQ(ini.Err().Text(), missing + ": No such file or directory");

  ini = IniFile::Load(dir.string());  // a directory can be opened but not read
  ASSERT_FALSE(ini);
  EXPECT_EQ(ini.Err().Text(), dir.string() + ": Is a directory");

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
