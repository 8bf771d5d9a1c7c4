#include <fcntl.h>
#include <io.h>

#include "cli/run_host.h"
#include "host/host_stdin.h"
#include "windows/console.h"
#include "windows/list_ports.h"
#include "windows/serial_port.h"

namespace cli {

std::unique_ptr<pc::SerialBackend> OpenHostSerialPort(const char* label,
                                                      const std::string& device) {
  return std::make_unique<windows::SerialPort>(label, device);
}

// The console's window shows the program's own 80x25 screen buffer, with scroll bars when the
// window is smaller: there is nothing to wait for.
bool AttachHostScreen(pc::Machine& machine, station::Station& station, int, std::string& error,
                      std::string& hint) {
  auto console = windows::Console::Open(error);
  if (!console) {
    hint = "run it in a console window, or use --batch";
    return false;
  }
  machine.AttachConsole(station.Console(std::move(console)));
  machine.SetStdin(host::OpenStdin());
  return true;
}

int ListHostPorts(std::FILE* out) {
  return windows::ListPorts(out);
}

// A program started without standard handles (from a service, or with them closed) has no
// descriptors 0 to 2 in the C runtime either.
void KeepStandardStreamsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    // -1: no such descriptor; -2: a descriptor of a standard stream with no handle behind it.
    const intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_device < 0) return;
    if (null_device != fd) {
      _dup2(null_device, fd);
      _close(null_device);
    }
  }
}

}  // namespace cli
