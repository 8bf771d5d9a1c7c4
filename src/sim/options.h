// The scenario of the simulated target device: who it is, how it answers, and what goes wrong
// on its line. One parser reads every form: "key=value,key=value" for the in-process device
// ("--com1 sim:peripheral=5,latency=2ms") and the command line of flashtx-sim, whose
// "--key value" and "--key=value" are handed to the same option table one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/serial_backend.h"

namespace sim {

// A reply number or a range of them, counted from 1 over every reply the device makes (the
// reset answer included), whether it is then sent or not.
struct NumberRange {
  int first = 0;
  int last = 0;
  bool Contains(int n) const { return n >= first && n <= last; }
};

// error=CODE@LINE: answer line LINE of the transfer with the error record of CODE.
struct InjectedError {
  int code = 0;
  int line = 0;
};

// A device with no peripheral number, which no addressed reset reaches: the number the
// system's setup stands for with "AA" (kNoPeripheral of setup/, which the device may not
// include), so that one number means "none" on both sides of the line.
inline constexpr int kNoPeripheral = 100;
inline constexpr int kAllResets = -1;  // silent-resets=all

struct Options {
  int peripheral = 0;                // 0 to 99, or kNoPeripheral
  pc::LineSettings line;             // the line of the addressed reset (9600 7N1)
  int silent_resets = 0;             // addressed resets left unanswered, or kAllResets
  int power_cycle_after = 3;         // the general reset that finds the device switched on
  pc::Nanos latency = 0;             // from the line feed heard to the reply's first bit
  std::vector<NumberRange> drop;     // reply numbers not sent
  double drop_rate = 0.0;            // chance that a reply is not sent
  std::vector<NumberRange> corrupt;  // reply numbers sent with a wrong checksum
  std::vector<NumberRange> twice;    // reply numbers sent twice, one copy after the other
  std::vector<NumberRange> late;     // reply numbers that come late_by after the latency
  pc::Nanos late_by = 1200 * pc::kMillisecond;
  double bit_errors = 0.0;            // chance per reply of one flipped bit
  bool crlf = false;                  // replies end in CR LF
  bool lenient = false;               // accept S0 and S5 records and blank lines too
  std::vector<InjectedError> errors;  // error replies on given transfer lines
  bool erase = true;                  // answer "erasing" before a sector's first write
  std::uint32_t sector = 4096;        // flash sector size
  std::uint32_t flash_base = 0;       // flash address range
  std::uint32_t flash_size = 64 * 1024;
  std::string flash_out;   // file for the flash contents, or empty
  std::uint64_t seed = 1;  // for drop-rate, bit-errors, noise and flood
  // A hostile device, for fault tests of the host.
  int vanish_at = 0;  // transfer line whose reply never comes: the device goes away (0: never)
  int noise = 0;      // random bytes ahead of every transfer reply
  int long_line = 0;  // characters without a line feed ahead of the first transfer reply
  int nul = 0;        // NUL bytes ahead of every transfer reply
  int flood = 0;      // bytes (no line feed) at full speed once the host starts sending
  // The standalone server only.
  bool pace = true;                  // replies leave one character time apart
  std::string report;                // file for the transfer's timing report
  bool exit_after_transfer = false;  // flashtx-sim ends once the end record was accepted

  Options();
};

// 9600 baud 7 data bits no parity 1 stop bit, the line of the general reset.
pc::LineSettings GeneralResetLine();
// 38400 baud 7 data bits even parity 1 stop bit, the line of the transfer.
pc::LineSettings TransferLine();
// True when a character sent at `a` reads as itself at `b`: speed, word length, parity, stop.
bool SameCharacterFormat(const pc::LineSettings& a, const pc::LineSettings& b);

// "key=value,key=value,flag"; an empty text gives the defaults. On a bad option, error names
// it and says what was expected, and the options returned are the defaults.
Options ParseOptions(const std::string& text, std::string& error);

// The in-process device's form ("--com1 sim:..."): as ParseOptions, but an option that only
// flashtx-sim has (pace, report, exit-after-transfer) is refused, since nothing in-process
// would act on it.
Options ParseInProcessOptions(const std::string& text, std::string& error);

// The command line of flashtx-sim without the program name: "--key value", "--key=value"
// and "--flag", each handed to ApplyOption.
Options ParseArguments(const std::vector<std::string>& args, std::string& error);

// One option onto `options`. `value` is empty for a flag given without "=value".
bool ApplyOption(Options& options, const std::string& key, const std::string& value,
                 std::string& error);

// Whether `key` names an option that needs no value ("crlf", "exit-after-transfer").
bool IsFlagOption(const std::string& key);
bool IsKnownOption(const std::string& key);
// Whether `key` names an option of the standalone server only (its terminal, its files, its
// end).
bool IsServerOnlyOption(const std::string& key);

// The option list for --help: one option a line, with its default.
const char* OptionsHelp();

}  // namespace sim
