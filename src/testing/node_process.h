// Test support: runs the real tolvek-node binary in a temporary working
// directory and watches its output. Not thread-safe; one owner per process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes `text` to the relative path `rel`, creating folders.
  void Write(const std::string& rel, const std::string& text) const;
  std::string Read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// One run of a program with its standard output and error captured to files.
class NodeProcess {
 public:
  // Starts `binary` in `workdir` with extra environment variables.
  NodeProcess(const std::string& binary, const std::filesystem::path& workdir,
              const std::map<std::string, std::string>& env = {},
              const std::vector<std::string>& args = {});
  ~NodeProcess();  // SIGKILL if still running
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) holds `text`; false on time-out
  // or when the process has ended without it.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds limit);
  bool WaitStderr(const std::string& text, std::chrono::milliseconds limit);
  // Sends `sig`; then waits for the exit. Returns the exit status, or
  // 128 + signal number, or -1 on time-out.
  int Signal(int sig, std::chrono::milliseconds limit);
  // Waits for the process to end by itself; as Signal's result.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  bool WaitFile(const std::filesystem::path& file, const std::string& text,
                std::chrono::milliseconds limit);
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace testing_support
