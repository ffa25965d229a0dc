#include "platform/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

// A wait's owner, and how it is woken or, when its context goes away
// first, dropped.
struct ReactorWaiter {
  Wake wake = nullptr;
  void* owner = nullptr;
  void (*drop)(void*) = nullptr;
};

namespace {

// Every event a connection's socket can have, edge-triggered. A socket is
// registered for EPOLLOUT only once it waits to write: most sockets never
// fill their send buffer, and each acknowledgement would be an event.
constexpr uint32_t kEveryEvent =
    EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// Events read at a time; a wake-up reads at most a few rounds before it
// lets the context's other handlers run.
constexpr int kBatch = 128;
constexpr int kRounds = 4;

error_code SystemError(int err) { return error_code(err, boost::system::system_category()); }

// A wake-up posted to the context; when the context goes away before it
// runs, its owner is dropped.
class Posted {
 public:
  Posted(ReactorWaiter w, error_code ec) : w_(w), ec_(ec) {}
  Posted(Posted&& other) noexcept : w_(std::exchange(other.w_, {})), ec_(other.ec_) {}
  Posted& operator=(Posted&&) = delete;
  ~Posted() {
    if (w_.drop != nullptr) w_.drop(w_.owner);
  }
  void operator()() {
    const ReactorWaiter w = std::exchange(w_, {});
    w.wake(w.owner, ec_);
  }

 private:
  ReactorWaiter w_;
  error_code ec_;
};

}  // namespace

// Something due at a time on a reactor: a read wait's deadline or a timer.
struct DueEntry {
  bool queued = false;
  std::multimap<Descriptor::Clock::time_point, DueEntry*>::iterator it;
  ReactorWaiter* waiter = nullptr;  // what it ends
  bool socket = false;              // a socket's read wait (which times out), not a timer
};

struct Watch {
  Watch() {
    due.waiter = &waiter[Descriptor::kRead];
    due.socket = true;
  }
  int fd = -1;
  uint32_t events = 0;  // every event reported so far
  bool out = false;     // registered for EPOLLOUT
  bool may[2] = {true, true};
  Reactor* reactor = nullptr;  // once registered
  uint64_t key = 0;            // its place in the reactor's table
  ReactorWaiter waiter[2];
  Descriptor::Clock::time_point deadline = Descriptor::Clock::time_point::max();  // of reads
  DueEntry due;  // its read wait's deadline, while one waits
};

struct TimerState {
  TimerState() { due.waiter = &waiter; }
  Reactor* reactor = nullptr;  // once it has waited
  Descriptor::Clock::time_point expiry = Descriptor::Clock::time_point::max();
  ReactorWaiter waiter;
  DueEntry due;
};

class Reactor final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Reactor(asio::execution_context& ctx) : service(ctx) {}
  ~Reactor() override {
    if (epfd_ >= 0 && !ep_) ::close(epfd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (timer_fd_ >= 0) ::close(timer_fd_);
  }

  static Reactor& Of(const asio::any_io_executor& ex) {
    return asio::use_service<Reactor>(asio::query(ex, asio::execution::context));
  }

  // Adds `w` to the epoll set: 0 or the error. Its marks are cleared, for
  // the registration reports what the socket has at once.
  int Add(Watch& w, const asio::any_io_executor& ex, Descriptor::Kind first) {
    if (const int err = Start(ex)) return err;
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(nullptr);
      gens_.push_back(0);
    }
    const uint64_t key = (uint64_t{gens_[slot]} << 32) | slot;
    epoll_event ev{};
    const bool out = first == Descriptor::kWrite;
    ev.events = out ? kEveryEvent : kEveryEvent & ~EPOLLOUT;
    ev.data.u64 = key;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
      free_.push_back(slot);
      return errno;
    }
    slots_[slot] = &w;
    w.reactor = this;
    w.key = key;
    w.out = out;
    w.may[Descriptor::kRead] = false;
    // Without EPOLLOUT, only an attempt can tell.
    w.may[Descriptor::kWrite] = !out;
    return 0;
  }

  // Takes `w` out of the table and the epoll set, before its descriptor is
  // closed or given up: an event already read for it finds nothing.
  void Remove(Watch& w, bool closing) {
    Unqueue(w.due);
    if (!closing && epfd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
    const auto slot = static_cast<uint32_t>(w.key);
    slots_[slot] = nullptr;
    ++gens_[slot];
    free_.push_back(slot);
    w.reactor = nullptr;
  }

  // Starts `w`'s wait of `kind`: 0 or the error.
  int Wait(Watch& w, Descriptor::Kind kind, ReactorWaiter waiter) {
    if (kind == Descriptor::kWrite && !w.out) {
      // The modification reports at once whether the socket is writable.
      epoll_event ev{};
      ev.events = kEveryEvent;
      ev.data.u64 = w.key;
      if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd, &ev) != 0) return errno;
      w.out = true;
    }
    w.waiter[kind] = waiter;
    ++waiting_;
    if (kind == Descriptor::kRead) QueueRead(w);
    Arm();
    return 0;
  }

  // Puts `w`'s read wait among the deadlines at its socket's deadline.
  void QueueRead(Watch& w) {
    Unqueue(w.due);
    if (w.deadline != Descriptor::Clock::time_point::max()) Queue(w.due, w.deadline);
  }

  // Ends `w`'s wait of `kind`, if any, with `ec`: at once, or posted to
  // `post_on` when given.
  void End(Watch& w, Descriptor::Kind kind, error_code ec,
           const asio::any_io_executor* post_on = nullptr) {
    const ReactorWaiter waiter = std::exchange(w.waiter[kind], {});
    if (waiter.wake == nullptr) return;
    if (kind == Descriptor::kRead) Unqueue(w.due);
    // Like an operation under way, the wait for the epoll set keeps the
    // context running only while a socket waits.
    if (--waiting_ == 0 && armed_) ep_->cancel();
    Tell(waiter, ec, post_on);
  }

  // The timer `t`'s wait until its expiry.
  int Wait(TimerState& t, ReactorWaiter waiter, const asio::any_io_executor& ex) {
    if (const int err = Start(ex)) return err;
    t.reactor = this;
    t.waiter = waiter;
    Queue(t.due, t.expiry);
    return 0;
  }

  // Ends `t`'s wait, if any, with operation_aborted, posted to `post_on`.
  void End(TimerState& t, const asio::any_io_executor& post_on) {
    Unqueue(t.due);
    const ReactorWaiter waiter = std::exchange(t.waiter, {});
    if (waiter.wake != nullptr) Tell(waiter, asio::error::operation_aborted, &post_on);
  }

  // For a Loop: the context's waits go to the epoll set alone, which the
  // loop waits for, with an eventfd that wakes it. 0 or the error.
  int Drive(const asio::any_io_executor& ex) {
    driven_ = true;
    if (const int err = Start(ex)) return err;
    // What an earlier attempt made is kept.
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0 && errno != EEXIST) return errno;
    // Deadlines and timers, on a timer descriptor in the set: a loop that
    // waits with a time-out would arm a kernel timer for every wait.
    if (timer_fd_ < 0) timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) return errno;
    ev.data.u64 = kTimerKey;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0 && errno != EEXIST) return errno;
    return 0;
  }

  int wake_fd() const { return wake_fd_; }

  // One turn of a Loop: waits for events (for none when `block` is false)
  // and runs what they wake, and the waits whose time has come.
  void Turn(bool block) {
    ReadEvents(block ? -1 : 0);
    if (timer_due_) {
      timer_due_ = false;
      Expire();
    }
  }

  void shutdown() override {
    // Waits that never end: their owners are dropped, which may close
    // sockets or end timers, so every wait is taken out first.
    std::vector<ReactorWaiter> left;
    for (Watch* w : slots_) {
      if (w == nullptr) continue;
      for (ReactorWaiter& waiter : w->waiter) {
        if (waiter.wake != nullptr) left.push_back(std::exchange(waiter, {}));
      }
    }
    for (auto& [at, due] : dues_) {
      due->queued = false;
      if (due->waiter->wake != nullptr) left.push_back(std::exchange(*due->waiter, {}));
    }
    dues_.clear();
    waiting_ = 0;
    for (const ReactorWaiter& w : left) {
      if (w.drop != nullptr) w.drop(w.owner);
    }
    timer_.reset();
    ep_.reset();  // closes the epoll set
    if (driven_ && epfd_ >= 0) ::close(epfd_);
    epfd_ = -1;
    armed_ = false;
    shut_ = true;
  }

 private:
  static constexpr uint64_t kWakeKey = ~uint64_t{0};
  static constexpr uint64_t kTimerKey = ~uint64_t{1};

  // Makes the epoll set and, for a context not driven by a Loop, what waits
  // for it, on the context of `ex`.
  int Start(const asio::any_io_executor& ex) {
    if (shut_) return ECANCELED;
    if (epfd_ < 0) {
      epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
      if (epfd_ < 0) return errno;
    }
    if (driven_ || ep_) return 0;
    try {
      timer_.emplace(ex);
      ep_.emplace(ex, epfd_);
    } catch (const boost::system::system_error& e) {
      ep_.reset();
      timer_.reset();
      return e.code().value() != 0 ? e.code().value() : ENOMEM;
    }
    return 0;
  }

  static void Tell(const ReactorWaiter& waiter, error_code ec, const asio::any_io_executor* post_on) {
    if (post_on != nullptr) {
      asio::post(*post_on, Posted(waiter, ec));
    } else {
      waiter.wake(waiter.owner, ec);
    }
  }

  void Arm() {
    if (armed_ || !ep_) return;
    armed_ = true;
    ep_->async_wait(asio::posix::descriptor_base::wait_read,
                    [this](const error_code&) { Ready(); });
  }

  void Ready() {
    armed_ = false;
    ReadEvents(0);
    if (waiting_ > 0) Arm();
  }

  // Reads the events that have come, waiting up to `timeout` ms for the
  // first, and runs what they wake.
  void ReadEvents(int timeout) {
    std::array<epoll_event, kBatch> events;
    for (int round = 0; round < kRounds; ++round) {
      const int n = ::epoll_wait(epfd_, events.data(), kBatch, timeout);
      for (int i = 0; i < n; ++i) Deliver(events[i].data.u64, events[i].events);
      if (n < kBatch) break;
      timeout = 0;
    }
  }

  Watch* Find(uint64_t key) const {
    const auto slot = static_cast<uint32_t>(key);
    if (slot >= slots_.size() || gens_[slot] != static_cast<uint32_t>(key >> 32)) return nullptr;
    return slots_[slot];
  }

  void Deliver(uint64_t key, uint32_t events) {
    if (key == kWakeKey) {
      // Handlers were queued from another thread; the loop runs them next.
      // One read takes the whole count.
      uint64_t n;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &n, sizeof n);
      return;
    }
    if (key == kTimerKey) {
      uint64_t n;
      [[maybe_unused]] const ssize_t got = ::read(timer_fd_, &n, sizeof n);
      timer_at_ = Descriptor::Clock::time_point::max();
      timer_due_ = true;
      return;
    }
    Watch* w = Find(key);
    if (w == nullptr) return;
    w->events |= events;
    if (events & kReadEvents) {
      w->may[Descriptor::kRead] = true;
      End(*w, Descriptor::kRead, {});
      // The wake-up may have closed the socket.
      if ((w = Find(key)) == nullptr) return;
    }
    if (events & kWriteEvents) {
      w->may[Descriptor::kWrite] = true;
      End(*w, Descriptor::kWrite, {});
    }
  }

  void Queue(DueEntry& d, Descriptor::Clock::time_point at) {
    d.queued = true;
    d.it = dues_.emplace(at, &d);
    if (at < timer_at_) ArmTimer(at);
  }

  void Unqueue(DueEntry& d) {
    if (!d.queued) return;
    dues_.erase(d.it);
    d.queued = false;
    // A loop's timer descriptor stays set: waking early for nothing costs
    // less than a system call for every deadline that goes.
    if (timer_ && dues_.empty() && timer_at_ != Descriptor::Clock::time_point::max()) {
      timer_at_ = Descriptor::Clock::time_point::max();
      timer_->cancel();
    }
  }

  void ArmTimer(Descriptor::Clock::time_point at) {
    if (at == Descriptor::Clock::time_point::max()) return;
    if (driven_) {
      // The steady clock is CLOCK_MONOTONIC; a time already passed fires at once.
      const auto ns = std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      itimerspec when{};
      when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) timer_at_ = at;
      return;
    }
    if (!timer_) return;
    timer_at_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](const error_code& ec) {
      if (ec) return;  // cancelled, or moved to an earlier time
      timer_at_ = Descriptor::Clock::time_point::max();
      Expire();
    });
  }

  // Ends the waits whose time has come.
  void Expire() {
    const auto now = Descriptor::Clock::now();
    while (!dues_.empty() && dues_.begin()->first <= now) {
      DueEntry* d = dues_.begin()->second;
      dues_.erase(dues_.begin());
      d->queued = false;
      const ReactorWaiter waiter = std::exchange(*d->waiter, {});
      if (waiter.wake == nullptr) continue;
      if (d->socket) --waiting_;
      waiter.wake(waiter.owner, d->socket ? error_code(asio::error::timed_out) : error_code());
    }
    if (!dues_.empty() && dues_.begin()->first < timer_at_) ArmTimer(dues_.begin()->first);
    if (ep_ && waiting_ == 0 && armed_) ep_->cancel();
  }

  int epfd_ = -1;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  bool timer_due_ = false;  // the timer descriptor has fired
  bool driven_ = false;     // run by a Loop
  std::optional<asio::posix::stream_descriptor> ep_;  // the epoll set, as the context sees it
  std::optional<asio::steady_timer> timer_;
  // When the timer (or the loop's timer descriptor) fires, if set.
  Descriptor::Clock::time_point timer_at_ = Descriptor::Clock::time_point::max();
  bool armed_ = false;
  bool shut_ = false;  // the context is going away
  std::size_t waiting_ = 0;  // sockets' waits under way
  // The registered sockets by slot, with each slot's generation, which a
  // key carries, so that an event of a socket gone finds nothing.
  std::vector<Watch*> slots_;
  std::vector<uint32_t> gens_;
  std::vector<uint32_t> free_;
  // Read waits with a deadline and timers' waits, by time.
  std::multimap<Descriptor::Clock::time_point, DueEntry*> dues_;
};

asio::execution_context::id Reactor::id;

Descriptor::Descriptor(asio::any_io_executor ex) : ex_(std::move(ex)) {}

Descriptor::Descriptor(Descriptor&& other) noexcept
    : ex_(other.ex_), w_(std::exchange(other.w_, nullptr)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Close();
    ex_ = other.ex_;
    w_ = std::exchange(other.w_, nullptr);
  }
  return *this;
}

Descriptor::~Descriptor() { Close(); }

void Descriptor::Assign(int fd) {
  Close();
  w_ = new Watch;
  w_->fd = fd;
}

bool Descriptor::is_open() const { return w_ != nullptr; }
int Descriptor::native_handle() const { return w_ != nullptr ? w_->fd : -1; }

error_code Descriptor::Close() {
  if (w_ == nullptr) return {};
  Cancel();
  if (w_->reactor != nullptr) w_->reactor->Remove(*w_, true);
  const int rc = ::close(w_->fd);
  const int err = errno;
  delete std::exchange(w_, nullptr);
  // The descriptor is gone whatever close answers.
  return rc == 0 || err == EINTR ? error_code() : SystemError(err);
}

int Descriptor::Release() {
  if (w_ == nullptr) return -1;
  Cancel();
  if (w_->reactor != nullptr) w_->reactor->Remove(*w_, false);
  const int fd = w_->fd;
  delete std::exchange(w_, nullptr);
  return fd;
}

error_code Descriptor::Shutdown(int how) {
  if (w_ == nullptr) return asio::error::bad_descriptor;
  return ::shutdown(w_->fd, how) == 0 ? error_code() : SystemError(errno);
}

void Descriptor::Cancel() {
  if (w_ == nullptr || w_->reactor == nullptr) return;
  w_->reactor->End(*w_, kRead, asio::error::operation_aborted, &ex_);
  w_->reactor->End(*w_, kWrite, asio::error::operation_aborted, &ex_);
}

bool Descriptor::MayProceed(Kind kind) const { return w_ == nullptr || w_->may[kind]; }

void Descriptor::FoundExhausted(Kind kind) {
  if (w_ != nullptr && w_->reactor != nullptr) w_->may[kind] = false;
}

// Not yet registered, the socket's events are unknown.
bool Descriptor::EndReported() const {
  return w_ == nullptr || w_->reactor == nullptr || (w_->events & kEndEvents) != 0;
}

bool Descriptor::ErrorReported() const {
  return w_ == nullptr || (w_->events & (EPOLLHUP | EPOLLERR)) != 0;
}

bool Descriptor::DeadlinePassed() const {
  return w_ != nullptr && w_->deadline != Clock::time_point::max() && Clock::now() >= w_->deadline;
}

void Descriptor::SetReadDeadline(Clock::time_point deadline) {
  if (w_ == nullptr) return;
  w_->deadline = deadline;
  if (w_->reactor == nullptr || w_->waiter[kRead].wake == nullptr) return;
  if (DeadlinePassed()) {
    w_->reactor->End(*w_, kRead, asio::error::timed_out, &ex_);
  } else {
    w_->reactor->QueueRead(*w_);
  }
}

void Descriptor::Await(Kind kind, Wake wake, void* owner, void (*drop)(void*)) {
  const ReactorWaiter waiter{wake, owner, drop};
  error_code ec;
  if (w_ == nullptr) {
    ec = asio::error::bad_descriptor;
  } else if (kind == kRead && DeadlinePassed()) {
    ec = asio::error::timed_out;
  } else if (w_->reactor == nullptr) {
    // The first wait registers the socket, which reports at once whatever
    // it has.
    if (int err = Reactor::Of(ex_).Add(*w_, ex_, kind); err == 0 &&
        (err = w_->reactor->Wait(*w_, kind, waiter)) == 0) {
      return;
    } else {
      ec = SystemError(err);
    }
  } else if (!w_->may[kind]) {
    if (const int err = w_->reactor->Wait(*w_, kind, waiter)) {
      ec = SystemError(err);
    } else {
      return;
    }
  }
  asio::post(ex_, Posted(waiter, ec));
}

Timer::Timer(asio::any_io_executor ex) : ex_(std::move(ex)), s_(std::make_unique<TimerState>()) {}

Timer::Timer(asio::any_io_executor ex, Clock::duration after) : Timer(std::move(ex)) {
  expires_after(after);
}

Timer::~Timer() { cancel(); }

Timer::Clock::time_point Timer::expiry() const { return s_->expiry; }

void Timer::expires_at(Clock::time_point at) {
  cancel();
  s_->expiry = at;
}

void Timer::cancel() {
  if (s_->reactor != nullptr) s_->reactor->End(*s_, ex_);
}

void Timer::Await(Wake wake, void* owner, void (*drop)(void*)) {
  const ReactorWaiter waiter{wake, owner, drop};
  error_code ec;
  if (s_->expiry <= Clock::now()) {
    // Passed already: woken as a wait that found it so.
  } else if (const int err = Reactor::Of(ex_).Wait(*s_, waiter, ex_)) {
    ec = SystemError(err);
  } else {
    return;
  }
  asio::post(ex_, Posted(waiter, ec));
}

void LoopWake::Signal() const {
  const uint64_t one = 1;
  // A full counter wakes the loop as well as one more would.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

Loop::Loop(asio::io_context& io)
    : io_(io), work_(io.get_executor()), reactor_(asio::use_service<Reactor>(io)) {
  if (const int err = reactor_.Drive(io.get_executor())) {
    throw boost::system::system_error(SystemError(err), "event loop");
  }
  wake_.fd_ = reactor_.wake_fd();
}

asio::any_io_executor Loop::executor() const {
  return LoopExecutor<asio::io_context::executor_type>(io_.get_executor(), &wake_);
}

namespace {
// The wake of the loop that the calling thread runs, if any, and whether it
// is running its context's handlers, which runs those queued meanwhile too.
thread_local const LoopWake* running = nullptr;
thread_local bool polling = false;
}  // namespace

void LoopWake::Queued() const {
  if (running == this) {
    if (!polling) queued_.store(true, std::memory_order_relaxed);
    return;
  }
  queued_.store(true);
  if (sleeping_.load() && sleeping_.exchange(false)) Signal();
}

void Loop::Run() {
  running = &wake_;
  while (!stop_.load(std::memory_order_acquire)) {
    if (wake_.queued_.exchange(false)) {
      polling = true;
      io_.poll();
      polling = false;
    }
    // Told first that the loop may wait: a handler queued from now on
    // wakes it, and one queued before is run first.
    wake_.sleeping_.store(true);
    const bool block = !wake_.queued_.load() && !stop_.load(std::memory_order_acquire);
    if (!block) wake_.sleeping_.store(false);
    reactor_.Turn(block);
    wake_.sleeping_.store(false);
  }
}

void Loop::Stop() {
  stop_.store(true, std::memory_order_release);
  wake_.Signal();
}

}  // namespace platform
