#include "ss2/data_plane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace ss2 {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Never destroyed: objects still queued on the context may refer to it
// while the process winds down.
boost::asio::io_context* io = nullptr;
WorkGuard* guard = nullptr;
std::vector<std::thread>* threads = nullptr;

// At exit the data plane stops before the statics that its handlers use are
// destroyed (they were made before it, so they go after this handler).
void StopDataPlane() {
  io->stop();
  for (std::thread& t : *threads) {
    if (t.get_id() != std::this_thread::get_id() && t.joinable()) t.join();
  }
}

}  // namespace

boost::asio::io_context& DataPlane() {
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    io = new boost::asio::io_context(static_cast<int>(n));
    guard = new WorkGuard(io->get_executor());
    threads = new std::vector<std::thread>();
    // The crypto library frees its per-thread state at exit; have it register
    // its exit handler first (a call that asks for something not yet set up
    // does), so that it runs after ours, once our threads are gone.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(StopDataPlane);
    for (unsigned i = 0; i < n; ++i) threads->emplace_back([] { io->run(); });
  });
  return *io;
}

}  // namespace ss2
