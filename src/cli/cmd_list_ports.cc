// flashtx --list-ports: the serial ports of this host, one a line.
#include "cli/commands.h"
#include "host/list_ports.h"

namespace cli {

int ListPortsCommand(const StationOptions&) {
  return host::ListPorts(stdout);
}

}  // namespace cli
