// tolvek-node: the proxy node agent. Its configuration comes from
// conf/app.conf; the command line only asks for the version, the usage or a
// check of the configuration.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "sysinit/command_line.h"
#include "sysinit/startup.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = sysinit::CommandLine(argc, argv)) return *status;
  // Blocks of 1 MiB and more (request bodies, panel replies) are mapped on their own and go
  // back to the system when freed: left to itself, the allocator raises this bound as such
  // blocks are freed, and then keeps them in a thread's heap for good. The heaps are trimmed
  // as they would be under that raised bound, so the smaller blocks of the data plane cost no
  // more system calls than before.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  int status = sysinit::Main();
  // Threads of the data plane, of the scheduler's runs and of the API may
  // still be at work: end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
