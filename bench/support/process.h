// Benchmark support: the other processes of a benchmark program (a function
// of this program in a fork of it, or another program with its output in
// files), waits with a time limit, and the descriptor limit they inherit.
// Not thread-safe; fork before the program starts any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

// Calls `done` every `poll` until it returns true (then true) or `limit` has
// passed (then false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll);

// Raises this process's descriptor limit, which the processes it starts
// inherit: to `want` where it may (as root) and the hard limit is lower,
// and in any case to the hard limit. The limit it has now.
rlim_t RaiseDescriptorLimit(rlim_t want = 0);

// A child process of this one; killed (SIGKILL) and reaped on destruction if
// it still runs. A failed fork throws std::system_error.
class Child {
 public:
  // Runs `body` in a fork of this process, which ends when `body` returns
  // (status 0) or throws (status 1, the exception's text on standard error).
  static Child Fork(const std::function<void()>& body);
  // Runs the program `argv[0]` with `argv` in `dir`, its standard output into
  // the file `out` and its standard error into `out` + ".err", with `env`
  // added to its environment.
  static Child Exec(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    const std::filesystem::path& out,
                    const std::map<std::string, std::string>& env = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Whether it still runs; it is reaped once it has ended.
  bool Running();
  // Waits at most `limit` for it to end: its exit status, or 128 + the number
  // of the signal that ended it; -1 when it still ran (it is then killed).
  int Wait(std::chrono::milliseconds limit);
  // Sends `sig` unless it has ended; then as Wait(limit).
  int Signal(int sig, std::chrono::milliseconds limit);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void Kill();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace bench_support
