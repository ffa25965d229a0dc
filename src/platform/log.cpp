/*
 * Builds the text of console log entries and writes them to standard output or to a sink. WriteLog
 * puts the whole entry together on the calling thread, and only then does LogOutput take its lock,
 * so slow formatting never holds up other threads and each entry goes out in one piece. The
 * file-and-line switch and the sink may change while threads log. LogPace stands apart: it writes
 * nothing and only counts what its owner may write.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct LevelStyle {
  std::string_view tag;
  std::string_view colour;
};

LevelStyle StyleOf(LogLevel level) {
  switch (level) {
    case LogLevel::kEmergency:
      return {"[M]", "1;37"};
    case LogLevel::kAlert:
      return {"[A]", "1;36"};
    case LogLevel::kCritical:
      return {"[C]", "1;35"};
    case LogLevel::kError:
      return {"[E]", "1;31"};
    case LogLevel::kWarning:
      return {"[W]", "1;33"};
    case LogLevel::kNotice:
      return {"[N]", "1;32"};
    case LogLevel::kInfo:
      return {"[I]", "1;34"};
    case LogLevel::kDebug:
      return {"[D]", "1;44"};
  }
  // Reached only by a value outside the enumerators. With no default label, the compiler can warn
  // when a new level lacks a case.
  return {"[?]", "0"};
}

std::atomic<bool> g_file_line{true};

// The NO_COLOR convention: any non-empty value turns the colour codes off.
bool ColourWanted() {
  // Read once, on the first entry; a later change to the variable has no effect in this process.
  static const bool wanted = [] {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
  }();
  return wanted;
}

LogOutput& Console() {
  static auto* out = new LogOutput(STDOUT_FILENO);  // never destroyed: threads log until exit
  return *out;
}

}  // namespace

std::string LogStamp(std::chrono::system_clock::time_point when, bool millis) {
  std::string stamp;
  AppendLogStamp(stamp, when, millis);
  return stamp;
}

void AppendLogStamp(std::string& out, std::chrono::system_clock::time_point when, bool millis) {
  const auto since_epoch = when.time_since_epoch();
  // Floor, not a cast, so the rest is never negative: 250 ms before 1970 gives second -1 and 750
  // ms. The three digits below rely on a rest of 0 to 999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  // A busy node logs many lines a second: each thread converts and prints
  // the local date and time once a second, not once a line.
  struct Second {
    std::time_t t = 0;
    int len = 0;  // 0 until the first
    char text[48];
  };
  thread_local Second second;
  // The kept text depends on the second alone, so a change of time zone shows only once the second
  // differs from the last one on this thread.
  if (second.len == 0 || second.t != t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    const int n = std::snprintf(second.text, sizeof second.text, "%04d/%02d/%02d %02d:%02d:%02d",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    // snprintf returns the length it wanted, or a negative number on failure; the clamp keeps the
    // append below inside the buffer.
    second.len = std::clamp(n, 0, static_cast<int>(sizeof second.text) - 1);
    second.t = t;
  }
  out.append(second.text, static_cast<size_t>(second.len));
  if (millis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
    const auto m = static_cast<unsigned>(ms.count());
    out += '.';
    out += static_cast<char>('0' + m / 100);
    out += static_cast<char>('0' + m / 10 % 10);
    out += static_cast<char>('0' + m % 10);
  }
}

std::string_view LogFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void LogOutput::SetSink(LogSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  has_sink_.store(static_cast<bool>(sink_), std::memory_order_release);
}

bool LogOutput::WriteToSink(std::string_view text) {
  if (!has_sink_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  // Asked again under the lock, because the sink may have been removed since the quick check.
  if (!sink_) return false;
  sink_(text);
  return true;
}

void LogOutput::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(text);
    return;
  }
  // write may take only part of the text. The lock is held until the rest is out, so no other
  // entry gets in between.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SetLogFileLineNum(bool on) { g_file_line.store(on, std::memory_order_relaxed); }

void SetLogSink(LogSink sink) { Console().SetSink(std::move(sink)); }

std::string FormatLogEntry(LogLevel level, std::chrono::system_clock::time_point when,
                           std::string_view file, unsigned line, std::string_view message,
                           bool file_line, bool colour) {
  const LevelStyle style = StyleOf(level);
  std::string entry;
  entry.reserve(64 + file.size() + message.size());
  AppendLogStamp(entry, when, true);
  entry += ' ';
  if (colour) {
    entry += "\x1b[";
    entry += style.colour;
    entry += 'm';
    entry += style.tag;
    entry += "\x1b[0m ";
  } else {
    entry += style.tag;
    entry += ' ';
  }
  if (file_line) {
    entry += '[';
    entry += file;
    entry += ':';
    entry += std::to_string(line);
    entry += "] ";
  }
  // With the blank after the tag or the position, this makes two blanks before the message in
  // either form.
  entry += ' ';
  entry += message;
  entry += "\n\n";
  return entry;
}

void WriteLog(LogLevel level, const std::source_location& loc, std::string_view message) {
  const std::string entry =
      FormatLogEntry(level, std::chrono::system_clock::now(), LogFileName(loc.file_name()),
                     static_cast<unsigned>(loc.line()), message,
                     g_file_line.load(std::memory_order_relaxed), ColourWanted());
  Console().Write(entry);
}

// A second starts with the first entry that comes at least one second after the last start, not on
// the clock's tick. Of 13 entries in one such second 10 pass and 3 are refused; the next one let
// through reports left_out = 3.
bool LogPace::Admit(Clock::time_point now, int64_t& left_out) {
  left_out = 0;
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    written_ = 0;
  }
  if (written_ >= kPerSecond) {
    ++left_out_;
    last_left_out_ = now;
    return false;
  }
  ++written_;
  // Read and cleared in one step, so a refused entry is reported once, either here or by
  // TakeLeftOut.
  left_out = std::exchange(left_out_, 0);
  return true;
}

int64_t LogPace::TakeLeftOut(Clock::time_point now, Clock::duration quiet, bool everything) {
  if (left_out_ == 0) return 0;
  // Holds the count back only while the last refusal is recent and the second is still running,
  // when more refusals may follow.
  if (!everything && now - last_left_out_ < quiet && now - window_ < std::chrono::seconds(1)) {
    return 0;
  }
  return std::exchange(left_out_, 0);
}

}  // namespace platform
