/*
 * Turns a command line into StationOptions and judges whether the options fit together. One pass
 * over argv stores what it finds, helped by small functions that take an option's value, parse
 * numbers strictly and leave a message when something is wrong. Rules that relate one option to
 * another wait until the pass is over, so options may stand in any order. The first problem ends
 * the parse with a message in `error` and the options only partly filled. The usage and help texts
 * repeat limits that the parser enforces, so both have to change together.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "files/shown_text.h"
#include "pc/utf8.h"
#include "run/run_driver.h"

namespace {

// The most data an S1 record carries in a line of 199 characters.
constexpr long long kMostRecordSize = 94;

// Accepts both spellings, "--tag=A" and "--tag A", and relies on Matches having found the option's
// name at argv[i]. The second spelling moves `i` onto the value, so the main loop's ++i then steps
// past it. An empty value is an error in either spelling, which lets the later checks read an
// empty string as "not given".
bool TakeValue(const char* option, int argc, const char* const* argv, int& i, std::string& value,
               std::string& error) {
  const std::size_t length = std::strlen(option);
  const char* argument = argv[i];
  if (argument[length] == '=') {
    value = argument + length + 1;
  } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
    // The next word is taken only when it does not begin with two dashes: "--tag --batch" is a
    // missing value, while "--tag=--batch" passes. A single dash does not stop it, so "-5" is
    // taken as a value.
    value = argv[++i];
  } else {
    error = std::string("option ") + option + " needs a value";
    return false;
  }
  if (value.empty()) {
    error = std::string("option ") + option + " needs a value";
    return false;
  }
  return true;
}

// The character after the name has to be the end or '=', so "--unit" does not claim "--unit-data"
// and "--trace" does not claim "--trace-max". Without that test the result would depend on the
// order in which the names are tried.
bool Matches(const char* argument, const char* option) {
  const std::size_t length = std::strlen(option);
  return std::strncmp(argument, option, length) == 0 &&
         (argument[length] == 0 || argument[length] == '=');
}

// Whole seconds from 1 to a day.
bool ParseSeconds(const std::string& text, int& seconds) {
  // strtol would skip leading spaces and accept a sign, so the first character has to be a digit:
  // " 5" and "+5" are refused, as is an empty text.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtol reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // `end` rests on the first character that is no digit, so "5s" and "1.5" fail here. `seconds` is
  // written only after this test and keeps its former value on a refusal.
  if (errno != 0 || *end != 0 || value < 1 || value > 86400) return false;
  seconds = static_cast<int>(value);
  return true;
}

// A duration of whole seconds, minutes or hours ("90", "90s", "15m", "2h"), from 1 s to 7 days.
bool ParseDuration(const std::string& text, long long& seconds) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // For "15m" this gives 15 and leaves `end` on the suffix, which picks the unit below.
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0) return false;
  long long unit = 1;
  if (*end == 'm') {
    unit = 60;
  } else if (*end == 'h') {
    unit = 3600;
  }
  // An 's' leaves the unit at 1 and so needs a test of its own. One suffix character is skipped;
  // whatever follows it, as in "2hm", is refused by the next line.
  if (*end == 's' || unit != 1) ++end;
  // The limit is divided by the unit before the value is multiplied, so the product cannot
  // overflow: 604800 / 60 allows 10080 minutes and 604800 / 3600 allows 168 hours. "2h" passes and
  // becomes 7200.
  if (*end != 0 || value < 1 || value > 7 * 86400 / unit) return false;
  seconds = value * unit;
  return true;
}

// A count of bytes with an optional k, M or G (KiB, MiB, GiB), from kMinTraceMax to 1 TiB.
bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  // The k is taken in either case, M and G in upper case only.
  if (*end == 'k' || *end == 'K') {
    shift = 10;
  } else if (*end == 'M') {
    shift = 20;
  } else if (*end == 'G') {
    shift = 30;
  }
  if (shift != 0) ++end;
  constexpr unsigned long long kMost = 1ULL << 40;
  // Shifting the limit down, and not the value up, keeps high bits from being lost before the
  // test: with G the limit is 2^40 >> 30 = 1024, so "1024G" passes and "1025G" does not.
  if (*end != 0 || value > (kMost >> shift)) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(value) << shift;
  // The lower limit applies to the bytes and not to the number typed: "4k" is judged as 4096.
  if (size < kMinTraceMax) return false;
  bytes = size;
  return true;
}

// An address or a size in decimal or with 0x in hex, from 0 to `most`.
bool ParseNumber(const std::string& text, long long most, long long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets a 0x prefix choose hex, so "0x10" and "16" give the same number. The text is
  // parsed and compared unsigned, so a huge number cannot turn negative and slip under `most`,
  // which must not be negative itself.
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || parsed > static_cast<unsigned long long>(most)) return false;
  value = static_cast<long long>(parsed);
  return true;
}

// The options of --check and --convert: true when argv[i] is one of them, with `error` set
// when it is wrong.
bool TakeImageOption(int argc, const char* const* argv, int& i, StationOptions& options,
                     std::string& error) {
  const char* argument = argv[i];
  std::string value;
  // Returns nothing: on success the number is in `out`, otherwise `out` is untouched and `error`
  // is set. A caller that has more to check looks at `error` first.
  const auto number = [&](const char* option, long long most, long long& out, const char* what) {
    if (!TakeValue(option, argc, argv, i, value, error)) return;
    if (!ParseNumber(value, most, out)) {
      error = std::string("option ") + option + " takes " + what + ", not \"" +
              EscapeForTerminal(value) + "\"";
    }
  };
  // The bare option takes no value. Images after it reach the main loop as plain arguments, which
  // is how several can follow one --check.
  if (std::strcmp(argument, "--check") == 0) {
    options.check = true;
  } else if (std::strncmp(argument, "--check=", 8) == 0) {
    // The first image, given as the option's value.
    options.check = true;
    if (argument[8] == 0) {
      error = "option --check needs a value";
    } else {
      options.arguments.emplace_back(argument + 8);
    }
  } else if (std::strcmp(argument, "--json") == 0) {
    options.json = true;
  } else if (std::strcmp(argument, "--convert") == 0) {
    options.convert = true;
  } else if (std::strcmp(argument, "--no-check") == 0) {
    options.no_check = true;
  } else if (Matches(argument, "--from")) {
    // The format is judged only when a value was taken, so the message TakeValue leaves for a
    // missing one is not overwritten.
    if (TakeValue("--from", argc, argv, i, options.conversion.from, error) &&
        options.conversion.from != "srec" && options.conversion.from != "ihex" &&
        options.conversion.from != "binary") {
      error = "option --from takes srec, ihex or binary, not \"" +
              EscapeForTerminal(options.conversion.from) + "\"";
    }
  } else if (Matches(argument, "--address")) {
    // Address 0 is a valid choice, so "not given" has to be a negative number; CheckImageOptions
    // tests for >= 0.
    number("--address", 0xFFFFFFFF, options.conversion.address, "an address up to 0xFFFFFFFF");
  } else if (Matches(argument, "--start")) {
    number("--start", 0xFFFF, options.conversion.start, "an address up to 0xFFFF");
  } else if (Matches(argument, "--record-size")) {
    long long size = 0;
    // Besides its data an S1 line has ten characters: type, count, address and checksum. So 94
    // bytes make 10 + 188 = 198 characters, and 95 would make 200, past the 199 allowed.
    number("--record-size", kMostRecordSize, size, "a size from 1 to 94 bytes");
    // ParseNumber accepts 0, so the lower limit needs this test. It is skipped when `error` is
    // already set, because `size` is then still 0 and the real message would be replaced.
    if (error.empty() && size == 0) {
      error = "option --record-size takes a size from 1 to 94 bytes, not \"0\"";
    }
    options.conversion.record_size = static_cast<int>(size);
  } else {
    // Neither `i` nor `error` has been touched at this point, so the caller can go on trying the
    // same argument against its remaining options.
    return false;
  }
  return true;
}

// The image options that do not fit the others.
bool CheckImageOptions(const StationOptions& options, std::string& error) {
  // Nothing records that one of these options was given; it is read from the values, which are an
  // empty format, negative addresses and a record size of 32 when left alone. A new default for
  // the record size has to be changed here too.
  const bool convert_options = !options.conversion.from.empty() ||
                               options.conversion.address >= 0 || options.conversion.start >= 0 ||
                               options.conversion.record_size != 32;
  // The chain reports the first rule that is broken and no other, so its order decides which
  // message a command line with several conflicts gets.
  if (options.check && options.convert) {
    error = "options --check and --convert do not go together";
  } else if (options.json && !options.check) {
    error = "option --json needs --check";
  } else if (convert_options && !options.convert) {
    error = "options --from, --address, --start and --record-size need --convert";
  } else if (options.no_check && !options.batch) {
    error = "option --no-check needs --batch";
  } else if (options.check && options.arguments.empty()) {
    error = "option --check needs an image";
  } else if (options.convert && options.arguments.size() != 2) {
    // ConvertCommand reads arguments[0] and arguments[1] without looking at the count, so exactly
    // two have to be guaranteed here.
    error = "option --convert needs an input and an output file";
  } else if (options.conversion.address >= 0 && !options.conversion.from.empty() &&
             options.conversion.from != "binary") {
    // Without --from the format is not known at this point, so --address is let through in that
    // case.
    error = "option --address is for a binary input";
  }
  // The verdict is read from `error`, which therefore has to be empty on entry.
  return error.empty();
}

// The options of a board's own data and of the image's digest that do not fit the others.
bool CheckUnitOptions(StationOptions& options, std::string& error) {
  // Each test adds 0 or 1, giving the number of sources named for the board's value. A lone --unit
  // is valid without --unit-data, since it then only names the board in the log line; the other
  // two sources are not.
  const int sources =
      !options.unit.empty() + !options.unit_next.empty() + !options.unit_list.empty();
  std::string& digest = options.expect_sha256;
  // The digest is lowered in place, which is why `options` is not const here: upper-case input
  // passes the check below and is kept in one spelling. The lambda takes unsigned char because
  // tolower is undefined for negative values other than EOF.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Length and alphabet are judged before the
  // rule about --batch and --check, so a malformed digest is reported first.
  if (!digest.empty() &&
      (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != digest.npos)) {
    error = "option --expect-sha256 takes 64 hex digits, not \"" + EscapeForTerminal(digest) + "\"";
  } else if (!digest.empty() && !options.batch && !options.check) {
    error = "option --expect-sha256 needs --batch or --check";
  } else if (sources > 1) {
    error = "options --unit, --unit-next and --unit-list do not go together";
  } else if ((!options.unit_next.empty() || !options.unit_list.empty()) &&
             options.unit_data.empty()) {
    // At most one source is set by now, so an empty unit_next means that --unit-list is the one to
    // name.
    error = std::string("option ") + (options.unit_next.empty() ? "--unit-list" : "--unit-next") +
            " needs --unit-data";
  } else if (!options.unit_data.empty() && sources == 0) {
    error = "option --unit-data needs a value: --unit, --unit-next or --unit-list";
  } else if (!options.unit_data.empty() && options.convert) {
    error = "option --unit-data does not go with --convert";
  }
  return error.empty();
}

}  // namespace

// Expects `options` with its defaults and `error` empty, because the image options and the
// cross-checks take a non-empty `error` for a failure. After a false return the options may hold
// part of the command line and must not be run.
bool ParseStationOptions(int argc, const char* const* argv, StationOptions& options,
                         std::string& error) {
  // The waiting time has a default, so its value cannot show whether the option was given. The
  // flag does: "--power-cycle-wait 30" without --batch is refused although 30 is the default.
  bool wait_given = false;
  // The options whose value is taken as it stands.
  const struct {
    const char* name;
    // Points into `options`, so TakeValue writes straight into the field. When an option is
    // repeated, the last value stands.
    std::string* value;
  } texts[] = {
      {"--setup", &options.setup},
      {"--com1", &options.com[0]},
      {"--com2", &options.com[1]},
      {"--trace", &options.trace},
      {"--log", &options.log},
      {"--tag", &options.tag},
      {"--unit", &options.unit},
      {"--power-cycle-cmd", &options.power_cycle_command},
      {"--unit-data", &options.unit_data},
      {"--unit-next", &options.unit_next},
      {"--unit-list", &options.unit_list},
      {"--expect-sha256", &options.expect_sha256},
  };
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0) {
      // Everything after "--" is a plain argument, dash or not, so an image named "-x.ppr" can be
      // given.
      for (++i; i < argc; ++i) options.arguments.emplace_back(argv[i]);
      break;
    }
    // A lone "-" is no option; anything else that starts with a dash is one.
    if (argument[0] != '-' || argument[1] == 0) {
      // The setup switch "/S" arrives here too, as it has no dash, and is told from an image only
      // after the loop.
      options.arguments.emplace_back(argument);
      continue;
    }
    // Options without a value are compared whole: "--batch=1" matches none of these branches and
    // ends as an unknown option.
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      options.help = true;
    } else if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-V") == 0) {
      options.version = true;
    } else if (std::strcmp(argument, "--list-ports") == 0) {
      options.list_ports = true;
    } else if (std::strcmp(argument, "--batch") == 0) {
      options.batch = true;
    } else if (std::strcmp(argument, "--quiet") == 0 || std::strcmp(argument, "-q") == 0) {
      options.quiet = true;
    } else if (std::strcmp(argument, "--verbose") == 0 || std::strcmp(argument, "-v") == 0) {
      options.verbose = true;
    } else if (std::strcmp(argument, "--create-setup") == 0) {
      options.create_setup = true;
    } else if (const auto text =
                   std::find_if(std::begin(texts), std::end(texts),
                                [&](const auto& t) { return Matches(argument, t.name); });
               text != std::end(texts)) {
      if (!TakeValue(text->name, argc, argv, i, *text->value, error)) return false;
    } else if (Matches(argument, "--trace-max")) {
      std::string size;
      if (!TakeValue("--trace-max", argc, argv, i, size, error)) return false;
      if (!ParseSize(size, options.trace_max)) {
        error = "option --trace-max takes a size from 4k to 1024G (bytes, or k, M, G), not \"" +
                EscapeForTerminal(size) + "\"";
        return false;
      }
    } else if (TakeImageOption(argc, argv, i, options, error)) {
      // A true result only says that the option was recognized; a wrong value shows in `error`.
      if (!error.empty()) return false;
    } else if (const char* name = Matches(argument, "--power-cycle-wait") ? "--power-cycle-wait"
                                  : Matches(argument, "--log-timeout")    ? "--log-timeout"
                                                                          : nullptr) {
      // Both options take seconds within the same limits and share this branch; `name` selects the
      // field to fill and goes into the messages.
      std::string seconds;
      if (!TakeValue(name, argc, argv, i, seconds, error)) return false;
      const bool wait = std::strcmp(name, "--power-cycle-wait") == 0;
      if (!ParseSeconds(seconds, wait ? options.power_cycle_wait : options.log_timeout)) {
        error = std::string("option ") + name + " takes whole seconds from 1 to 86400, not \"" +
                EscapeForTerminal(seconds) + "\"";
        return false;
      }
      // Only --power-cycle-wait is bound to --batch later on, so --log-timeout leaves the flag
      // alone.
      wait_given = wait_given || wait;
    } else if (Matches(argument, "--max-time")) {
      std::string duration;
      if (!TakeValue("--max-time", argc, argv, i, duration, error)) return false;
      if (!ParseDuration(duration, options.max_time)) {
        error = "option --max-time takes a duration from 1s to 7 days (90, 90s, 15m, 2h), not \"" +
                EscapeForTerminal(duration) + "\"";
        return false;
      }
    } else {
      error = "unknown option " + EscapeForTerminal(argument);
      return false;
    }
  }
  // The rules from here on compare options with each other and need the whole line read: inside
  // the loop, a --setup placed before --batch would be refused.
  if (!options.batch && !options.setup.empty()) {
    error = "option --setup needs --batch";
    return false;
  }
  if (!options.batch && (options.quiet || options.verbose)) {
    error = std::string("option ") + (options.quiet ? "--quiet" : "--verbose") + " needs --batch";
    return false;
  }
  if (options.quiet && options.verbose) {
    error = "options --quiet and --verbose do not go together";
    return false;
  }
  // ParseDuration yields at least 1, so a max_time above 0 means the option was given. With
  // several of the three present, the message names the first in the order below.
  if (!options.batch && (options.create_setup || wait_given || options.max_time > 0)) {
    error = std::string("option ") +
            (options.create_setup ? "--create-setup"
             : wait_given         ? "--power-cycle-wait"
                                  : "--max-time") +
            " needs --batch";
    return false;
  }
  // CheckUnitOptions runs only when the image options passed, so it starts with `error` still
  // empty, as its own result requires.
  if (!CheckImageOptions(options, error) || !CheckUnitOptions(options, error)) return false;
  // Has to come before the count check below: "--batch a.ppr /S" also has two arguments, and the
  // switch would be reported as a second image.
  if (options.batch && options.arguments.size() > 1 &&
      IsSetupSwitch(options.arguments[1].c_str())) {
    error = "the setup editor (/S) needs a person: it cannot run with --batch";
    return false;
  }
  // An interactive run, as specified, looks at the first image only; a station must not
  // believe it flashed the others.
  if (options.batch && options.arguments.size() > 1) {
    error = "--batch sends one image: \"" + EscapeForTerminal(options.arguments[1]) +
            "\" is one too many";
    return false;
  }
  // A run without any image passes the parser. That case is an ending of its own, status 5 in the
  // help text, and RunCommand asks ImageArgumentAccepted before it uses the first argument.
  return true;
}

// Ends with a newline because callers print it last, straight after their own message, and add
// none. The report command and --options are listed although the parser above has no branch for
// them: main hands over the first before parsing and calls ExpandOptionsFile for the second.
const char* UsageText() {
  return "usage: flashtx [--com1 DEV] [--com2 DEV] [--trace FILE] [--trace-max SIZE]\n"
         "               [--log FILE] [--log-timeout SECONDS] [--power-cycle-cmd CMD]\n"
         "               [--] IMAGE [/S]\n"
         "       flashtx --batch [--create-setup] [--power-cycle-wait SECONDS]\n"
         "               [--max-time DURATION] [--quiet] [--verbose] [--options FILE]\n"
         "               [OPTIONS] [--] IMAGE\n"
         "       flashtx --check [--json] [--expect-sha256 HEX] [--unit-data ...] IMAGE...\n"
         "       flashtx --convert [--from FORMAT] [--address ADDR] [--start ADDR]\n"
         "               [--record-size N] INPUT OUTPUT\n"
         "       flashtx report [--json] [--html FILE] LOG...\n"
         "       flashtx --list-ports | --help | --version\n";
}

// A single literal joined from adjacent pieces, so each line has to carry its own "\n"; main
// prints it with fputs, which adds none. Numbers such as 1 to 94 and the default of 32 are copies
// of what the parser and its checks use, and nothing ties them together at build time.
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
         "options (anywhere before --):\n"
         "  --com1 DEV       the host device behind COM1 (default /dev/ttyS0): a serial\n"
         "                   port, a USB serial adapter, a pseudo-terminal, or\n"
         "                   sim[:OPTIONS] for the built-in simulated device\n"
         "  --com2 DEV       the same for COM2 (default /dev/ttyS1)\n"
         "  --trace FILE     write a timestamped trace of the serial line to FILE\n"
         "  --trace-max SIZE the most the trace may hold (default 128M; k, M, G)\n"
         "  --check IMAGE... judge each IMAGE as the device would, line by line, and\n"
         "                   exit with the worst status (0 every line taken, 7 not, 4\n"
         "                   missing); opens no port\n"
         "  --json           with --check: one JSON object a line for each image\n"
         "  --convert INPUT OUTPUT\n"
         "                   write INPUT (S-records, Intel HEX or a binary) as an image\n"
         "                   the device takes: S1 records, an S9 end record, CR LF;\n"
         "                   OUTPUT ends in .ppr or .a21 (0 written, 7 refused, 4 missing)\n"
         "  --from FORMAT    with --convert: srec, ihex or binary (default: by content;\n"
         "                   a binary only when named *.bin; object files refused)\n"
         "  --address ADDR   with --convert: where a binary input starts (default 0)\n"
         "  --start ADDR     with --convert: the end record's start address (default:\n"
         "                   the input's, or 0)\n"
         "  --record-size N  with --convert: data bytes of an S1 record, 1 to 94\n"
         "                   (default 32)\n"
         "  --log FILE       append one JSON line about the run to FILE\n"
         "  --log-timeout SECONDS\n"
         "                   the longest the log line may take to be written, a FIFO's\n"
         "                   reader that has stopped reading (default 5)\n"
         "  --tag TEXT       the station or fixture, named in the log line\n"
         "  --unit TEXT      the board's serial number, named in the log line (and with\n"
         "                   --unit-data written into the image)\n"
         "  --unit-data ADDRESS:FORMAT\n"
         "                   write the board's value into the image as it is sent, at\n"
         "                   ADDRESS (0x0000-0xFFFF) as leN or beN (a number of N bytes,\n"
         "                   1 to 8), asciiN (1 to 64, NUL-padded) or bcdN (1 to 8); the\n"
         "                   value is --unit's, or the next of --unit-next or --unit-list\n"
         "  --unit-next COUNTER\n"
         "                   take the value from a counter file (start, step, last),\n"
         "                   under a lock, durably, before anything is sent\n"
         "  --unit-list FILE take the next value not taken from a file, one a line\n"
         "  --expect-sha256 HEX\n"
         "                   with --batch or --check: refuse an image whose SHA-256 is\n"
         "                   another (7), before a port is opened\n"
         "  --power-cycle-cmd CMD\n"
         "                   run /bin/sh -c CMD once when the power-cycle reset begins\n"
         "                   (a relay or a switchable hub that powers the device off, on)\n"
         "  --batch          no person and no terminal: message boxes are passed at once,\n"
         "                   events and the outcome go to standard error as lines; the\n"
         "                   image is checked as --check checks it before anything is\n"
         "                   sent\n"
         "  --create-setup   with --batch: create a missing setup file (else declined)\n"
         "  --quiet          with --batch: no event lines, only the outcome line (and\n"
         "                   the messages of what ended the run) (also -q)\n"
         "  --verbose        with --batch: an event line for each send of a line too\n"
         "                   (also -v)\n"
         "  --options FILE   the options of FILE first, one a line as on the command\n"
         "                   line ('#' begins a comment); the command line's win\n"
         "  --setup \"PP BB PA WL SB PO\"\n"
         "                   with --batch: the six settings as the setup file holds them;\n"
         "                   the setup file is neither read nor written\n"
         "  --power-cycle-wait SECONDS\n"
         "                   with --batch: the power-cycle reset's time (default 30)\n"
         "  --max-time DURATION\n"
         "                   with --batch: the longest the whole run may take (90, 90s,\n"
         "                   15m, 2h; default none)\n"
         "  --no-check       with --batch: send the image without checking it first\n"
         "  --list-ports     list the serial devices of this machine and exit\n"
         "  report [--json] [--html FILE] LOG...\n"
         "                   the yield of the runs in the logs, per image, station and\n"
         "                   hour: boards, first-pass and final yield, failures by cause\n"
         "                   and line; --html writes a page with pictures\n"
         "  --help           show this help and exit (also -h)\n"
         "  --version        show the version and exit (also -V)\n"
         "  --               end of the options\n"
         "\n"
         "exit status:\n"
         "  0   FILE TRANSFER COMPLETE\n"
         "  1   TIMEOUT ERROR: a line got no valid reply in five tries\n"
         "  2   the device sent an error record\n"
         "  3   aborted with ESC (connection or transfer)\n"
         "  4   the image file does not exist (or is not a plain file)\n"
         "  5   wrong extension, no image argument, or a name too long\n"
         "  6   setup file missing and creation declined (or failed), not a plain file,\n"
         "      or one that cannot be read\n"
         "  7   image refused before sending (a line of 200 characters or more, or no end\n"
         "      record; in a batch run, any line the check refuses, or a SHA-256 other\n"
         "      than --expect-sha256)\n"
         "  8   batch: no device answered the power-cycle reset in time\n"
         "  9   the image ended before its end record while it was being sent\n"
         "  10  the image file changed while it was being sent (or, with --batch,\n"
         "      between its check and the transfer: nothing is sent)\n"
         "  11  batch: the run took longer than --max-time\n"
         "  64  bad option, a second image with --batch, a trace or log that is the\n"
         "      image, its setup file, the other one or a serial port of the run, or a\n"
         "      unit value that does not fit --unit-data\n"
         "  74  the serial device, the terminal, the trace, the log or the unit counter\n"
         "      or list cannot be used, or the device refuses a line setting\n"
         "  128+N  ended by signal N (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM\n"
         "         and every other that ends a process); 129 also when the terminal's\n"
         "         input ends\n";
}
