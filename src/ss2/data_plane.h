// The data plane: one io_context per core, each run by a thread of its own,
// on which every proxy service, connection and timer lives. Whatever is
// given a context stays on it, so its handlers never run on two threads at
// once and need no strand, and no handler is handed across threads. Made on
// first use; lives for the rest of the process.
#pragma once

#include <boost/asio/io_context.hpp>

namespace ss2 {

// The data plane's contexts in turn, to spread services and connections.
boost::asio::io_context& DataPlane();

}  // namespace ss2
