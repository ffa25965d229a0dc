// The route table of the node's API: "/" (no actions), "/cmd" and "/heartbeat" (every method
// to the Node actions behind the signature gate).
// Thread safety: call once during start-up, before the server serves.
#pragma once

#include "platform/web.h"

namespace routers {

void Init(platform::web::Router& router);

}  // namespace routers
