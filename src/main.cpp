// tolvek-node: the proxy node agent. Its configuration comes from
// conf/app.conf; the command line only asks for the version, the usage or a
// check of the configuration.
#include <cstdio>
#include <cstdlib>

#include "sysinit/command_line.h"
#include "sysinit/startup.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = sysinit::CommandLine(argc, argv)) return *status;
  int status = sysinit::Main();
  // Threads of the data plane, of the scheduler's runs and of the API may
  // still be at work: end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
