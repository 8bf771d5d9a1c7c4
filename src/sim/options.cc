#include "sim/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

pc::LineSettings MakeLine(std::uint32_t baud, std::uint8_t data_bits, pc::Parity parity,
                          std::uint8_t stop_bits) {
  pc::LineSettings line;
  line.baud = baud;
  line.divisor = static_cast<std::uint16_t>(115200 / baud);
  line.data_bits = data_bits;
  line.parity = parity;
  line.stop_bits = stop_bits;
  return line;
}

// Whole text as an unsigned number: decimal or 0x hexadecimal, with an optional K (KiB) or
// M (MiB) after it when `units` allows.
bool ParseUnsigned(const std::string& text, std::uint64_t& out, bool units = false) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0) return false;
  std::string rest(end);
  if (units && (rest == "K" || rest == "k")) {
    value *= 1024;
    rest.clear();
  } else if (units && (rest == "M" || rest == "m")) {
    value *= 1024 * 1024;
    rest.clear();
  }
  if (!rest.empty()) return false;
  out = value;
  return true;
}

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
  if (*end != '\0' || !std::isfinite(value) || value < 0.0 || value > 1.0) return false;
  out = value;
  return true;
}

// "0", "250ns", "200us", "5ms", "1.5s".
bool ParseDuration(const std::string& text, pc::Nanos& out) {
  if (text == "0") {
    out = 0;
    return true;
  }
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
  if (!std::isfinite(nanos) || nanos < 0 || nanos > 3600.0 * pc::kSecond) return false;
  out = static_cast<pc::Nanos>(std::llround(nanos));
  return true;
}

// "3", "3-5", "2+7+10-12".
bool ParseRanges(const std::string& text, std::vector<NumberRange>& out) {
  std::vector<NumberRange> ranges;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string item =
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    NumberRange range;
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

// "9600-7N1", "19200-8E2" (a blank may stand for the dash).
bool ParseLine(const std::string& text, pc::LineSettings& out) {
  std::size_t sep = text.find_first_of("- ");
  if (sep == std::string::npos || text.size() != sep + 4) return false;
  int baud = 0;
  if (!ParseInt(text.substr(0, sep), 1, 115200, baud) || 115200 % baud != 0) return false;
  char bits = text[sep + 1];
  char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[sep + 2])));
  char stop = text[sep + 3];
  if (bits < '5' || bits > '8' || (stop != '1' && stop != '2')) return false;
  pc::Parity p;
  switch (parity) {
    case 'N':
      p = pc::Parity::kNone;
      break;
    case 'E':
      p = pc::Parity::kEven;
      break;
    case 'O':
      p = pc::Parity::kOdd;
      break;
    case 'M':
      p = pc::Parity::kMark;
      break;
    case 'S':
      p = pc::Parity::kSpace;
      break;
    default:
      return false;
  }
  out = MakeLine(static_cast<std::uint32_t>(baud), static_cast<std::uint8_t>(bits - '0'), p,
                 static_cast<std::uint8_t>(stop - '0'));
  return true;
}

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

bool Fail(std::string& error, const std::string& key, const std::string& value,
          const char* expected) {
  error = "bad value \"" + value + "\" for simulator option " + key + ": expected " + expected;
  return false;
}

const char* const kKeys[] = {"peripheral",
                             "line",
                             "silent-resets",
                             "power-cycle-after",
                             "latency",
                             "drop",
                             "drop-rate",
                             "corrupt",
                             "bit-errors",
                             "crlf",
                             "error",
                             "erase",
                             "sector",
                             "flash",
                             "flash-out",
                             "seed",
                             "pace",
                             "report",
                             "exit-after-transfer",
                             "vanish-at",
                             "noise",
                             "long-line",
                             "nul",
                             "flood"};

}  // namespace

Options::Options() : line(GeneralResetLine()) {}

pc::LineSettings GeneralResetLine() {
  return MakeLine(9600, 7, pc::Parity::kNone, 1);
}
pc::LineSettings TransferLine() {
  return MakeLine(38400, 7, pc::Parity::kEven, 1);
}

bool SameCharacterFormat(const pc::LineSettings& a, const pc::LineSettings& b) {
  return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
         a.stop_bits == b.stop_bits;
}

bool IsFlagOption(const std::string& key) {
  return key == "crlf" || key == "exit-after-transfer";
}

bool IsKnownOption(const std::string& key) {
  for (const char* known : kKeys) {
    if (key == known) return true;
  }
  return false;
}

bool ApplyOption(Options& o, const std::string& key, const std::string& value, std::string& error) {
  if (!IsKnownOption(key)) {
    error = "unknown simulator option \"" + key + "\" (flashtx-sim --help lists them)";
    return false;
  }
  if (value.empty() && !IsFlagOption(key)) {
    error = "simulator option " + key + " needs a value (" + key + "=...)";
    return false;
  }
  if (key == "peripheral") {
    if (value == "none") {
      o.peripheral = kNoPeripheral;
    } else if (!ParseInt(value, 0, 99, o.peripheral)) {
      return Fail(error, key, value, "0 to 99 or none");
    }
  } else if (key == "line") {
    if (!ParseLine(value, o.line)) return Fail(error, key, value, "BAUD-7N1 like 9600-7N1");
  } else if (key == "silent-resets") {
    if (value == "all") {
      o.silent_resets = kAllResets;
    } else if (!ParseInt(value, 0, 1 << 30, o.silent_resets)) {
      return Fail(error, key, value, "a count or all");
    }
  } else if (key == "power-cycle-after") {
    if (!ParseInt(value, 1, 1 << 30, o.power_cycle_after)) {
      return Fail(error, key, value, "a count from 1");
    }
  } else if (key == "latency") {
    if (!ParseDuration(value, o.latency)) {
      return Fail(error, key, value, "a duration like 0, 200us, 5ms or 1.5s");
    }
  } else if (key == "drop" || key == "corrupt") {
    if (!ParseRanges(value, key == "drop" ? o.drop : o.corrupt)) {
      return Fail(error, key, value, "reply numbers from 1 like 3 or 2+5-7");
    }
  } else if (key == "drop-rate" || key == "bit-errors") {
    if (!ParseProbability(value, key == "drop-rate" ? o.drop_rate : o.bit_errors)) {
      return Fail(error, key, value, "a probability from 0 to 1");
    }
  } else if (key == "crlf") {
    if (!ParseOnOff(value, o.crlf)) return Fail(error, key, value, "on or off");
  } else if (key == "error") {
    std::size_t at = value.find('@');
    InjectedError injected;
    if (at == std::string::npos || !ParseInt(value.substr(0, at), 1, 7, injected.code) ||
        !ParseInt(value.substr(at + 1), 1, 1 << 30, injected.line)) {
      return Fail(error, key, value, "CODE@LINE with a code from 1 to 7, like 4@3");
    }
    o.errors.push_back(injected);
  } else if (key == "erase") {
    if (!ParseOnOff(value, o.erase)) return Fail(error, key, value, "on or off");
  } else if (key == "sector") {
    std::uint64_t bytes = 0;
    if (!ParseUnsigned(value, bytes, true) || bytes == 0 || bytes > (1u << 24)) {
      return Fail(error, key, value, "a size in bytes like 4096 or 4K");
    }
    o.sector = static_cast<std::uint32_t>(bytes);
  } else if (key == "flash") {
    std::size_t colon = value.find(':');
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    if (colon == std::string::npos || !ParseUnsigned(value.substr(0, colon), base, true) ||
        !ParseUnsigned(value.substr(colon + 1), size, true) || size == 0 || base + size > 0x10000) {
      return Fail(error, key, value, "BASE:SIZE within 64 KiB of addresses, like 0:64K");
    }
    o.flash_base = static_cast<std::uint32_t>(base);
    o.flash_size = static_cast<std::uint32_t>(size);
  } else if (key == "flash-out") {
    o.flash_out = value;
  } else if (key == "seed") {
    std::uint64_t seed = 0;
    if (!ParseUnsigned(value, seed)) return Fail(error, key, value, "a number");
    o.seed = seed;
  } else if (key == "pace") {
    if (!ParseOnOff(value, o.pace)) return Fail(error, key, value, "on or off");
  } else if (key == "report") {
    o.report = value;
  } else if (key == "exit-after-transfer") {
    if (!ParseOnOff(value, o.exit_after_transfer)) return Fail(error, key, value, "on or off");
  } else if (key == "vanish-at") {
    if (!ParseInt(value, 1, 1 << 30, o.vanish_at)) return Fail(error, key, value, "a line from 1");
  } else if (key == "noise" || key == "long-line" || key == "nul" || key == "flood") {
    int& count = key == "noise"       ? o.noise
                 : key == "long-line" ? o.long_line
                 : key == "nul"       ? o.nul
                                      : o.flood;
    if (!ParseInt(value, 0, 1 << 20, count)) {
      return Fail(error, key, value, "a count of bytes up to 1048576");
    }
  }
  return true;
}

Options ParseOptions(const std::string& text, std::string& error) {
  Options options;
  error.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() : comma + 1;
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::string key = item.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    if (equals != std::string::npos && value.empty()) {
      error = "simulator option " + key + " needs a value (" + key + "=...)";
      return Options();
    }
    if (!ApplyOption(options, key, value, error)) return Options();
  }
  return options;
}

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
    std::string key = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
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
      value = args[++i];
    }
    if (!ApplyOption(options, key, value, error)) return Options();
  }
  return options;
}

const char* OptionsHelp() {
  return "  peripheral=N|none     the device's peripheral number, 0 to 99 (default 0); none:\n"
         "                        it answers only the general reset after a power cycle\n"
         "  line=BAUD-7N1         the line of the addressed reset (default 9600-7N1)\n"
         "  silent-resets=N|all   leave the first N addressed resets unanswered (default 0)\n"
         "  power-cycle-after=N   the user switches the device off and on while the host\n"
         "                        repeats the general reset \"$00GRA5E\" at 9600-7N1: the Nth\n"
         "                        of a run of them, each less than 0.5 s after the one\n"
         "                        before, is answered (default 3)\n"
         "  latency=DURATION      from the line feed heard to the reply (0, 200us, 5ms, 1.5s;\n"
         "                        default 0)\n"
         "  drop=LIST             reply numbers not sent, counted from 1 over every reply\n"
         "                        the device makes, the reset answer included (3 or 2+5-7)\n"
         "  drop-rate=P           chance that a reply is not sent (default 0)\n"
         "  corrupt=LIST          reply numbers sent with a wrong checksum (as for drop)\n"
         "  bit-errors=RATE       chance per reply that one bit of one character flips\n"
         "  crlf                  replies end in CR LF instead of LF\n"
         "  error=CODE@LINE       answer transfer line LINE (counted from 1; a line sent\n"
         "                        again keeps its number) with error CODE 1-7; repeatable\n"
         "  erase=on|off          answer \"erasing\" before a sector's first write (default on)\n"
         "  sector=BYTES          flash sector size (default 4096; 4K works too)\n"
         "  flash=BASE:SIZE       the flash's addresses (default 0:64K)\n"
         "  flash-out=FILE        write the flash, lowest to highest address written, gaps\n"
         "                        0xFF, when the end record was accepted and at the end\n"
         "  seed=N                seed of drop-rate and bit-errors (default 1)\n"
         "  pace=on|off           flashtx-sim: replies leave one character time apart\n"
         "                        (default on), or all at once\n"
         "  report=FILE           flashtx-sim: wire and wall time of each transfer\n"
         "  exit-after-transfer   flashtx-sim: end once the end record was accepted\n"
         "  vanish-at=LINE        the device goes away on transfer line LINE (counted as for\n"
         "                        error): no reply, and flashtx-sim closes its terminal\n"
         "  noise=N               N random bytes ahead of every transfer reply\n"
         "  long-line=N           N characters without a line feed ahead of the first\n"
         "                        transfer reply\n"
         "  nul=N                 N NUL bytes ahead of every transfer reply\n"
         "  flood=N               N random bytes (no line feed) at full speed as soon as\n"
         "                        the host starts sending the image\n";
}

}  // namespace sim
