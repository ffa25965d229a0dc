#include "ss2/data_plane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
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

std::mutex start_mu;  // serialises StartDataPlane
// Set once every context runs; the vectors below are complete from then on.
std::atomic<bool> ready{false};
// Never destroyed: objects still queued on a context may refer to it
// while the process winds down.
std::vector<boost::asio::io_context*>* contexts = nullptr;
std::vector<platform::Loop*>* loops = nullptr;
std::vector<boost::asio::any_io_executor>* executors = nullptr;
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
  for (platform::Loop* loop : *loops) loop->Stop();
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
    loops = new std::vector<platform::Loop*>();
    executors = new std::vector<boost::asio::any_io_executor>();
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
      }
      boost::asio::io_context* io = contexts->back();
      // The loop's descriptors are made at once; a failure leaves the
      // context without one, to be made on the next attempt.
      if (loops->size() < contexts->size()) {
        loops->push_back(new platform::Loop(*io));
        executors->push_back(loops->back()->executor());
      }
      platform::Loop* loop = loops->back();
      threads->emplace_back([loop, i = static_cast<int>(threads->size())] {
        current = i;
        loop->Run();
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

const boost::asio::any_io_executor& DataPlane() {
  return (*executors)[next.fetch_add(1, std::memory_order_relaxed) % executors->size()];
}

void OnEveryContext(const std::function<void()>& f) {
  if (!ready.load(std::memory_order_acquire)) return;
  for (const auto& ex : *executors) boost::asio::post(ex, f);
}

void SettleAndFlushProxyLog(std::chrono::milliseconds limit) {
  if (ready.load(std::memory_order_acquire)) {
    std::vector<std::future<void>> settled;
    for (const auto& ex : *executors) {
      auto done = std::make_shared<std::promise<void>>();
      settled.push_back(done->get_future());
      boost::asio::post(ex, [done] { done->set_value(); });
    }
    for (auto& s : settled) s.wait_for(limit);
  }
  WriteLeftOut(true);  // the counts of lines left out that weren't due yet
  FlushProxyLog();
}

const boost::asio::any_io_executor* CurrentContext() {
  return current < 0 ? nullptr : &(*executors)[static_cast<std::size_t>(current)];
}

const boost::asio::any_io_executor& ConnectionContext() {
  if (current < 0) return DataPlane();
  std::size_t least = static_cast<std::size_t>(current);
  for (std::size_t i = 0; i < contexts->size(); ++i) {
    if (busy[i].load(std::memory_order_relaxed) < busy[least].load(std::memory_order_relaxed)) {
      least = i;
    }
  }
  const int64_t here = busy[current].load(std::memory_order_relaxed);
  if (here <= busy[least].load(std::memory_order_relaxed) + kBusySlack) {
    return (*executors)[static_cast<std::size_t>(current)];
  }
  return (*executors)[least];
}

BusyConnection::BusyConnection() : index_(current) {
  if (index_ >= 0) busy[index_].fetch_add(1, std::memory_order_relaxed);
}

void BusyConnection::Idle() {
  if (index_ >= 0) busy[index_].fetch_sub(1, std::memory_order_relaxed);
  index_ = -1;
}

}  // namespace ss2
