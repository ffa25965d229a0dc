// The node's command line. Without arguments the node starts; `--version`,
// `--help` and `--check-config` answer on standard output and end the
// process without listening, contacting the panel or writing a file.
#pragma once

#include <optional>

namespace sysinit {

// The exit status when the command line asks for something other than the
// node itself (2 for an argument that isn't understood, after the usage on
// standard error); nothing when the node is to start.
std::optional<int> CommandLine(int argc, const char* const* argv);

}  // namespace sysinit
