// The console log: one process-wide leveled log on standard output.
//
// An entry is "YYYY/MM/DD hh:mm:ss.mmm [X] [file.cpp:123]  message\n\n", the
// level tag coloured (unless the environment variable NO_COLOR is set and
// not empty), the file and line present while FileLineNum is on. Entries are
// written whole from any thread.
//
//   platform::LogError("POST 响应结果", body);   // text, then values after a blank
//   platform::LogDebug(err);                     // an error prints as its text
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.h"

namespace platform {

enum class LogLevel { kEmergency, kAlert, kCritical, kError, kWarning, kNotice, kInfo, kDebug };

// Where entries go; the default writes each whole entry to standard output.
// A sink is called under the log's lock, one entry at a time: it must not log.
using LogSink = std::function<void(std::string_view entry)>;

// The parts every log of the process shares.

// "YYYY/MM/DD hh:mm:ss" in local time, then ".mmm" when `millis` is on.
std::string LogStamp(std::chrono::system_clock::time_point when, bool millis);
// The same, appended to `out`.
void AppendLogStamp(std::string& out, std::chrono::system_clock::time_point when, bool millis);

// A source file's name without its folders.
std::string_view LogFileName(std::string_view path);

// Where a log's text goes: a file descriptor, or a sink that a test sets in
// its place. Each Write goes out whole, after those before it, from any
// thread; a sink is called under the output's lock and must not log.
class LogOutput {
 public:
  explicit LogOutput(int fd) : fd_(fd) {}
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  void SetSink(LogSink sink);  // an empty sink restores the descriptor
  void Write(std::string_view text);
  // Hands `text` to the sink, when one is set (false: none is).
  bool WriteToSink(std::string_view text);

 private:
  const int fd_;
  std::mutex mu_;  // guards sink_ and orders the writes
  LogSink sink_;
  // Whether sink_ is set, read without the lock: most lines find none.
  std::atomic<bool> has_sink_{false};
};

// Settings, made during start-up (tests may change them at any time).
void SetLogFileLineNum(bool on);
void SetLogSink(LogSink sink);  // an empty sink restores standard output

// The whole entry text for the given parts (exposed for tests); without
// `colour` the level tag carries no escape codes.
std::string FormatLogEntry(LogLevel level, std::chrono::system_clock::time_point when,
                           std::string_view file, unsigned line, std::string_view message,
                           bool file_line, bool colour = true);

// Writes one entry, stamped now, with the base name of `loc`'s file.
void WriteLog(LogLevel level, const std::source_location& loc, std::string_view message);

namespace log_detail {

// The default text form of one value.
template <class T>
std::string Text(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return v.Text();
  } else if constexpr (std::is_same_v<D, boost::system::error_code>) {
    return v.message();
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return v.what();
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

// The message: the first value's text, then each further value after a blank.
template <class First, class... Rest>
std::string Message(const First& first, const Rest&... rest) {
  std::string msg = Text(first);
  ((msg += ' ', msg += Text(rest)), ...);
  return msg;
}

}  // namespace log_detail

// The first value of a log call, turned into text where the call is made;
// it carries the caller's source location.
struct LogFirst {
  template <class T>
  LogFirst(const T& v,  // NOLINT: implicit on purpose
           const std::source_location& where = std::source_location::current())
      : text(log_detail::Text(v)), loc(where) {}
  std::string text;
  std::source_location loc;
};

namespace log_detail {

template <class... Rest>
void Write(LogLevel level, LogFirst first, const Rest&... rest) {
  std::string msg = std::move(first.text);
  ((msg += ' ', msg += Text(rest)), ...);
  WriteLog(level, first.loc, msg);
}

}  // namespace log_detail

// The log calls: the first value's text, then each further value's after a
// blank. Plain functions, so `LogError(err);` is a call, never a declaration.
template <class... Rest>
void LogCritical(LogFirst first, const Rest&... rest) {
  log_detail::Write(LogLevel::kCritical, std::move(first), rest...);
}
template <class... Rest>
void LogError(LogFirst first, const Rest&... rest) {
  log_detail::Write(LogLevel::kError, std::move(first), rest...);
}
template <class... Rest>
void LogWarning(LogFirst first, const Rest&... rest) {
  log_detail::Write(LogLevel::kWarning, std::move(first), rest...);
}
template <class... Rest>
void LogInfo(LogFirst first, const Rest&... rest) {
  log_detail::Write(LogLevel::kInfo, std::move(first), rest...);
}
template <class... Rest>
void LogDebug(LogFirst first, const Rest&... rest) {
  log_detail::Write(LogLevel::kDebug, std::move(first), rest...);
}

// The count behind the pace of one kind of entry that outsiders can set off: at most kPerSecond
// in each second, the rest counted. Not locked: its owner guards it.
class LogPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerSecond = 10;

  // Whether an entry may be written at `now`; `left_out` is then the number of entries left out
  // since the last one written (0 when none were).
  bool Admit(Clock::time_point now, int64_t& left_out);
  // The entries left out so far, taken once the kind has been quiet for `quiet` or its second
  // has passed (at once with `everything`); 0 when none are, or not yet.
  int64_t TakeLeftOut(Clock::time_point now, Clock::duration quiet, bool everything);
  bool LeavingOut() const { return left_out_ > 0; }

 private:
  Clock::time_point window_{};
  Clock::time_point last_left_out_{};
  int written_ = 0;
  int64_t left_out_ = 0;
};

// A LogPace for any thread: the next entry let through is preceded by one that says how many
// were left out.
class LogRate {
 public:
  using Clock = LogPace::Clock;
  static constexpr int kPerSecond = LogPace::kPerSecond;

  bool Admit(Clock::time_point now, int64_t& left_out) {
    std::lock_guard lk(mu_);
    return pace_.Admit(now, left_out);
  }

 private:
  std::mutex mu_;  // guards pace_
  LogPace pace_;
};

}  // namespace platform
