// The serial ports of this machine, for --list-ports: the stable names under
// /dev/serial/by-id, then each ttyS, ttyUSB and ttyACM device with what sysfs tells of it
// (driver, UART type, USB ids and strings, the USB adapter's latency timer with a hint when it
// holds replies back).
#pragma once

#include <cstdio>
#include <string>

namespace host {

// Prints the list to out and returns the exit status (0). root is put before /dev and /sys,
// so that a test can point it at a tree of its own; the names printed never carry it.
int ListPorts(std::FILE* out, const std::string& root = "");

}  // namespace host
