// What the commands take of the host they run on: its serial ports, its screen and keyboard,
// its list of ports and its standard streams. Linux's terminal and serial devices in
// run_host_posix.cc; the Windows console and COM ports in run_host_windows.cc.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "pc/machine.h"
#include "pc/serial_backend.h"
#include "station/station.h"

namespace cli {

// The serial port named `device` (/dev/ttyUSB0 on Linux, COM3 on Windows) behind the PC's port
// `label`; it opens when the system first uses it.
std::unique_ptr<pc::SerialBackend> OpenHostSerialPort(const char* label, const std::string& device);

// An interactive run's screen and keyboard, attached to the machine through the station, and
// its standard input; returns once the screen has room for the PC's. False with the reason in
// `error` and what the user can do in `hint`.
bool AttachHostScreen(pc::Machine& machine, station::Station& station, int escape_status,
                      std::string& error, std::string& hint);

// --list-ports: prints the host's serial ports and returns the exit status.
int ListHostPorts(std::FILE* out);

// A station may start the program with standard input, output or error closed: each gets the
// null device, so that no file the program opens takes its place.
void KeepStandardStreamsTaken();

}  // namespace cli
