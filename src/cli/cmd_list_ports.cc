// flashtx --list-ports: the serial ports of this host, one a line.
#include "cli/commands.h"
#include "cli/run_host.h"

namespace cli {

int ListPortsCommand(const StationOptions&) {
  return ListHostPorts(stdout);
}

}  // namespace cli
