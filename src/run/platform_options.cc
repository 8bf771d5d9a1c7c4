#include "run/platform_options.h"

#include <cstring>

namespace {

// Takes the value from "--option=value" or from the next argument, and then moves i onto that
// argument so the caller's loop steps past it. Matches must have accepted argv[i] before, or
// argument[length] could lie beyond its end. A next argument that starts with "--" is taken for
// another option, not a value, so such a value has to be written with "=".
bool TakeValue(const char* option, int argc, const char* const* argv, int& i, std::string& value,
               std::string& error) {
  const std::size_t length = std::strlen(option);
  const char* argument = argv[i];
  if (argument[length] == '=') {
    value = argument + length + 1;
  } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
    value = argv[++i];
  } else {
    error = std::string("option ") + option + " needs a value";
    return false;
  }
  // Catches both "--log=" and an empty argument after the option. The caller relies on this: a
  // text option that is empty after parsing was not given.
  if (value.empty()) {
    error = std::string("option ") + option + " needs a value";
    return false;
  }
  return true;
}

// The character after the name must end it, so "--trace-max" does not match "--trace": a dash
// follows there, neither the end nor "=".
bool Matches(const char* argument, const char* option) {
  const std::size_t length = std::strlen(option);
  return std::strncmp(argument, option, length) == 0 &&
         (argument[length] == 0 || argument[length] == '=');
}

}  // namespace

bool ParsePlatformOptions(int argc, const char* const* argv, PlatformOptions& options,
                          std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0) {
      ++i;
      break;
    }
    if (std::strncmp(argument, "--", 2) != 0) break;
    if (std::strcmp(argument, "--help") == 0) {
      options.help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      options.version = true;
    } else if (std::strcmp(argument, "--list-ports") == 0) {
      options.list_ports = true;
    } else if (Matches(argument, "--com1")) {
      if (!TakeValue("--com1", argc, argv, i, options.com[0], error)) return false;
    } else if (Matches(argument, "--com2")) {
      if (!TakeValue("--com2", argc, argv, i, options.com[1], error)) return false;
    } else if (Matches(argument, "--trace")) {
      if (!TakeValue("--trace", argc, argv, i, options.trace, error)) return false;
    } else {
      error = std::string("unknown option ") + argument;
      return false;
    }
  }
  options.first_argument = i;
  return true;
}

// "sim" and "sim:" both give empty options, and "sim:abc" gives "abc". Any other name, "simple"
// included, returns false and leaves sim_options untouched.
bool IsSimulatedDevice(const std::string& device, std::string& sim_options) {
  if (device == "sim") {
    sim_options.clear();
    return true;
  }
  if (device.rfind("sim:", 0) == 0) {
    sim_options = device.substr(4);
    return true;
  }
  return false;
}

const char* UsageText() {
  return "usage: flashtx [--com1 DEV] [--com2 DEV] [--trace FILE] [--] IMAGE [/S]\n"
         "       flashtx --list-ports | --help | --version\n";
}

const char* HelpText() {
  return "flashtx sends a flash image, a Motorola S-record file named *.ppr or *.a21, to a\n"
         "target device over a serial port, one record line at a time, and checks the\n"
         "device's reply to every line. The settings live in IMAGE's setup file (*.cfg).\n"
         "\n"
         "usage: flashtx [OPTIONS] [--] IMAGE [/S]\n"
         "\n"
         "  IMAGE            the image file, ending in .ppr or .a21 (any letter case)\n"
         "  /S               edit the setup file before the transfer (also /s)\n"
         "\n"
         "options (before IMAGE):\n"
         "  --com1 DEV       the host device behind COM1 (default /dev/ttyS0): a serial\n"
         "                   port, a USB serial adapter, a pseudo-terminal, or\n"
         "                   sim[:OPTIONS] for the built-in simulated device\n"
         "  --com2 DEV       the same for COM2 (default /dev/ttyS1)\n"
         "  --trace FILE     write a timestamped trace of the serial line to FILE\n"
         "  --list-ports     list the serial devices of this machine and exit\n"
         "  --help           show this help and exit\n"
         "  --version        show the version and exit\n"
         "  --               end of the options\n"
         "\n"
         "exit status:\n"
         "  0   FILE TRANSFER COMPLETE\n"
         "  1   TIMEOUT ERROR: a line got no valid reply in five tries\n"
         "  2   the device sent an error record\n"
         "  3   aborted with ESC (connection or transfer)\n"
         "  4   the image file does not exist\n"
         "  5   wrong extension, no image argument, or a name too long\n"
         "  6   setup file missing and creation declined (or creation failed)\n"
         "  7   image refused before sending (a line of 200 characters or more, or no end\n"
         "      record)\n"
         "  9   the image ended before its end record while it was being sent\n"
         "  64  bad option\n"
         "  74  the serial device of the selected port cannot be opened\n"
         "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP)\n";
}
