// The data plane: one io_context per core, each run by a thread of its own,
// on which every proxy service, connection and timer lives. Whatever is
// given a context stays on it, so its handlers never run on two threads at
// once and need no strand, and no handler is handed across threads. Lives
// for the rest of the process once made.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace ss2 {

// Makes the data plane unless it is made: its contexts, each with its event
// loop (and the descriptors that takes) made at once, so that nothing made
// on a context later needs a descriptor for the context itself, and their
// threads. An error when the system refused a descriptor or a thread; what
// was made stays, and the next call makes the rest.
boost::system::error_code StartDataPlane();

// The data plane's contexts in turn, to spread services and connections.
// Only after StartDataPlane has succeeded.
boost::asio::io_context& DataPlane();

// Posts `f` to every context of the data plane (none when it isn't made).
void OnEveryContext(const std::function<void()>& f);

}  // namespace ss2
