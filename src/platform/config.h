// The process configuration: conf/app.conf, read once at start-up.
//
// A key is looked up first in the section named by the run mode (`RunMode`
// from the default section, "prod" when empty); when that gives empty text,
// in the default section; a key found in neither reads as empty text. Keys
// are case-insensitive. Numbers and flags that don't parse read as the
// caller's default.
//
// Thread safety: the process-wide instance (AppConfig::Global) is loaded
// during start-up, before other threads exist, and only read afterwards;
// reads may then come from any thread. Loading again while others read is
// a data race.
//
// Errors: a configuration file that exists but can't be read or is
// malformed; the error text names the file and the cause (the line, when
// malformed). No file at all is not an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini.h"
#include "platform/result.h"

namespace platform {

// The HTTP server's settings and the log's, as parsed.
struct HttpSettings {
  int64_t HTTPPort = 8080;
  std::string HTTPAddr;          // empty: every local address
  bool CopyRequestBody = false;  // keep raw request bodies for the API
  std::string RunMode = "prod";
  bool FileLineNum = true;  // false when no configuration file was found
};

class AppConfig {
 public:
  static constexpr std::string_view kRelativePath = "conf/app.conf";

  // The process-wide configuration.
  static AppConfig& Global();

  // Finds conf/app.conf below the working directory, else below the
  // executable's directory; with neither, runs without configuration.
  Error Load();
  // As Load, searching below the given directories in this order.
  Error LoadSearching(const std::filesystem::path& work_dir, const std::filesystem::path& exe_dir,
                      const EnvLookup& env = GetEnv);
  Error LoadFile(const std::string& path, const EnvLookup& env = GetEnv);
  Error LoadText(std::string_view text, const EnvLookup& env = GetEnv);
  // Back to "no configuration file".
  void Clear();

  // The file that was read; empty when running without one.
  const std::string& Path() const { return path_; }
  // Where the last Load or LoadSearching looked, in order.
  const std::vector<std::string>& Searched() const { return searched_; }
  bool HasFile() const { return ini_.has_value(); }

  std::string String(std::string_view key) const;
  // A flag: 1 t T y Y true TRUE True yes YES Yes on ON On, or the false
  // spellings 0 f F n N false FALSE False no NO No off OFF Off.
  bool Bool(std::string_view key, bool fallback) const;
  // An optionally signed decimal integer that fits in 64 bits.
  int64_t Int(std::string_view key, int64_t fallback) const;

  const HttpSettings& Http() const { return http_; }

  // Every key of the file as written there (lower-cased), each with its
  // section; none without a file.
  std::vector<std::pair<std::string, std::string>> Keys() const;
  // The file as parsed; null without one.
  const IniFile* Ini() const { return ini_ ? &*ini_ : nullptr; }
  // The section looked in first: the run mode, lower-cased.
  const std::string& RunModeSection() const { return run_mode_section_; }

 private:
  void Apply(IniFile ini, std::string path);

  std::optional<IniFile> ini_;
  std::string path_;
  std::vector<std::string> searched_;
  std::string run_mode_section_ = "prod";
  HttpSettings http_ = NoFileSettings();

  static HttpSettings NoFileSettings();
};

// The text spellings of flags and numbers, shared with other readers of text settings.
std::optional<bool> ParseFlag(std::string_view text);
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace platform
