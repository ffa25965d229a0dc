// tolvek-node: the proxy node agent. No command-line options; configuration
// comes from conf/app.conf.
#include <cstdio>
#include <cstdlib>

#include "sysinit/startup.h"

int main() {
  int status = sysinit::Main();
  // Threads of the data plane, of the scheduler's runs and of the API may
  // still be at work: end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
