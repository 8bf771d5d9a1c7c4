// What a station does and how: the options of the command line (and of the options file), as
// the entry has read them. They begin with "-" and may stand anywhere on the command line
// before "--"; what is not an option (the image name, the setup switch) is kept in order for
// the system, which sees only those arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image_convert.h"

inline constexpr int kDefaultPowerCycleWait = 30;
// A log on a FIFO whose reader has stopped, or on a file system that hangs, may hold the end of
// a run this long: a station waits for the run's end, not for the log's reader.
inline constexpr int kDefaultLogTimeout = 5;
// The trace's default bound. A batch run's longest power-cycle wait (86,400 s of general resets,
// about 790 bytes of trace a second) writes some 65 MiB, a whole 64 KiB image in records of one
// data byte sent five times each some 40 MiB: twice the larger stays out of any real run's way
// and still stops a device that floods the line before it fills a disk.
inline constexpr std::uint64_t kDefaultTraceMax = 128ULL << 20;
inline constexpr std::uint64_t kMinTraceMax = 4096;

struct StationOptions {
  // What stands behind COM1 and COM2: a tty path, or "sim" / "sim:OPTIONS" for the built-in
  // simulated device.
  std::string com[2] = {"/dev/ttyS0", "/dev/ttyS1"};
  std::string trace;                           // a file for the wire trace, or empty
  std::uint64_t trace_max = kDefaultTraceMax;  // the most bytes the trace file may hold
  std::string log;                             // a file that gets one JSON line per run, or empty
  int log_timeout = kDefaultLogTimeout;        // seconds the log line may take to be written
  std::string tag;                             // the station or fixture, for the log, or empty
  std::string unit;                            // the board's serial number, for the log, or empty
  // A board's own data written into the image as it is sent: where and how (ADDRESS:FORMAT),
  // and where its value comes from when not from --unit: a counter file or a list of values.
  std::string unit_data;
  std::string unit_next;
  std::string unit_list;
  // The SHA-256 (lower-case hex) the image must have, or empty.
  std::string expect_sha256;
  // A shell command started once when the power-cycle reset begins, or empty.
  std::string power_cycle_command;
  bool batch = false;         // no person, no terminal: a scripted operator answers
  bool quiet = false;         // batch: the outcome line only, no event lines
  bool verbose = false;       // batch: an event line for each send of a line too
  bool create_setup = false;  // batch: a missing setup file is created (else declined)
  std::string setup;          // batch: the six setup fields, in place of the setup file
  int power_cycle_wait = kDefaultPowerCycleWait;  // batch: seconds the power-cycle reset runs
  long long max_time = 0;  // batch: seconds the whole run may take (0: no bound)
  // Images from toolchains: the check (--check IMAGE...), the conversion (--convert INPUT
  // OUTPUT) and the check before a batch run sends anything.
  bool check = false;     // judge the images (the arguments) without a transfer
  bool json = false;      // --check: one JSON object a line for each image
  bool convert = false;   // write the arguments' first file as an image the device takes
  bool no_check = false;  // batch: send the image without judging it first
  station::ConvertOptions conversion;  // --from, --address, --start, --record-size
  bool help = false;
  bool version = false;
  bool list_ports = false;
  // The arguments that are not options, in their order: the image name, then the switch.
  std::vector<std::string> arguments;
};

// The run can go on to its setup phase with this image argument: there is one, its name is not
// too long and it ends in .ppr or .a21. A run whose argument fails this ends with status 5
// before it opens or creates any file of its own (the trace, the log).
bool ImageArgumentAccepted(const StationOptions& options);

// "sim" or "sim:OPTIONS" names the built-in simulated device; its options follow the colon.
bool IsSimulatedDevice(const std::string& device, std::string& sim_options);
