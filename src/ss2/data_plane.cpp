#include "ss2/data_plane.h"

#include <algorithm>
#include <mutex>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace ss2 {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Never destroyed: the threads run until the process ends, and destructors
// at exit would pull the context from under them.
boost::asio::io_context* io = nullptr;
WorkGuard* guard = nullptr;

}  // namespace

boost::asio::io_context& DataPlane() {
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    io = new boost::asio::io_context(static_cast<int>(n));
    guard = new WorkGuard(io->get_executor());
    for (unsigned i = 0; i < n; ++i) std::thread([] { io->run(); }).detach();
  });
  return *io;
}

}  // namespace ss2
