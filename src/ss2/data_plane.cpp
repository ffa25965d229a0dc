#include "ss2/data_plane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/reactor.h"
#include "ss2/log.h"

namespace ss2 {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

std::mutex start_mu;  // serialises StartDataPlane
// Set once every context runs; the vectors below are complete from then on.
std::atomic<bool> ready{false};
// Never destroyed: objects still queued on a context may refer to it
// while the process winds down.
std::vector<boost::asio::io_context*>* contexts = nullptr;
std::vector<WorkGuard>* guards = nullptr;
std::vector<std::thread>* threads = nullptr;
std::atomic<std::size_t> next{0};
// Busy connections of each context, by the index of the context.
std::atomic<int64_t>* busy = nullptr;
// The index of the calling thread's context; -1 off the data plane.
thread_local int current = -1;
// How many busy connections more than another context a context keeps
// taking before it hands new ones over: a hand-over wakes the other thread,
// which pays only once this one has a backlog.
constexpr int64_t kBusySlack = 4;

std::size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// At exit the data plane stops before the statics that its handlers use are
// destroyed (they were made before it, so they go after this handler).
void StopDataPlane() {
  for (boost::asio::io_context* io : *contexts) io->stop();
  for (std::thread& t : *threads) {
    if (t.get_id() != std::this_thread::get_id() && t.joinable()) t.join();
  }
  FlushProxyLog();  // what the threads logged last
}

}  // namespace

boost::system::error_code StartDataPlane() {
  if (ready.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(start_mu);
  if (ready.load(std::memory_order_relaxed)) return {};
  if (contexts == nullptr) {
    contexts = new std::vector<boost::asio::io_context*>();
    guards = new std::vector<WorkGuard>();
    threads = new std::vector<std::thread>();
    busy = new std::atomic<int64_t>[Cores()]();
    // The crypto library frees its per-thread state at exit; have it
    // register its exit handler first (a call that asks for something not
    // yet set up does), so that it runs after ours, once our threads are gone.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(StopDataPlane);
  }
  const std::size_t n = Cores();
  try {
    while (threads->size() < n) {
      // One thread runs each context (the hint lets it skip waking others).
      if (contexts->size() == threads->size()) {
        contexts->push_back(new boost::asio::io_context(1));
        guards->emplace_back(contexts->back()->get_executor());
      }
      boost::asio::io_context* io = contexts->back();
      // The first timer makes the context's event loop; a failure leaves
      // the context without one, to be made on the next attempt.
      boost::asio::steady_timer make_loop(*io);
      // Its connections' readiness waits for as long as it runs.
      platform::KeepReactorWaiting(io->get_executor());
      threads->emplace_back([io, i = static_cast<int>(threads->size())] {
        current = i;
        io->run();
      });
    }
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const std::system_error& e) {
    return {e.code().value(), boost::system::generic_category()};
  }
  ready.store(true, std::memory_order_release);
  return {};
}

boost::asio::io_context& DataPlane() {
  return *(*contexts)[next.fetch_add(1, std::memory_order_relaxed) % contexts->size()];
}

void OnEveryContext(const std::function<void()>& f) {
  if (!ready.load(std::memory_order_acquire)) return;
  for (boost::asio::io_context* io : *contexts) boost::asio::post(*io, f);
}

void SettleAndFlushProxyLog(std::chrono::milliseconds limit) {
  if (ready.load(std::memory_order_acquire)) {
    std::vector<std::future<void>> settled;
    for (boost::asio::io_context* io : *contexts) {
      auto done = std::make_shared<std::promise<void>>();
      settled.push_back(done->get_future());
      boost::asio::post(*io, [done] { done->set_value(); });
    }
    for (auto& s : settled) s.wait_for(limit);
  }
  WriteLeftOut(true);  // the counts of lines left out that weren't due yet
  FlushProxyLog();
}

boost::asio::io_context* CurrentContext() {
  return current < 0 ? nullptr : (*contexts)[static_cast<std::size_t>(current)];
}

boost::asio::io_context& ConnectionContext() {
  if (current < 0) return DataPlane();
  std::size_t least = static_cast<std::size_t>(current);
  for (std::size_t i = 0; i < contexts->size(); ++i) {
    if (busy[i].load(std::memory_order_relaxed) < busy[least].load(std::memory_order_relaxed)) {
      least = i;
    }
  }
  const int64_t here = busy[current].load(std::memory_order_relaxed);
  if (here <= busy[least].load(std::memory_order_relaxed) + kBusySlack) {
    return *(*contexts)[static_cast<std::size_t>(current)];
  }
  return *(*contexts)[least];
}

BusyConnection::BusyConnection() : index_(current) {
  if (index_ >= 0) busy[index_].fetch_add(1, std::memory_order_relaxed);
}

void BusyConnection::Idle() {
  if (index_ >= 0) busy[index_].fetch_sub(1, std::memory_order_relaxed);
  index_ = -1;
}

}  // namespace ss2
