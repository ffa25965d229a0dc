// The completion token of every coroutine that waits on Asio in this program:
// the operation's error (and result) come back as a tuple, never as an
// exception, so each wait says at its own line what it does with a failure.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace platform
