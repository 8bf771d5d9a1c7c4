// Leaving the program because of a serial device, kept apart from the device code so that the
// device can be tested without a machine behind it.
#include <cstdio>
#include <cstdlib>

#include "host/serial_device.h"
#include "pc/machine.h"

namespace host {

void FailDevice(int status, const std::string& message) {
  if (pc::Machine::HasCurrent()) pc::Machine::Current().Fail(status, message);
  // No machine (a tool of its own): put the devices back and leave the same way.
  SerialDevice::EmergencyRestoreAll();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

}  // namespace host
