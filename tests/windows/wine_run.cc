// The specified program on the Windows host, for the end-to-end tests under Wine until the
// station's entry builds for Windows: the virtual PC on the real clock, the Windows console,
// and COM1 on a Windows COM port; the run as the system makes it, from the cleared screen to
// the cleared screen. A port that went away during the run ends it with 74, as the station
// does.
//
//   flashtx_wine_run [--com1 COMn] IMAGE [/S]
//   flashtx_wine_run --list-ports
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/serial_backend_decorator.h"
#include "run/run_driver.h"
#include "run/system_state.h"
#include "windows/console.h"
#include "windows/console_control.h"
#include "windows/list_ports.h"
#include "windows/serial_port.h"

namespace {

class WatchedPort final : public pc::SerialBackendDecorator {
 public:
  using SerialBackendDecorator::SerialBackendDecorator;
  bool gone = false;

 protected:
  void DeviceGone() override { gone = true; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list-ports") == 0) return windows::ListPorts(stdout);
  std::string com1 = "COM1";
  std::vector<const char*> arguments;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--com1") == 0 && i + 1 < argc) {
      com1 = argv[++i];
    } else {
      arguments.push_back(argv[i]);
    }
  }
  if (!windows::InstallConsoleControl()) {
    std::fprintf(stderr, "flashtx: cannot install the console control handler\n");
    return kExitDeviceUnavailable;
  }
  pc::Machine machine(std::make_unique<pc::RealClock>());
  pc::Machine::SetCurrent(&machine);
  ResetSystemState();
  auto watched = std::make_unique<WatchedPort>(std::make_unique<windows::SerialPort>("COM1", com1));
  WatchedPort* port = watched.get();
  machine.AttachSerial(0, std::move(watched));
  std::string error;
  auto console = windows::Console::Open(error);
  if (!console) {
    std::fprintf(stderr, "flashtx: %s\n", error.c_str());
    return kExitDeviceUnavailable;
  }
  machine.AttachConsole(std::move(console));
  int status = RunFlashTransmitter(static_cast<int>(arguments.size()), arguments.data());
  machine.FlushScreen();
  machine.RestoreHost();
  if (port->gone) {
    std::fprintf(stderr, "flashtx: COM1 (%s): the port went away\n", com1.c_str());
    status = kExitDeviceUnavailable;
  }
  std::fprintf(stderr, "flashtx: exit status %d\n", status);
  pc::Machine::SetCurrent(nullptr);
  return status;
}
