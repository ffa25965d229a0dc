/*
 * Finds and loads the INI configuration and answers lookups from it. Load gathers the two
 * directories to try, LoadSearching picks the first that holds the file, and LoadFile or LoadText
 * parses and hands the result to Apply. Apply fixes the run mode first, because String, and
 * through it Bool and Int, needs that section name to choose between two sections. A load that
 * fails returns before Apply, so the settings of an earlier load stay in force.
 */
#include "platform/config.h"

#include <array>
#include <charconv>
#include <system_error>

#include "platform/text.h"

namespace platform {
namespace {

// Follows the Linux link to the running binary. A failure gives an empty path, which LoadSearching
// skips.
std::filesystem::path ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace

// Compares whole strings exactly, so "tRUE" or text with extra characters gives nullopt rather
// than false.
std::optional<bool> ParseFlag(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kTrue = {
      "1", "t", "T", "y", "Y", "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::array<std::string_view, 14> kFalse = {
      "0", "f", "F", "n", "N", "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" followed by another sign stays invalid.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must consume the whole text: "12a" stops at the "a" and is refused, and
  // 9223372036854775808 sets ec because it overflows.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

AppConfig& AppConfig::Global() {
  static AppConfig config;
  return config;
}

HttpSettings AppConfig::NoFileSettings() {
  HttpSettings s;
  // Without a configuration file log entries carry no source file and line.
  s.FileLineNum = false;
  return s;
}

Error AppConfig::Load() {
  std::error_code ec;
  // An unreadable working directory isn't an error: the path becomes empty and the search goes on
  // with the executable's directory.
  std::filesystem::path work_dir = std::filesystem::current_path(ec);
  if (ec) work_dir.clear();
  return LoadSearching(work_dir, ExecutableDir());
}

Error AppConfig::LoadSearching(const std::filesystem::path& work_dir,
                               const std::filesystem::path& exe_dir, const EnvLookup& env) {
  searched_.clear();
  for (const std::filesystem::path& dir : {work_dir, exe_dir}) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = dir / kRelativePath;
    searched_.push_back(candidate.string());
    std::error_code ec;
    // A missing file may set ec as well as the not_found type, so the type has to be tested before
    // ec; otherwise the second directory would never be tried.
    const std::filesystem::file_status st = std::filesystem::status(candidate, ec);
    if (st.type() == std::filesystem::file_type::not_found) continue;
    // Anything else at the path is meant to be the file, so a directory, an
    // unreadable file or a path that can't be examined is reported, not skipped.
    if (ec) return Error(candidate.string() + ": " + ec.message());
    return LoadFile(candidate.string(), env);
  }
  // Drops whatever an earlier load left; searched_ isn't touched by Clear, so the paths tried can
  // still be reported.
  Clear();
  return Error();
}

Error AppConfig::LoadFile(const std::string& path, const EnvLookup& env) {
  Result<IniFile> ini = IniFile::Load(path, env);
  if (!ini) return ini.Err();
  Apply(std::move(*ini), path);
  return Error();
}

Error AppConfig::LoadText(std::string_view text, const EnvLookup& env) {
  Result<IniFile> ini = IniFile::Parse(text, env);
  if (!ini) return ini.Err();
  Apply(std::move(*ini), std::string());
  return Error();
}

void AppConfig::Clear() {
  ini_.reset();
  path_.clear();
  run_mode_section_ = "prod";
  http_ = NoFileSettings();
}

// The order matters: ini_ and run_mode_section_ must be set before the Int, String and Bool calls
// below, which read both.
void AppConfig::Apply(IniFile ini, std::string path) {
  ini_ = std::move(ini);
  path_ = std::move(path);

  HttpSettings defaults;
  std::string run_mode = ini_->Get(IniFile::kDefaultSection, "RunMode").value_or("");
  if (run_mode.empty()) run_mode = defaults.RunMode;
  // Only the section name is lower-cased; http_.RunMode keeps the spelling of the file, so "Dev"
  // selects [dev] but is reported as "Dev".
  run_mode_section_ = AsciiLower(run_mode);

  http_ = defaults;
  http_.RunMode = run_mode;
  http_.HTTPPort = Int("HTTPPort", defaults.HTTPPort);
  http_.HTTPAddr = String("HTTPAddr");
  http_.CopyRequestBody = Bool("CopyRequestBody", defaults.CopyRequestBody);
  http_.FileLineNum = Bool("FileLineNum", defaults.FileLineNum);
}

std::string AppConfig::String(std::string_view key) const {
  if (!ini_) return {};
  // A key present but empty in the run mode's section counts as absent, so it can't blank out a
  // value from the default section.
  std::optional<std::string> v = ini_->Get(run_mode_section_, key);
  if (v && !v->empty()) return *v;
  return ini_->Get(IniFile::kDefaultSection, key).value_or("");
}

std::vector<std::pair<std::string, std::string>> AppConfig::Keys() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!ini_) return out;
  for (const auto& [section, keys] : ini_->Sections()) {
    for (const auto& [key, value] : keys) out.emplace_back(section, key);
  }
  return out;
}

bool AppConfig::Bool(std::string_view key, bool fallback) const {
  return ParseFlag(String(key)).value_or(fallback);
}

// The fallback replaces text that doesn't parse; it doesn't send the lookup on to the default
// section.
int64_t AppConfig::Int(std::string_view key, int64_t fallback) const {
  return ParseInt64(String(key)).value_or(fallback);
}

}  // namespace platform
