// The node's start-up in its fixed order, and the process entry's body.
#pragma once

namespace sysinit {

// Runs start-up, then serves the control API until it fails. Returns the
// process exit status.
int Main();

}  // namespace sysinit
