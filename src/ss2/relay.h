// The two-way relay of a connection whose target is connected: client to
// target, the client's chunks opened; target to client, what the target
// sends sealed (through a plain client, as it comes).
//
// Each direction is a small state machine run by the connection's own
// handlers (a readiness wait, a wait for room, a limiter's timer), not a
// coroutine: a connection that waits holds no frames and no payload
// buffer, and a byte that arrives costs one handler, not a chain of
// resumed frames.
//
// Thread safety: on the connection's executor, like its streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/tcp_stream.h"
#include "ratelimit/ratelimit.h"

namespace shadowaead {
class streamConn;
}

namespace ss2 {

class Flag;
class BusyConnection;

// Relays until both directions have ended. A direction ends at its
// source's end or on an error; it then files its count (the plaintext that
// its destination took) with `f`, stops counting the connection as busy, and
// gives the other direction's source the hand-over to end in. `codec` is
// the client's protocol layer over `client` (null for a plain client), its
// reading half set up. Every byte written waits on `limiter` first. The
// result is the client-to-target direction's error: none for a clean end
// or the hand-over's deadline.
boost::asio::awaitable<boost::system::error_code> Relay(Flag& f, platform::TcpStream& client,
                                                        shadowaead::streamConn* codec,
                                                        platform::TcpStream& target,
                                                        ratelimit::Limiter& limiter,
                                                        BusyConnection& busy);

}  // namespace ss2
