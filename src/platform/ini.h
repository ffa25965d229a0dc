// An INI file reader: sections of case-insensitive keys with text values.
//
// Format: an optional UTF-8 byte-order mark; lines trimmed; blank lines and
// lines starting with "#" or ";" skipped; "[Name]" opens the section named
// by the whole text between the brackets, lower-cased, blanks included
// ("[ Dev ]" is section " dev "); lines before the first header are in
// section "default"; any other line is "key = value", split at the first
// "=". Keys are lower-cased. A value starting with a double quote loses
// every double quote at its start and end. A whole value "${NAME}" reads
// environment variable NAME (empty when unset); "${NAME||fallback}" reads
// NAME, or fallback when NAME is unset or empty. A later key in the same
// section wins.
//
// Errors: a line that is neither blank, comment, section nor "key = value"
// makes the whole text malformed, and the error names that line; Load also
// fails when the file can't be read. A parsed IniFile is an immutable value,
// safe to read from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform {

// Reads one environment variable; empty text when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The process environment (getenv).
std::string GetEnv(const std::string& name);

class IniFile {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;

  static constexpr std::string_view kDefaultSection = "default";

  static Result<IniFile> Parse(std::string_view text, const EnvLookup& env = GetEnv);
  // Reads and parses the file at `path`; error texts start with the path.
  static Result<IniFile> Load(const std::string& path, const EnvLookup& env = GetEnv);

  // The value of `key` in `section` (both matched case-insensitively), or
  // nothing when the section or the key is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Every section by its lower-cased name.
  const std::map<std::string, Section, std::less<>>& Sections() const { return sections_; }

  // The keys whose value is a "${NAME}" without fallback that read as empty
  // text, by section and key, each with NAME.
  using KeyName = std::pair<std::string, std::string>;
  const std::map<KeyName, std::string>& UnsetVariables() const { return unset_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
  std::map<KeyName, std::string> unset_;
};

}  // namespace platform
