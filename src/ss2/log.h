// The proxy log: one line per event of the proxy services, on standard error.
//
//   2026/12/15 16:08:24 tcp.cpp:57: listening TCP on :8388
//
// `logf` formats printf-style: %s, %v and %d print a value's text (an error
// as its message), %q prints a byte string double-quoted with escapes, %%
// a percent sign. Lines are written whole from any thread, and only while
// config().Verbose is on. Lines that anyone's traffic can set off go through
// a LogRate, which bounds how many of them reach the log. Lines logged on
// the data plane are gathered and written together, in the order they were
// logged, within kFlushDelay; a line logged elsewhere goes out at once,
// after those gathered before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log.h"

namespace ss2 {

// A byte string that %q prints in quoted form.
struct Quoted {
  std::string_view bytes;
};

namespace log_detail {

// A value's text as the console log writes it; a Quoted's bytes as they are.
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Quoted>) {
    return std::string(v.bytes);
  } else {
    return platform::log_detail::Text(v);
  }
}

}  // namespace log_detail

// The quoted form of %q: printable characters (non-ASCII ones included) as
// they are, '"' and '\' escaped, the usual C escapes; other control
// characters and bytes that aren't UTF-8 as \xNN, other characters that
// aren't printable as \uNNNN or \UNNNNNNNN.
std::string QuoteBytes(std::string_view bytes);

// Formats `format` with the texts of `args` (exposed for tests).
std::string FormatProxyLog(std::string_view format, const std::vector<std::string>& args,
                           const std::vector<bool>& quoted);

// The whole line for a message logged at `file`:`line` at `when`.
std::string ProxyLogLine(std::chrono::system_clock::time_point when, std::string_view file,
                         unsigned line, std::string_view message);

// Where lines go; the default writes to standard error. For tests.
void SetProxyLogSink(platform::LogSink sink);

void WriteProxyLog(const std::source_location& loc, std::string_view message);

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
  std::vector<std::string> texts{log_detail::Text(args)...};
  std::vector<bool> quoted{std::is_same_v<std::decay_t<Args>, Quoted>...};
  WriteProxyLog(f.loc, FormatProxyLog(f.format, texts, quoted));
}

// The pace of one kind of line (see platform::LogRate).
using platform::LogRate;

// logf for a line of the kind that `rate` paces.
template <class... Args>
void logf(LogRate& rate, LogFormat f, const Args&... args) {
  if (!Verbose()) return;
  int64_t left_out = 0;
  if (!rate.Admit(LogRate::Clock::now(), left_out)) return;
  if (left_out > 0) {
    WriteProxyLog(
        f.loc, FormatProxyLog("%d lines like \"%s\" left out",
                              {std::to_string(left_out), std::string(f.format)}, {false, false}));
  }
  logf(f, args...);
}

}  // namespace ss2
