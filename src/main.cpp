// tolvek-node: the proxy node agent. No command-line options; configuration
// comes from conf/app.conf.
#include "sysinit/startup.h"

int main() { return sysinit::Main(); }
