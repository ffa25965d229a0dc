// The data plane: one io_context per core, each run by an event loop of the
// node's own (platform::Loop) on a thread of its own, on which every proxy
// service, connection and timer lives. What runs there is given the loop's
// executor, which wakes the loop, and waits with platform's sockets and
// timers, never with the event library's own. Whatever is
// given a context stays on it, so its handlers never run on two threads at
// once and need no strand, and no handler is handed across threads. Lives
// for the rest of the process once made.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>

namespace ss2 {

// Makes the data plane unless it is made: its contexts, each with its event
// loop (and the descriptors that takes) made at once, so that nothing made
// on a context later needs a descriptor for the context itself, and their
// threads. An error when the system refused a descriptor or a thread; what
// was made stays, and the next call makes the rest.
boost::system::error_code StartDataPlane();

// The executors of the data plane's contexts in turn, to spread services.
// Only after StartDataPlane has succeeded.
const boost::asio::any_io_executor& DataPlane();

// Posts `f` to every context of the data plane (none when it isn't made).
void OnEveryContext(const std::function<void()>& f);

// Lets every context run the handlers queued on it so far (waiting up to
// `limit` for each), then writes out the proxy log's lines: what a process
// that ends without running its exit handlers calls last.
void SettleAndFlushProxyLog(std::chrono::milliseconds limit);

// The executor of the calling data-plane thread's context; null on any
// other thread.
const boost::asio::any_io_executor* CurrentContext();

// The executor for a connection that the calling data-plane thread is
// about to accept: its own context's, which costs no wake-up of another
// thread and finds the caches warm, unless it has clearly more busy
// connections than another (DataPlane() off the data plane).
const boost::asio::any_io_executor& ConnectionContext();

// Counts a connection as busy on the context whose thread makes it, until
// Idle() or its end; ConnectionContext weighs the counts. Made and dropped
// on that thread.
class BusyConnection {
 public:
  BusyConnection();
  ~BusyConnection() { Idle(); }
  BusyConnection(const BusyConnection&) = delete;
  BusyConnection& operator=(const BusyConnection&) = delete;
  // The connection only waits now (its hand-over, say): no longer counted.
  void Idle();

 private:
  int index_;  // of its context, -1 once idle
};

}  // namespace ss2
