#include "platform/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Replaces a whole "${NAME}" or "${NAME||fallback}" value by its environment
// value; any other text stands as written. `unset` gets NAME when a "${NAME}"
// without fallback found its variable unset or empty.
std::string ExpandEnv(std::string_view value, const EnvLookup& env, std::string& unset) {
  unset.clear();
  if (value.size() < 4 || !value.starts_with("${") || !value.ends_with("}")) {
    return std::string(value);
  }
  const std::string_view inner = value.substr(2, value.size() - 3);
  const size_t bar = inner.find("||");
  if (bar == std::string_view::npos) {
    std::string found = env(std::string(inner));
    if (found.empty()) unset = inner;
    return found;
  }
  std::string found = env(std::string(inner.substr(0, bar)));
  if (!found.empty()) return found;
  return std::string(inner.substr(bar + 2));
}

std::string CleanValue(std::string_view value, const EnvLookup& env, std::string& unset) {
  if (value.starts_with('"')) {
    const size_t begin = value.find_first_not_of('"');
    if (begin == std::string_view::npos) {
      value = {};
    } else {
      value = value.substr(begin, value.find_last_not_of('"') - begin + 1);
    }
  }
  return ExpandEnv(value, env, unset);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Error(path + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Result<IniFile> IniFile::Parse(std::string_view text, const EnvLookup& env) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  IniFile ini;
  std::string section_name(kDefaultSection);
  Section* section = &ini.sections_[section_name];
  size_t line_no = 0;
  std::string unset;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    const std::string_view line = Trim(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Blanks inside the brackets belong to the name.
      section_name = AsciiLower(line.substr(1, line.size() - 2));
      section = &ini.sections_[section_name];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("line " + std::to_string(line_no) + " has no \"=\": " + std::string(line));
    }
    std::string key = AsciiLower(Trim(line.substr(0, eq)));
    (*section)[key] = CleanValue(Trim(line.substr(eq + 1)), env, unset);
    // The key's last line decides.
    if (unset.empty()) {
      ini.unset_.erase({section_name, key});
    } else {
      ini.unset_[{section_name, std::move(key)}] = unset;
    }
  }
  return ini;
}

Result<IniFile> IniFile::Load(const std::string& path, const EnvLookup& env) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return text.Err();
  Result<IniFile> ini = Parse(*text, env);
  if (!ini) return Error(path + ": " + ini.Err().Text());
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(AsciiLower(section));
  if (s == sections_.end()) return std::nullopt;
  const auto v = s->second.find(AsciiLower(key));
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

}  // namespace platform
