#include "ss2/log.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/reactor.h"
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
auto* flush_timers = new std::unordered_map<const boost::asio::any_io_executor*, platform::Timer>();
// Held across the write of a batch, so that batches go out in order.
std::mutex write_mu;
// A batch this large goes out at once.
constexpr size_t kFlushSize = 16 * 1024;

// The rates with lines left out, whose counts a thread of the log's own
// writes once they are due. Never destroyed: rates of static storage may
// go after it at exit.
struct LeftOutList {
  std::mutex mu;  // guards rates and started; taken before a rate's own lock
  std::condition_variable listed;
  std::set<LogRate*> rates;
  bool started = false;
};
LeftOutList& LeftOut() {
  static auto* list = new LeftOutList();
  return *list;
}
// How often the log's thread looks while some rate has lines left out.
constexpr auto kLeftOutTick = std::chrono::milliseconds(100);

// A count of lines left out, taken from its rate: the format and place are literals, so it
// outlives the rate.
struct LeftOutCount {
  int64_t n;
  LogFormat f;
};

// Takes the counts that are due from the listed rates, and unlists those that count nothing
// more. Under the list's lock.
std::vector<LeftOutCount> TakeDueLocked(LeftOutList& list, bool everything) {
  const LogRate::Clock::time_point now = LogRate::Clock::now();
  std::vector<LeftOutCount> due;
  for (auto it = list.rates.begin(); it != list.rates.end();) {
    LogFormat f("");
    bool counting = false;
    if (const int64_t n = (*it)->TakeDue(now, everything, f, counting); n > 0) {
      due.push_back({n, f});
    }
    it = counting ? std::next(it) : list.rates.erase(it);
  }
  return due;
}

// Written without the list's lock: a slow standard error holds back no rate's owner.
void Write(const std::vector<LeftOutCount>& due) {
  for (const LeftOutCount& c : due) WriteLeftOutLine(c.f, c.n);
}

void WriteLeftOutForEver() {
  LeftOutList& list = LeftOut();
  std::unique_lock lk(list.mu);
  for (;;) {
    list.listed.wait(lk, [&] { return !list.rates.empty(); });
    list.listed.wait_for(lk, kLeftOutTick);
    const std::vector<LeftOutCount> due = TakeDueLocked(list, false);
    lk.unlock();
    Write(due);
    lk.lock();
  }
}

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

// Admit's and TakeDue's hold of a rate: short, and rarely contended (only
// lines of one kind logged at once on two threads), so a spin lock that
// keeps the rate small.
class LogRate::Lock {
 public:
  explicit Lock(LogRate& r) : r_(r) {
    while (r_.locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~Lock() { r_.locked_.store(false, std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  LogRate& r_;
};

LogRate::~LogRate() {
  // The log's thread may be looking at it.
  LeftOutList& list = LeftOut();
  std::lock_guard lk(list.mu);
  list.rates.erase(this);
}

bool LogRate::Admit(Clock::time_point now, const LogFormat& f, int64_t& left_out) {
  bool list = false;
  {
    Lock lk(*this);
    if (pace_.Admit(now, left_out)) return true;
    format_ = f.format;
    loc_ = f.loc;
    list = !std::exchange(listed_, true);
  }
  // The list's lock comes first: taken after this rate's is let go.
  if (list) {
    LeftOutList& l = LeftOut();
    std::lock_guard lk(l.mu);
    l.rates.insert(this);
    if (!std::exchange(l.started, true)) {
      try {
        std::thread(WriteLeftOutForEver).detach();
      } catch (const std::system_error&) {
        l.started = false;  // the next line left out tries again; its count waits till then
      }
    }
    l.listed.notify_one();
  }
  return false;
}

int64_t LogRate::TakeDue(Clock::time_point now, bool everything, LogFormat& f, bool& counting) {
  Lock lk(*this);
  const int64_t n = pace_.TakeLeftOut(now, kQuiet, everything);
  if (n > 0) f = LogFormat(format_, loc_);
  counting = pace_.LeavingOut();
  listed_ = counting;
  return n;
}

void WriteLeftOutLine(const LogFormat& f, int64_t n) {
  const std::array<log_detail::Arg, 2> texts{log_detail::Arg(n), log_detail::Arg(f.format)};
  WriteProxyLog(f.loc, "%d lines like \"%s\" left out", texts);
}

void WriteLeftOut(bool everything) {
  LeftOutList& list = LeftOut();
  std::vector<LeftOutCount> due;
  {
    std::lock_guard lk(list.mu);
    due = TakeDueLocked(list, everything);
  }
  Write(due);
}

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
  const boost::asio::any_io_executor* here = CurrentContext();
  platform::Timer* arm = nullptr;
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
