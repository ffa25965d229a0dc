// Call stacks for the fault log, and the framework's error pages.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "platform/web.h"
#include "platform/web_detail.h"

extern char** environ;

namespace platform::web {
namespace {

constexpr int kMaxFrames = 64;

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// Runs addr2line over `addresses` of one module; one "file:line" (or "") per address. Any
// failure (no addr2line, no debug information) leaves the answers empty.
std::vector<std::string> FileLines(const std::string& module,
                                   const std::vector<std::uintptr_t>& addresses) {
  std::vector<std::string> answers(addresses.size());
  std::vector<std::string> args = {"addr2line", "-e", module};
  for (std::uintptr_t a : addresses) {
    std::ostringstream hex;
    hex << "0x" << std::hex << a;
    args.push_back(hex.str());
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return answers;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);

  std::istringstream lines(text);
  std::string line;
  for (std::size_t i = 0; i < answers.size() && std::getline(lines, line); ++i) {
    if (auto d = line.find(" (discriminator"); d != std::string::npos) line.resize(d);
    if (line.rfind("??", 0) == 0 || line.ends_with(":?") || line.ends_with(":0")) continue;
    answers[i] = line;
  }
  return answers;
}

}  // namespace

__attribute__((noinline)) std::vector<std::string> CaptureStack(int skip) {
  void* addresses[kMaxFrames];
  int n = backtrace(addresses, kMaxFrames);
  // Our caller's frame is the one that returns where we will; frames before it are this
  // function's and those of backtrace() itself (a sanitizer wraps it, for one).
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (addresses[i] == caller) {
      first = i;
      break;
    }
  }
  first = std::min(n, first + std::max(skip, 0));

  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(addresses, n), std::free);
  std::vector<std::string> frames;
  // Module -> (frame index, address inside the module as addr2line wants it).
  std::map<std::string, std::vector<std::pair<std::size_t, std::uintptr_t>>> by_module;
  for (int i = first; i < n; ++i) {
    // A return address points past the call; one byte back lies inside the calling line.
    auto pc = reinterpret_cast<std::uintptr_t>(addresses[i]) - 1;
    Dl_info info{};
    std::string text = symbols ? symbols.get()[i] : "?";
    if (dladdr(addresses[i], &info) != 0 && info.dli_fname && info.dli_fbase) {
      if (info.dli_sname) {
        auto offset = reinterpret_cast<std::uintptr_t>(addresses[i]) -
                      reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        std::ostringstream os;
        os << Demangle(info.dli_sname) << "+0x" << std::hex << offset << " (" << info.dli_fname
           << ")";
        text = os.str();
      }
      // Position-independent modules are looked up by offset, others by address.
      const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
      std::uintptr_t at =
          header->e_type == ET_DYN ? pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase) : pc;
      by_module[info.dli_fname].emplace_back(frames.size(), at);
    }
    frames.push_back(std::move(text));
  }
  for (const auto& [module, entries] : by_module) {
    std::vector<std::uintptr_t> at;
    for (const auto& e : entries) at.push_back(e.second);
    std::vector<std::string> lines = FileLines(module, at);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!lines[i].empty()) frames[entries[i].first] = lines[i];
    }
  }
  return frames;
}

TracedError::TracedError(const std::string& what)
    : std::runtime_error(what), frames_(CaptureStack(1)) {}

namespace detail {

std::string_view StatusText(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string ErrorPage(unsigned status, std::string_view detail) {
  std::string escaped;
  for (char c : detail) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  std::string title = std::to_string(status) + " " + std::string(StatusText(status));
  return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n<h1>" + title + "</h1>\n<pre>" + escaped +
         "</pre>\n<hr><address>" + std::string(kServerName) + "</address>\n</body>\n</html>\n";
}

}  // namespace detail
}  // namespace platform::web
