#include "ss2/data_plane.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace ss2 {

boost::asio::io_context& DataPlane() {
  // Never destroyed: its threads run until the process ends, and a
  // destructor at exit would pull the context from under them.
  static boost::asio::io_context* io = [] {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    auto* ctx = new boost::asio::io_context(static_cast<int>(n));
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        ctx->get_executor());
    (void)guard;
    for (unsigned i = 0; i < n; ++i) std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

}  // namespace ss2
