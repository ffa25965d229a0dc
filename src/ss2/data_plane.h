// The data plane: one io_context run by one thread per core, on which every
// proxy service, connection and timer lives. Made on first use; lives for
// the rest of the process.
#pragma once

#include <boost/asio/io_context.hpp>

namespace ss2 {

boost::asio::io_context& DataPlane();

}  // namespace ss2
