#include "sysinit/startup.h"

namespace sysinit {

int Main() { return 0; }

}  // namespace sysinit
