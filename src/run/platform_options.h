// The options of the program on this platform: they begin with "--", come before the image
// name and are taken off the command line before the system sees its arguments.
#pragma once

#include <string>

struct PlatformOptions {
  // What stands behind COM1 and COM2: a tty path, or "sim" / "sim:OPTIONS" for the built-in
  // simulated device.
  std::string com[2] = {"/dev/ttyS0", "/dev/ttyS1"};
  std::string trace;  // a file for the wire trace, or empty
  std::string check;  // an image to judge without a transfer, or empty
  bool help = false;
  bool version = false;
  bool list_ports = false;
  int first_argument = 1;  // index of the image name in argv
};

// False with a one-line error when an option is unknown or lacks its value.
bool ParsePlatformOptions(int argc, const char* const* argv, PlatformOptions& options,
                          std::string& error);

// "sim" or "sim:OPTIONS" names the built-in simulated device; its options follow the colon.
bool IsSimulatedDevice(const std::string& device, std::string& sim_options);

const char* UsageText();
const char* HelpText();
