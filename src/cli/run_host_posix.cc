#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/run_host.h"
#include "host/host_stdin.h"
#include "host/list_ports.h"
#include "host/serial_device.h"
#include "host/terminal.h"

namespace cli {

std::unique_ptr<pc::SerialBackend> OpenHostSerialPort(const char* label,
                                                      const std::string& device) {
  return std::make_unique<host::SerialDevice>(label, device);
}

bool AttachHostScreen(pc::Machine& machine, station::Station& station, int escape_status,
                      std::string& error, std::string& hint) {
  auto terminal = host::Terminal::Open(error);
  if (!terminal) {
    hint = "run it in a terminal of at least 80x24, or use --batch";
    return false;
  }
  host::Terminal* const shown = terminal.get();
  machine.AttachConsole(station.Console(std::move(terminal)));
  machine.SetStdin(host::OpenStdin());
  shown->AwaitRoom(machine, escape_status);
  return true;
}

int ListHostPorts(std::FILE* out) {
  return host::ListPorts(out);
}

// The next file opened would otherwise take a closed descriptor, and the events written to
// standard error would land in the run log or the wire trace.
void KeepStandardStreamsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}

}  // namespace cli
