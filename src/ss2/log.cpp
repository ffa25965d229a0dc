#include "ss2/log.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "platform/unicode.h"
#include "ss2/data_plane.h"
#include "ss2/flag.h"

namespace ss2 {

namespace {

// Standard error, or a test's sink.
platform::LogOutput& Output() {
  static auto* out = new platform::LogOutput(2);  // never destroyed: threads log until exit
  return *out;
}

// A data-plane thread writes its lines out at most every kFlushDelay, with
// those of the other threads, so that a busy node makes one write (and
// wakes its log's reader once) for many connections, not one for each.
std::mutex pending_mu;     // guards pending, flush_armed and flush_timers
std::string pending;       // lines not yet written, in the order they came
bool flush_armed = false;  // a context's timer will write pending out
// Each context's flush timer; never destroyed, as the contexts aren't.
auto* flush_timers = new std::unordered_map<boost::asio::io_context*, boost::asio::steady_timer>();
// Held across the write of a batch, so that batches go out in order.
std::mutex write_mu;
// A batch this large goes out at once.
constexpr size_t kFlushSize = 16 * 1024;

}  // namespace

void FlushProxyLog() {
  std::lock_guard w(write_mu);
  std::string out;
  {
    std::lock_guard lk(pending_mu);
    out.swap(pending);
    flush_armed = false;
  }
  if (!out.empty()) Output().Write(out);
}

bool Verbose() { return config().Verbose; }

std::string QuoteBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&out](char kind, char32_t value, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      out.push_back(kHex[(value >> shift) & 0xf]);
    }
  };
  while (!bytes.empty()) {
    const platform::DecodedRune d = platform::DecodeRune(bytes);
    if (d.width == 0) {  // not UTF-8: this byte alone
      escape('x', static_cast<unsigned char>(bytes.front()), 2);
      bytes.remove_prefix(1);
      continue;
    }
    switch (const char32_t r = d.rune) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (platform::IsPrint(r)) {
          out.append(bytes.substr(0, d.width));
        } else if (r < 0x20 || r == 0x7f) {
          escape('x', r, 2);
        } else if (r < 0x10000) {
          escape('u', r, 4);
        } else {
          escape('U', r, 8);
        }
    }
    bytes.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

void AppendProxyLog(std::string& out, std::string_view format,
                    std::span<const log_detail::Arg> args) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // The text up to the next verb goes as it is.
    const size_t verb_at = std::min(format.find('%', i), format.size() - 1);
    out.append(format.substr(i, verb_at - i));
    i = verb_at;
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const log_detail::Arg& arg = args[next++];
    if (verb == 'q' || arg.IsQuoted()) {
      out += QuoteBytes(arg.Text());
    } else {
      out += arg.Text();
    }
  }
}

void AppendProxyLogLine(std::string& out, std::chrono::system_clock::time_point when,
                        std::string_view file, unsigned line, std::string_view format,
                        std::span<const log_detail::Arg> args) {
  platform::AppendLogStamp(out, when, false);
  out += ' ';
  out.append(platform::LogFileName(file));
  out += ':';
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, line).ptr);
  out += ": ";
  AppendProxyLog(out, format, args);
  if (out.back() != '\n') out.push_back('\n');
}

void SetProxyLogSink(platform::LogSink s) { Output().SetSink(std::move(s)); }

void WriteProxyLog(const std::source_location& loc, std::string_view format,
                   std::span<const log_detail::Arg> args) {
  // Each thread composes its lines in one buffer that keeps its room.
  thread_local std::string line;
  line.clear();
  AppendProxyLogLine(line, std::chrono::system_clock::now(), loc.file_name(), loc.line(), format,
                     args);
  // A test's sink takes each line as it is logged.
  if (Output().WriteToSink(line)) return;
  boost::asio::io_context* here = CurrentContext();
  boost::asio::steady_timer* arm = nullptr;
  bool now = false;
  {
    std::lock_guard lk(pending_mu);
    pending += line;
    if (!here || pending.size() >= kFlushSize) {
      now = true;
    } else if (!flush_armed) {
      flush_armed = true;
      arm = &flush_timers->try_emplace(here, *here).first->second;
    }
  }
  if (now) {
    FlushProxyLog();
  } else if (arm) {
    // Only this thread touches its context's timer.
    arm->expires_after(kFlushDelay);
    arm->async_wait([](const boost::system::error_code& ec) {
      if (!ec) FlushProxyLog();
    });
  }
}

}  // namespace ss2
