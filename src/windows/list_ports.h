// The serial ports of this machine, for --list-ports on Windows: each COM port that SetupAPI
// knows, with its friendly name, the USB ids and serial number of an adapter, and an FTDI
// adapter's latency timer with a hint when it holds replies back; then the COM names the
// system has that no device stands behind in SetupAPI (a port mapped by hand, Wine's).
#pragma once

#include <cstdio>
#include <string>

namespace windows {

struct UsbIds {
  std::string vid;     // "0403"
  std::string pid;     // "6001"
  std::string serial;  // "A50285BI", empty when the adapter has none
};

// The USB ids in a device instance ID ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000",
// "USB\VID_2341&PID_0043\75735323530351E0D1C1"): false when it names none. A serial number is
// the last part of a USB instance ID unless Windows made it up (it then holds '&').
bool UsbIdsOf(const std::string& instance_id, UsbIds& ids);

// Prints the list to out and returns the exit status (0).
int ListPorts(std::FILE* out);

}  // namespace windows
