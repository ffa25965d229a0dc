// The controller of the root path "/": no operations of its own, so every method gets the
// controller base's answer (405 "Method Not Allowed", or the TRACE echo).
// Thread safety: one instance per request.
#pragma once

#include "platform/web.h"

namespace controllers {

class MainController : public platform::web::Controller {};

}  // namespace controllers
