/*
 * Forks child processes, polls them against a deadline and reaps them. Fork and Exec hand a Child
 * back in the parent alone; the forked side leaves through _exit or execv. Wait, Signal and Kill
 * go through Running, which collects the exit status, so a pid is not signalled once reaped_ is
 * set.
 */
#include "support/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace bench_support {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Tested after `done`, so a zero limit still tries once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

rlim_t RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < want) {
    const rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

namespace {

pid_t ForkOrThrow() {
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  return pid;
}

}  // namespace

Child Child::Fork(const std::function<void()>& body) {
  const pid_t pid = ForkOrThrow();
  if (pid != 0) return Child(pid);
  // The child never returns into its parent's code, which would run on as a
  // second copy of the program.
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    _exit(1);
  }
  // _exit skips the atexit handlers and stdio buffers copied from the parent, so `body` must flush
  // its own buffered output.
  _exit(0);
}

Child Child::Exec(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                  const std::filesystem::path& out, const std::map<std::string, std::string>& env) {
  const pid_t pid = ForkOrThrow();
  if (pid != 0) return Child(pid);
  // Changing directory first makes a relative `out` or argv[0] resolve against `dir`.
  if (chdir(dir.c_str()) != 0) _exit(127);
  FILE* o = std::freopen(out.c_str(), "w", stdout);
  FILE* e = std::freopen((out.string() + ".err").c_str(), "w", stderr);
  if (!o || !e) _exit(127);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// With pid -1 the source's destructor finds nothing to kill.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  // The status is dropped here, so status_ stays -1 after a kill.
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

bool Child::Running() {
  // A pid of 0 or -1 would make waitpid and kill address a group of processes, and a reaped pid
  // may already belong to another process.
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  reaped_ = true;
  // Ended by SIGKILL (9) gives 137; if waitpid fails, status_ keeps its -1.
  if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (WaitUntil([this] { return !Running(); }, limit, std::chrono::milliseconds(50))) {
    return status_;
  }
  Kill();
  return -1;
}

int Child::Signal(int sig, std::chrono::milliseconds limit) {
  if (Running()) kill(pid_, sig);
  return Wait(limit);
}

}  // namespace bench_support
