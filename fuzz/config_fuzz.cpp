// The configuration reader: the INI parser and the settings read from it.
// Input: the text of a configuration file. Environment references resolve
// through a fixed table, so a run depends on its input alone.
#include <cctype>

#include "fuzz/fuzz_util.h"
#include "platform/config.h"
#include "platform/ini.h"

namespace {

// Names starting with "UNSET" are unset; every other name has a value.
std::string FakeEnv(const std::string& name) {
  if (name.starts_with("UNSET")) return {};
  return "env:" + name;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
                                   c == '\f'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Result<platform::IniFile> ini = platform::IniFile::Parse(text, FakeEnv);
  if (ini) {
    FUZZ_CHECK(ini->Sections().count(platform::IniFile::kDefaultSection) == 1);
    for (const auto& [name, section] : ini->Sections()) {
      // A section is named by the whole text between its brackets, blanks included.
      FUZZ_CHECK(!HasUpper(name));
      for (const auto& [key, value] : section) {
        FUZZ_CHECK(!HasUpper(key) && Trimmed(key));
        // Every key is found again, in any letter case.
        FUZZ_CHECK(ini->Get(name, key) == value);
        FUZZ_CHECK(ini->Get(Upper(name), Upper(key)) == value);
      }
    }
  } else {
    FUZZ_CHECK(ini.Err().Text().starts_with("line "));
  }

  platform::AppConfig config;
  const platform::Error err = config.LoadText(text, FakeEnv);
  FUZZ_CHECK(static_cast<bool>(err) == !ini.Ok());
  FUZZ_CHECK(config.HasFile() == ini.Ok());
  const platform::HttpSettings& http = config.Http();
  FUZZ_CHECK(!http.RunMode.empty());
  FUZZ_CHECK(http.HTTPAddr == config.String("httpaddr"));
  for (const char* key : {"HTTPPort", "signWindow", "RunMode", "CopyRequestBody", "appname"}) {
    const std::string value = config.String(key);
    if (const auto n = platform::ParseInt64(value)) {
      FUZZ_CHECK(config.Int(key, 7) == *n);
      FUZZ_CHECK(platform::ParseInt64(std::to_string(*n)) == *n);
    } else {
      FUZZ_CHECK(config.Int(key, 7) == 7);
    }
    if (const auto b = platform::ParseFlag(value)) {
      FUZZ_CHECK(config.Bool(key, !*b) == *b);
    } else {
      FUZZ_CHECK(config.Bool(key, true) && !config.Bool(key, false));
    }
  }
  return 0;
}
