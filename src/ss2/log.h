// The proxy log: one line per event of the proxy services, on standard error.
//
//   2026/12/15 16:08:24 tcp.cpp:57: listening TCP on :8388
//
// `logf` formats printf-style: %s, %v and %d print a value's text (an error
// as its message), %q prints a byte string double-quoted with escapes, %%
// a percent sign. Lines are written whole from any thread, and only while
// config().Verbose is on. Lines that anyone's traffic can set off go through
// a LogRate, which bounds how many of them reach the log and counts the rest. Lines logged on
// the data plane are gathered and written together, in the order they were
// logged, within kFlushDelay; a line logged elsewhere goes out at once,
// after those gathered before it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/log.h"

namespace ss2 {

// A byte string that %q prints in quoted form.
struct Quoted {
  std::string_view bytes;
};

namespace log_detail {

// One value of a logf call: the text it already is, or the text made of it.
// Made only in place, as an element of the call's array of values, and
// never moved: its view may be of its own text.
class Arg {
 public:
  template <class T>
  explicit Arg(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, ss2::Quoted>) {
      view_ = v.bytes;
      quoted_ = true;
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      view_ = std::string_view(v);
    } else {
      own_ = platform::log_detail::Text(v);
      view_ = own_;
    }
  }
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  std::string_view Text() const { return view_; }
  bool IsQuoted() const { return quoted_; }

 private:
  std::string_view view_;
  std::string own_;
  bool quoted_ = false;
};

}  // namespace log_detail

// The quoted form of %q: printable characters (non-ASCII ones included) as
// they are, '"' and '\' escaped, the usual C escapes; other control
// characters and bytes that aren't UTF-8 as \xNN, other characters that
// aren't printable as \uNNNN or \UNNNNNNNN.
std::string QuoteBytes(std::string_view bytes);

// Appends `format` with the texts of `args` to `out`.
void AppendProxyLog(std::string& out, std::string_view format,
                    std::span<const log_detail::Arg> args);

// The same as a text of its own (for tests).
template <class... Args>
std::string FormatProxyLog(std::string_view format, const Args&... args) {
  const std::array<log_detail::Arg, sizeof...(Args)> texts{log_detail::Arg(args)...};
  std::string out;
  AppendProxyLog(out, format, texts);
  return out;
}

// Appends the whole line for `format` with `args`, logged at `file`:`line`
// at `when`, to `out`.
void AppendProxyLogLine(std::string& out, std::chrono::system_clock::time_point when,
                        std::string_view file, unsigned line, std::string_view format,
                        std::span<const log_detail::Arg> args);

// Where lines go; the default writes to standard error. For tests.
void SetProxyLogSink(platform::LogSink sink);

void WriteProxyLog(const std::source_location& loc, std::string_view format,
                   std::span<const log_detail::Arg> args);

// How long a line logged on the data plane may wait to be written.
inline constexpr std::chrono::milliseconds kFlushDelay{2};

// Writes out the lines gathered so far: at exit, and before a fault is
// reported, so that the proxy log tells what came before it.
void FlushProxyLog();

// The format of a logf call; it carries the caller's source location.
struct LogFormat {
  // Texts only, so that a LogRate never passes for a format.
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  LogFormat(const S& f,  // NOLINT: implicit on purpose
            const std::source_location& where = std::source_location::current())
      : format(f), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

bool Verbose();

template <class... Args>
void logf(LogFormat f, const Args&... args) {
  if (!Verbose()) return;
  const std::array<log_detail::Arg, sizeof...(Args)> texts{log_detail::Arg(args)...};
  WriteProxyLog(f.loc, f.format, texts);
}

// The pace of one kind of line: at most kPerSecond in each second; the rest
// are counted, and the count is written as "N lines like "<format>" left
// out", before the next line let through or, when none comes, once the
// kind has been quiet for kQuiet (or its second has passed), from a thread
// of the log's own. Safe from any thread; a rate in use may not be
// destroyed.
class LogRate {
 public:
  using Clock = platform::LogPace::Clock;
  static constexpr int kPerSecond = platform::LogPace::kPerSecond;
  static constexpr std::chrono::milliseconds kQuiet{500};

  LogRate() = default;
  LogRate(const LogRate&) = delete;
  LogRate& operator=(const LogRate&) = delete;
  ~LogRate();

  // Whether a line of `f` may be written at `now`; `left_out` is then the
  // number of lines left out before it (0 when none were).
  bool Admit(Clock::time_point now, const LogFormat& f, int64_t& left_out);
  // The count of lines left out that is due at `now` (or at once, with
  // `everything`), with their format; 0 when none is. `counting` tells
  // whether lines left out remain to be counted later.
  int64_t TakeDue(Clock::time_point now, bool everything, LogFormat& f, bool& counting);

 private:
  class Lock;
  std::atomic<bool> locked_{false};  // a spin lock: guards what follows
  bool listed_ = false;              // in the list of rates with lines left out
  platform::LogPace pace_;
  // The format and place of the lines left out (formats are literals).
  std::string_view format_;
  std::source_location loc_;
};

// Writes the counts of lines left out that are due (all of them when
// `everything`); the log's own thread calls it as they come due.
void WriteLeftOut(bool everything);

// Writes "N lines like "<format>" left out" at the place of `f`, the lines'.
void WriteLeftOutLine(const LogFormat& f, int64_t n);

// logf for a line of the kind that `rate` paces.
template <class... Args>
void logf(LogRate& rate, LogFormat f, const Args&... args) {
  if (!Verbose()) return;
  int64_t left_out = 0;
  if (!rate.Admit(LogRate::Clock::now(), f, left_out)) return;
  if (left_out > 0) WriteLeftOutLine(f, left_out);
  logf(f, args...);
}

}  // namespace ss2
