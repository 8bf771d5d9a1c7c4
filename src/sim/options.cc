/*
 * Turns the text of simulator options into an Options value, either from a comma-separated list or
 * from command-line arguments, and builds the help text from the same table. Both parsers split
 * out a key and a value and hand them to ApplyOption, which finds the key in kOptions and runs
 * that entry's parse function. That function stores the value and returns nullptr, or returns a
 * phrase saying what it expected, which ends up in the error text. Parsing stops at the first bad
 * item and gives back a default Options, so callers must look at the error string to tell failure
 * from success.
 */
#include "sim/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "srecord/transfer_line.h"

namespace sim {

namespace {

// Whole text as an unsigned number: decimal or 0x hexadecimal, with an optional K (KiB) or
// M (MiB) after it when `units` allows.
bool ParseUnsigned(const std::string& text, std::uint64_t& out, bool units = false) {
  // strtoull itself would skip blanks and take a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtoull reports overflow through errno and does not clear it on success; a value left from an
  // earlier call would make a good number fail.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0) return false;
  std::string rest(end);
  // With units, "64K" becomes 64 * 1024 = 65536. Without them the letter stays in `rest` and the
  // text is refused below.
  if (units && (rest == "K" || rest == "k")) {
    value *= 1024;
    rest.clear();
  } else if (units && (rest == "M" || rest == "m")) {
    value *= 1024 * 1024;
    rest.clear();
  }
  // Leftover characters, as in "12x", refuse the whole text, and `out` keeps its old value.
  if (!rest.empty()) return false;
  out = value;
  return true;
}

// Both bounds are compared as unsigned numbers, so `min` and `max` must not be negative: a `min`
// of -1 would become huge and refuse everything. `out` changes only on success, which lets callers
// pass an option field directly.
bool ParseInt(const std::string& text, int min, int max, int& out) {
  std::uint64_t value = 0;
  if (!ParseUnsigned(text, value) || value < static_cast<std::uint64_t>(min) ||
      value > static_cast<std::uint64_t>(max)) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool ParseProbability(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // NaN compares false with both bounds, so the range test alone would let "nan" through; isfinite
  // stops it.
  if (*end != '\0' || !std::isfinite(value) || value < 0.0 || value > 1.0) return false;
  out = value;
  return true;
}

// "0", "250ns", "200us", "5ms", "1.5s".
bool ParseDuration(const std::string& text, pc::Nanos& out) {
  // Zero is the one number that may stand without a unit; "5" alone fails below because its unit
  // is empty.
  if (text == "0") {
    out = 0;
    return true;
  }
  // Keeps out what strtod would otherwise accept at the start: blanks, a sign, "inf" and "nan". A
  // lone "." passes here but converts nothing, so it is left over as an unknown unit and fails.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return false;
  }
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  std::string unit(end);
  double scale = 0;
  if (unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = static_cast<double>(pc::kMicrosecond);
  } else if (unit == "ms") {
    scale = static_cast<double>(pc::kMillisecond);
  } else if (unit == "s") {
    scale = static_cast<double>(pc::kSecond);
  } else {
    return false;
  }
  double nanos = value * scale;
  // The limit of one hour also keeps the value well within what llround can return. "1.5s" gives
  // 1.5 * kSecond; a fraction of a nanosecond is rounded.
  if (!std::isfinite(nanos) || nanos < 0 || nanos > 3600.0 * pc::kSecond) return false;
  out = static_cast<pc::Nanos>(std::llround(nanos));
  return true;
}

// "3", "3-5", "2+7+10-12".
bool ParseRanges(const std::string& text, std::vector<NumberRange>& out) {
  // Collected apart from `out`, so a bad item late in the list leaves the option untouched. The
  // good ranges are appended at the end, so giving the option twice adds up: drop=3,drop=5 means
  // both. Items are joined by plus because a comma already separates options in ParseOptionText.
  std::vector<NumberRange> ranges;
  std::size_t start = 0;
  // With <= instead of <, the empty item after a trailing plus is still looked at: "3+" leaves
  // start at 2, the text's size, and ParseInt refuses the empty item. Empty text fails the same
  // way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string item =
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    NumberRange range;
    // A split at the first dash makes "10-12" into first 10 and last 12. "1-2-3" leaves "2-3" as
    // the second number, which ParseInt refuses, and "5-3" fails because it runs backwards.
    std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (!ParseInt(item, 1, 1 << 30, range.first)) return false;
      range.last = range.first;
    } else if (!ParseInt(item.substr(0, dash), 1, 1 << 30, range.first) ||
               !ParseInt(item.substr(dash + 1), 1, 1 << 30, range.last) ||
               range.last < range.first) {
      return false;
    }
    ranges.push_back(range);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  out.insert(out.end(), ranges.begin(), ranges.end());
  return true;
}

// The parity a line's name gives with its letter: N, E, O, M or S.
bool ParityOfLetter(char letter, pc::Parity& out) {
  // Only capital letters match; ParseLine converts its letter before it calls.
  switch (letter) {
    case 'N':
      out = pc::Parity::kNone;
      return true;
    case 'E':
      out = pc::Parity::kEven;
      return true;
    case 'O':
      out = pc::Parity::kOdd;
      return true;
    case 'M':
      out = pc::Parity::kMark;
      return true;
    case 'S':
      out = pc::Parity::kSpace;
      return true;
    default:
      return false;
  }
}

// "9600-7N1", "19200-8E2" (a blank may stand for the dash).
bool ParseLine(const std::string& text, pc::LineSettings& out) {
  // Exactly three characters must follow the separator: in "9600-7N1" it is at 4 and the size is 4
  // + 4 = 8. This check makes the fixed indexes below valid.
  std::size_t sep = text.find_first_of("- ");
  if (sep == std::string::npos || text.size() != sep + 4) return false;
  int baud = 0;
  // The rate must divide kUartBaseBaud without remainder. ParseInt runs first and refuses 0, so
  // the remainder is not taken with a zero divisor.
  if (!ParseInt(text.substr(0, sep), 1, pc::kUartBaseBaud, baud) || pc::kUartBaseBaud % baud != 0)
    return false;
  char bits = text[sep + 1];
  // Lower case is accepted too, as in "9600-7n1". The cast is needed because toupper is undefined
  // for negative char values.
  char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[sep + 2])));
  char stop = text[sep + 3];
  if (bits < '5' || bits > '8' || (stop != '1' && stop != '2')) return false;
  pc::Parity p;
  if (!ParityOfLetter(parity, p)) return false;
  out = pc::MakeLine(static_cast<std::uint32_t>(baud), static_cast<std::uint8_t>(bits - '0'), p,
                     static_cast<std::uint8_t>(stop - '0'));
  return true;
}

// Empty text means on, because a flag given by its bare name arrives with an empty value. Switches
// that are not flags don't get this far when empty: ApplyOption refuses them first.
bool ParseOnOff(const std::string& text, bool& out) {
  if (text == "on" || text == "yes" || text == "1" || text.empty()) {
    out = true;
  } else if (text == "off" || text == "no" || text == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

// Returns false on every call, so that ApplyOption can write the message and return the failure in
// one expression.
bool Fail(std::string& error, const std::string& key, const std::string& value,
          const char* expected) {
  error = "bad value \"" + value + "\" for simulator option " + key + ": expected " + expected;
  return false;
}

// One option of the simulated device. `parse` applies a value to the options and returns
// nullptr, or says what it expected. `usage` and `help` make its entry in the --help list,
// `help` one text whose line breaks become continuation lines.
struct OptionSpec {
  const char* name;
  bool flag;  // may be given without a value
  const char* (*parse)(Options& o, const std::string& value);
  const char* usage;
  const char* help;
};

// The byte counts of a hostile device share their bounds.
const char* ParseByteCount(const std::string& value, int& count) {
  // The phrase spells out the limit 1 << 20 as 1048576; the two must be changed together.
  return ParseInt(value, 0, 1 << 20, count) ? nullptr : "a count of bytes up to 1048576";
}
const char* ParseSwitch(const std::string& value, bool& out) {
  return ParseOnOff(value, out) ? nullptr : "on or off";
}

// The order here is the order of the help list. The lambdas capture nothing, which is what lets
// them convert to plain function pointers, and the phrases they return are literals that outlive
// the call. A parse function must leave the options unchanged when it refuses a value.
const OptionSpec kOptions[] = {
    {"peripheral", false,
     [](Options& o, const std::string& v) -> const char* {
       // With kNoPeripheral the device skips its comparison with the addressed reset altogether.
       if (v == "none") {
         o.peripheral = kNoPeripheral;
         return nullptr;
       }
       return ParseInt(v, 0, 99, o.peripheral) ? nullptr : "0 to 99 or none";
     },
     "peripheral=N|none",
     "the device's peripheral number, 0 to 99 (default 0); none:\n"
     "it answers only the general reset after a power cycle"},
    {"line", false,
     [](Options& o, const std::string& v) -> const char* {
       return ParseLine(v, o.line) ? nullptr : "BAUD-7N1 like 9600-7N1";
     },
     "line=BAUD-7N1", "the line of the addressed reset (default 9600-7N1)"},
    {"silent-resets", false,
     [](Options& o, const std::string& v) -> const char* {
       // The device answers when its countdown stands at exactly 0, and it counts down only from
       // values above 0.
       if (v == "all") {
         o.silent_resets = kAllResets;
         return nullptr;
       }
       return ParseInt(v, 0, 1 << 30, o.silent_resets) ? nullptr : "a count or all";
     },
     "silent-resets=N|all", "leave the first N addressed resets unanswered (default 0)"},
    {"power-cycle-after", false,
     [](Options& o, const std::string& v) -> const char* {
       // The device counts the first general reset of a run as 1, so a value of 1 answers that
       // very one; 0 would have no meaning of its own.
       return ParseInt(v, 1, 1 << 30, o.power_cycle_after) ? nullptr : "a count from 1";
     },
     "power-cycle-after=N",
     "the user switches the device off and on while the host\n"
     "repeats the general reset \"$00GRA5E\" at 9600-7N1: the Nth\n"
     "of a run of them, each less than 0.5 s after the one\n"
     "before, is answered (default 3)"},
    {"latency", false,
     [](Options& o, const std::string& v) -> const char* {
       return ParseDuration(v, o.latency) ? nullptr : "a duration like 0, 200us, 5ms or 1.5s";
     },
     "latency=DURATION",
     "from the line feed heard to the reply (0, 200us, 5ms, 1.5s;\n"
     "default 0)"},
    {"drop", false,
     [](Options& o, const std::string& v) -> const char* {
       return ParseRanges(v, o.drop) ? nullptr : "reply numbers from 1 like 3 or 2+5-7";
     },
     "drop=LIST",
     "reply numbers not sent, counted from 1 over every reply\n"
     "the device makes, the reset answer included (3 or 2+5-7)"},
    {"drop-rate", false,
     [](Options& o, const std::string& v) -> const char* {
       // At a rate of 0 the device draws no random number for this, so the sequence from the seed
       // is not shifted. Above 0 it draws one for each reply that `drop` does not already name.
       return ParseProbability(v, o.drop_rate) ? nullptr : "a probability from 0 to 1";
     },
     "drop-rate=P", "chance that a reply is not sent (default 0)"},
    {"corrupt", false,
     [](Options& o, const std::string& v) -> const char* {
       // The device adds one to the checksum pair: the accepting reply ends in 62 instead of 61.
       return ParseRanges(v, o.corrupt) ? nullptr : "reply numbers from 1 like 3 or 2+5-7";
     },
     "corrupt=LIST", "reply numbers sent with a wrong checksum (as for drop)"},
    {"twice", false,
     [](Options& o, const std::string& v) -> const char* {
       // Both copies are the same text with the same start time, including any corruption and any
       // noise put ahead of it.
       return ParseRanges(v, o.twice) ? nullptr : "reply numbers from 1 like 3 or 2+5-7";
     },
     "twice=LIST", "reply numbers sent twice, one copy after the other (as for drop)"},
    {"late", false,
     [](Options& o, const std::string& v) -> const char* {
       return ParseRanges(v, o.late) ? nullptr : "reply numbers from 1 like 3 or 2+5-7";
     },
     "late=LIST", "reply numbers that come late-by after their latency (as for drop)"},
    {"late-by", false,
     [](Options& o, const std::string& v) -> const char* {
       // Takes effect only for replies named by `late`. The order of the two options does not
       // matter, as the device combines them when it makes the reply.
       return ParseDuration(v, o.late_by) ? nullptr : "a duration like 0, 200us, 5ms or 1.5s";
     },
     "late-by=DURATION", "how much later the late replies come (default 1.2s)"},
    {"bit-errors", false,
     [](Options& o, const std::string& v) -> const char* {
       // The bit is picked among the line's data bits and the character from the whole reply, so
       // the line feed can be hit as well.
       return ParseProbability(v, o.bit_errors) ? nullptr : "a probability from 0 to 1";
     },
     "bit-errors=RATE", "chance per reply that one bit of one character flips"},
    {"crlf", true, [](Options& o, const std::string& v) { return ParseSwitch(v, o.crlf); }, "crlf",
     "replies end in CR LF instead of LF"},
    {"error", false,
     [](Options& o, const std::string& v) -> const char* {
       const std::size_t at = v.find('@');
       InjectedError injected;
       if (at == std::string::npos || !ParseInt(v.substr(0, at), 1, 7, injected.code) ||
           !ParseInt(v.substr(at + 1), 1, 1 << 30, injected.line)) {
         return "CODE@LINE with a code from 1 to 7, like 4@3";
       }
       // Entries add up in the order given; if two name the same line, the device uses the first.
       // A line answered this way is not read as a record, so it neither erases nor programs
       // anything.
       o.errors.push_back(injected);
       return nullptr;
     },
     "error=CODE@LINE",
     "answer transfer line LINE (counted from 1; a line sent\n"
     "again keeps its number) with error CODE 1-7; repeatable"},
    {"lenient", true, [](Options& o, const std::string& v) { return ParseSwitch(v, o.lenient); },
     "lenient",
     "also accept S0 and S5 records and blank lines, which the\n"
     "device otherwise answers with error 1 (first line) or 2"},
    {"erase", false, [](Options& o, const std::string& v) { return ParseSwitch(v, o.erase); },
     "erase=on|off", "answer \"erasing\" before a sector's first write (default on)"},
    {"sector", false,
     [](Options& o, const std::string& v) -> const char* {
       // Zero is refused because the device divides by the sector size. A sector larger than the
       // flash is allowed: the device cuts the erased span at the flash's end.
       std::uint64_t bytes = 0;
       if (!ParseUnsigned(v, bytes, true) || bytes == 0 || bytes > (1u << 24)) {
         return "a size in bytes like 4096 or 4K";
       }
       o.sector = static_cast<std::uint32_t>(bytes);
       return nullptr;
     },
     "sector=BYTES", "flash sector size (default 4096; 4K works too)"},
    {"flash", false,
     [](Options& o, const std::string& v) -> const char* {
       // The end address is exclusive, so 0:64K, which sums to exactly 0x10000, passes, while
       // 1K:64K does not. Both numbers go into locals first, so base and size change together or
       // not at all.
       const std::size_t colon = v.find(':');
       std::uint64_t base = 0;
       std::uint64_t size = 0;
       if (colon == std::string::npos || !ParseUnsigned(v.substr(0, colon), base, true) ||
           !ParseUnsigned(v.substr(colon + 1), size, true) || size == 0 || base + size > 0x10000) {
         return "BASE:SIZE within 64 KiB of addresses, like 0:64K";
       }
       o.flash_base = static_cast<std::uint32_t>(base);
       o.flash_size = static_cast<std::uint32_t>(size);
       return nullptr;
     },
     "flash=BASE:SIZE", "the flash's addresses (default 0:64K)"},
    {"flash-out", false,
     [](Options& o, const std::string& v) -> const char* {
       // The name is only stored, and no file is opened here, so a bad path does not show up as an
       // option error. In the comma-separated form a comma ends the name.
       o.flash_out = v;
       return nullptr;
     },
     "flash-out=FILE",
     "write the flash, lowest to highest address written, gaps\n"
     "0xFF, when the end record was accepted and at the end"},
    {"seed", false,
     [](Options& o, const std::string& v) -> const char* {
       // Noise and flood bytes come from the same generator, so they depend on the seed too. Units
       // are not accepted here.
       return ParseUnsigned(v, o.seed) ? nullptr : "a number";
     },
     "seed=N", "seed of drop-rate and bit-errors (default 1)"},
    {"pace", false, [](Options& o, const std::string& v) { return ParseSwitch(v, o.pace); },
     "pace=on|off",
     "flashtx-sim: replies leave one character time apart\n"
     "(default on), or all at once"},
    {"report", false,
     [](Options& o, const std::string& v) -> const char* {
       o.report = v;
       return nullptr;
     },
     "report=FILE", "flashtx-sim: wire and wall time of each transfer"},
    {"exit-after-transfer", true,
     [](Options& o, const std::string& v) { return ParseSwitch(v, o.exit_after_transfer); },
     "exit-after-transfer", "flashtx-sim: end once the end record was accepted"},
    {"vanish-at", false,
     [](Options& o, const std::string& v) -> const char* {
       // The device takes 0 as not set, so lines count from 1.
       return ParseInt(v, 1, 1 << 30, o.vanish_at) ? nullptr : "a line from 1";
     },
     "vanish-at=LINE",
     "the device goes away on transfer line LINE (counted as for\n"
     "error): no reply, and flashtx-sim closes its terminal"},
    {"noise", false, [](Options& o, const std::string& v) { return ParseByteCount(v, o.noise); },
     "noise=N", "N random bytes ahead of every transfer reply"},
    {"long-line", false,
     [](Options& o, const std::string& v) { return ParseByteCount(v, o.long_line); }, "long-line=N",
     "N characters without a line feed ahead of the first\n"
     "transfer reply"},
    {"nul", false, [](Options& o, const std::string& v) { return ParseByteCount(v, o.nul); },
     "nul=N", "N NUL bytes ahead of every transfer reply"},
    {"flood", false, [](Options& o, const std::string& v) { return ParseByteCount(v, o.flood); },
     "flood=N",
     "N random bytes (no line feed) at full speed as soon as\n"
     "the host starts sending the image"},
};

// Options that act on the standalone server's terminal, files or end, never on the device.
constexpr const char* kServerOnly[] = {"pace", "report", "exit-after-transfer"};

// Matches the whole key, case included. The pointer leads into the static table and stays valid;
// an unknown key gives nullptr, which callers must test.
const OptionSpec* FindOption(const std::string& key) {
  for (const OptionSpec& option : kOptions) {
    if (key == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

// Unless the `line` option replaces it, the addressed reset is expected at the same line as the
// general reset.
Options::Options() : line(GeneralResetLine()) {}

// Not affected by the `line` option: the device answers a general reset only if the host sends it
// at this format.
pc::LineSettings GeneralResetLine() {
  return pc::MakeLine(9600, 7, pc::Parity::kNone, 1);
}
// Built from the record code's own kTransferLine, so that there is one definition to change.
// Parity starts as kNone, which stays if the letter is not one that ParityOfLetter knows.
pc::LineSettings TransferLine() {
  constexpr srecord::LineFormat kLine = srecord::kTransferLine;
  pc::Parity parity = pc::Parity::kNone;
  ParityOfLetter(kLine.parity, parity);
  return pc::MakeLine(static_cast<std::uint32_t>(kLine.baud),
                      static_cast<std::uint8_t>(kLine.data_bits), parity,
                      static_cast<std::uint8_t>(kLine.stop_bits));
}

// Decides whether the device hears a character cleanly or as noise. A host at 9600 7N1 and a
// device at 38400 7E1 differ in baud and parity, and one difference is enough.
bool SameCharacterFormat(const pc::LineSettings& a, const pc::LineSettings& b) {
  return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
         a.stop_bits == b.stop_bits;
}

// An unknown key also gives false, so a caller that needs to tell the two apart must ask
// IsKnownOption as well.
bool IsFlagOption(const std::string& key) {
  const OptionSpec* option = FindOption(key);
  return option != nullptr && option->flag;
}

bool IsKnownOption(const std::string& key) {
  return FindOption(key) != nullptr;
}

// Compares by text and does not look in kOptions, so a renamed option must be renamed in both
// lists.
bool IsServerOnlyOption(const std::string& key) {
  return std::find(std::begin(kServerOnly), std::end(kServerOnly), key) != std::end(kServerOnly);
}

// Applies one option on top of what `o` already holds: a later single value replaces an earlier
// one, while ranges and injected errors accumulate. On failure `o` is unchanged and `error` is
// set; on success `error` is not touched, so callers clear it beforehand.
bool ApplyOption(Options& o, const std::string& key, const std::string& value, std::string& error) {
  const OptionSpec* option = FindOption(key);
  if (option == nullptr) {
    error = "unknown simulator option \"" + key + "\" (flashtx-sim --help lists them)";
    return false;
  }
  // Past this point an empty value belongs to a flag, and ParseOnOff reads it as on.
  if (value.empty() && !option->flag) {
    error = "simulator option " + key + " needs a value (" + key + "=...)";
    return false;
  }
  const char* expected = option->parse(o, value);
  return expected == nullptr || Fail(error, key, value, expected);
}

namespace {

// Reads "peripheral=7,crlf" as key peripheral with value 7, then key crlf with an empty value,
// which switches it on. With `in_process`, options that need the standalone server are refused
// rather than silently ignored.
Options ParseOptionText(const std::string& text, bool in_process, std::string& error) {
  Options options;
  error.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() : comma + 1;
    // Empty items are skipped, so a doubled or trailing comma does no harm.
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::string key = item.substr(0, equals);
    // The split is at the first equals sign, so a value such as a file name may contain more of
    // them.
    std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    if (in_process && IsServerOnlyOption(key)) {
      error = "simulator option " + key +
              " is for flashtx-sim only: the in-process device has no terminal, file or "
              "process of its own to apply it to";
      return Options();
    }
    // Needed because ApplyOption sees the same empty value for "crlf=" and "crlf" and would switch
    // the flag on for both.
    if (equals != std::string::npos && value.empty()) {
      error = "simulator option " + key + " needs a value (" + key + "=...)";
      return Options();
    }
    if (!ApplyOption(options, key, value, error)) return Options();
  }
  return options;
}

}  // namespace

Options ParseOptions(const std::string& text, std::string& error) {
  return ParseOptionText(text, /*in_process=*/false, error);
}

Options ParseInProcessOptions(const std::string& text, std::string& error) {
  return ParseOptionText(text, /*in_process=*/true, error);
}

// Takes both "--key=value" and "--key value". The program's name must not be in `args`, since
// anything that does not start with "--" is an error.
Options ParseArguments(const std::vector<std::string>& args, std::string& error) {
  Options options;
  error.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      error = "unexpected argument \"" + arg + "\" (flashtx-sim --help lists the options)";
      return Options();
    }
    std::size_t equals = arg.find('=');
    // The key starts after the two dashes, hence the 2 taken off: in "--seed=5" the equals sign is
    // at 6, which leaves 4 characters, "seed".
    std::string key = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    // Stays empty for a flag without "=" and for an unknown key, which ApplyOption then reports. A
    // flag does not take the next argument: "--crlf off" fails on "off", while "--crlf=off" works.
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      if (value.empty()) {
        error = "option --" + key + " needs a value (--" + key + "=...)";
        return Options();
      }
    } else if (IsKnownOption(key) && !IsFlagOption(key)) {
      if (i + 1 >= args.size()) {
        error = "option --" + key + " needs a value";
        return Options();
      }
      // Moving `i` on keeps the loop from reading the value as an option. The value is taken as it
      // stands, even if it begins with dashes.
      value = args[++i];
    }
    if (!ApplyOption(options, key, value, error)) return Options();
  }
  return options;
}

const char* OptionsHelp() {
  // Built once, on the first call. The string is static so that the pointer returned stays valid
  // after the call.
  static const std::string help = [] {
    constexpr std::size_t kUsageWidth = 22;
    std::string text;
    for (const OptionSpec& option : kOptions) {
      std::string usage = option.usage;
      // Pads to the column width but leaves at least one blank: "peripheral=N|none" has 17
      // characters and gets 5. A longer usage text pushes its help to the right and is not cut.
      usage.resize(std::max(usage.size() + 1, kUsageWidth), ' ');
      text += "  " + usage;
      for (const char* c = option.help; *c != '\0'; ++c) {
        text += *c;
        // Continuation lines are indented by 24, the two leading blanks plus the column, so they
        // line up under the first line of help.
        if (*c == '\n') text += std::string(kUsageWidth + 2, ' ');
      }
      text += '\n';
    }
    return text;
  }();
  return help.c_str();
}

}  // namespace sim
