// The node identity step of start-up: load the identity file, or register
// with the panel and store the identity text it issues; announce the start.
//
// Runs on the start-up thread before any other thread exists; it writes
// master::n at most once. Every failure is written to the console log and
// leaves the node running without identity (id 0, empty key).
#pragma once

namespace master {

// The identity file, relative to the working directory. It holds the
// panel's credential for this node, so it is kept readable by the owner only.
inline constexpr const char* kIdentityFile = "conf/system.text";

void run();
void created();
void start();

}  // namespace master
