/*
 * Runs a program as a child process and follows it through files and polling. The constructor
 * forks with standard output and error sent to files in the working directory, and the Wait
 * functions reread those files until the text appears, the process ends or time runs out. Running
 * is where an exit is collected during polling: it stores the status and sets reaped_, which the
 * other methods rely on before they signal or wait.
 */
#include "testing/node_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tolvek-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& text) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that doesn't exist yet reads as empty text, so polling may begin before the child has
// opened its output.
static std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

NodeProcess::NodeProcess(const std::string& binary, const fs::path& workdir,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& args) {
  // Process id plus counter gives each run its own files, so a restart in the same directory
  // doesn't overwrite the earlier output.
  static int counter = 0;
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  out_ = workdir / ("stdout-" + tag + ".txt");
  err_ = workdir / ("stderr-" + tag + ".txt");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // `workdir` should be absolute: the output paths are built from it but opened after this
    // chdir. The child leaves through _exit, so it never runs the parent's exit handlers or
    // flushes its copied buffers.
    if (chdir(workdir.c_str()) != 0) _exit(126);
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Returns only on failure, which shows up as status 127; 126 means the setup before it failed.
    // There is no PATH search.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

NodeProcess::~NodeProcess() {
  // Once reaped, the process id may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string NodeProcess::Stdout() const { return ReadAll(out_); }
std::string NodeProcess::Stderr() const { return ReadAll(err_); }

bool NodeProcess::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool NodeProcess::WaitFile(const fs::path& file, const std::string& text,
                           std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadAll(file).find(text) != std::string::npos) return true;
    // Reads once more after the exit, since the text may have been written between the first read
    // and the end.
    if (!Running()) return ReadAll(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool NodeProcess::WaitStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFile(out_, text, limit);
}

bool NodeProcess::WaitStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFile(err_, text, limit);
}

int NodeProcess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // Checked after Running, so even a limit of 0 returns the status of a process that has ended.
    // On time-out the process is left running.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int NodeProcess::Signal(int sig, std::chrono::milliseconds limit) {
  if (Running()) kill(pid_, sig);
  return Wait(limit);
}

}  // namespace testing_support
