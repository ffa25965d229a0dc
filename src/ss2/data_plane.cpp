#include "ss2/data_plane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace ss2 {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Never destroyed: objects still queued on a context may refer to it
// while the process winds down.
std::vector<boost::asio::io_context*>* contexts = nullptr;
std::vector<WorkGuard>* guards = nullptr;
std::vector<std::thread>* threads = nullptr;
std::atomic<std::size_t> next{0};

// At exit the data plane stops before the statics that its handlers use are
// destroyed (they were made before it, so they go after this handler).
void StopDataPlane() {
  for (boost::asio::io_context* io : *contexts) io->stop();
  for (std::thread& t : *threads) {
    if (t.get_id() != std::this_thread::get_id() && t.joinable()) t.join();
  }
}

}  // namespace

boost::asio::io_context& DataPlane() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    contexts = new std::vector<boost::asio::io_context*>();
    guards = new std::vector<WorkGuard>();
    threads = new std::vector<std::thread>();
    // The crypto library frees its per-thread state at exit; have it register
    // its exit handler first (a call that asks for something not yet set up
    // does), so that it runs after ours, once our threads are gone.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(StopDataPlane);
    for (unsigned i = 0; i < n; ++i) {
      // One thread runs each context (the hint lets it skip waking others).
      auto* io = new boost::asio::io_context(1);
      contexts->push_back(io);
      guards->emplace_back(io->get_executor());
      threads->emplace_back([io] { io->run(); });
    }
  });
  return *(*contexts)[next.fetch_add(1, std::memory_order_relaxed) % contexts->size()];
}

}  // namespace ss2
