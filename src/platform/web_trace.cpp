// Call stacks for the fault log, walked and symbolised in this process with libbacktrace: a
// symboliser in a child process (addr2line) would cost one per fault, and each child's exit
// would interrupt other threads' system calls with SIGCHLD.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/web.h"

namespace platform::web {
namespace {

constexpr std::size_t kMaxFrames = 64;

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// A failure to read the debug information leaves frames without file and line; nothing to add.
void IgnoreError(void*, const char*, int) {}

// Symbols, files and lines are read in this process from the modules' own tables, once, so a
// fault costs no child process and needs no tool installed.
backtrace_state* State() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

// "symbol+0xoffset (module)" for a frame without file and line: its symbol from the symbol
// table, or the module and the offset into it.
std::string SymbolText(std::uintptr_t pc) {
  struct Found {
    const char* name = nullptr;
    std::uintptr_t start = 0;
  } found;
  backtrace_syminfo(
      State(), pc,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t start, std::uintptr_t) {
        auto* f = static_cast<Found*>(data);
        f->name = name;
        f->start = start;
      },
      IgnoreError, &found);
  Dl_info info{};
  const bool module = dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname;
  std::ostringstream os;
  if (found.name) {
    os << Demangle(found.name) << "+0x" << std::hex << pc - found.start;
    if (module) os << " (" << info.dli_fname << ")";
  } else if (module) {
    os << info.dli_fname << "+0x" << std::hex
       << pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  } else {
    os << "0x" << std::hex << pc;
  }
  return os.str();
}

int OnFrame(void* data, std::uintptr_t pc, const char* file, int line, const char*) {
  auto* frames = static_cast<std::vector<std::string>*>(data);
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end marker
  frames->push_back(file && line > 0 ? std::string(file) + ":" + std::to_string(line)
                                     : SymbolText(pc));
  return frames->size() >= kMaxFrames ? 1 : 0;
}

}  // namespace

__attribute__((noinline)) std::vector<std::string> CaptureStack(int skip) {
  // One walk at a time: the first reads the modules' tables, which faults at once would
  // otherwise each read again, and a flood of faults keeps to one core.
  static std::mutex walk_mutex;
  std::vector<std::string> frames;
  std::lock_guard lock(walk_mutex);
  // One more than asked: this function's own frame.
  backtrace_full(State(), std::max(skip, 0) + 1, OnFrame, IgnoreError, &frames);
  return frames;
}

TracedError::TracedError(const std::string& what)
    : std::runtime_error(what), frames_(CaptureStack(1)) {}

}  // namespace platform::web
