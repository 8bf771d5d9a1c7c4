// The platform options: what each command line leaves for the run driver, the devices behind
// COM1 and COM2, and the errors that end the program before it draws.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/shown_text.h"
#include "run/run_driver.h"

namespace {

// A command line and what it should parse to; defaults are the options' own defaults.
struct Case {
  std::vector<const char*> arguments;  // after the program's name
  bool ok = true;
  std::vector<std::string> rest;  // the arguments left for the system
  bool batch = false;
  bool create_setup = false;
  int power_cycle_wait = kDefaultPowerCycleWait;
  std::string log;
  std::string command;
  // The device defaults are compared in each accepted case too, so an option for one port that
  // changed the other would be noticed.
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
  std::string trace;
  bool help = false;
  bool version = false;
  bool list_ports = false;
  std::string error;  // a part of the error text

  // This and the setters below return the case itself, so that expectations chain after Line(...).
  // The chain refers to a temporary, which is copied into the array before it ends.
  Case& Rest(std::vector<std::string> arguments) {
    rest = std::move(arguments);
    return *this;
  }
  // Sets all three batch fields at once, the wait in seconds: Batch(86400, true) expects the
  // longest wait in the table together with --create-setup.
  Case& Batch(int wait = kDefaultPowerCycleWait, bool create = false) {
    batch = true;
    power_cycle_wait = wait;
    create_setup = create;
    return *this;
  }
  Case& Log(const std::string& file) {
    log = file;
    return *this;
  }
  Case& Command(const std::string& text) {
    command = text;
    return *this;
  }
  Case& Com1(const std::string& device) {
    com1 = device;
    return *this;
  }
  Case& Com2(const std::string& device) {
    com2 = device;
    return *this;
  }
  Case& Trace(const std::string& file) {
    trace = file;
    return *this;
  }
  Case& Help() {
    help = true;
    return *this;
  }
  Case& Version() {
    version = true;
    return *this;
  }
  Case& ListPorts() {
    list_ports = true;
    return *this;
  }
  // Also marks the case as refused; the test then looks only at the error text and ignores the
  // other fields.
  Case& Error(const std::string& text) {
    ok = false;
    error = text;
    return *this;
  }
};

// Starts a case that expects success with every option at its default, so Line({"--"}) alone says
// that nothing is set and nothing is left over.
Case Line(std::vector<const char*> arguments) {
  Case c;
  c.arguments = std::move(arguments);
  return c;
}

TEST(StationOptionsTest, CommandLinesParseToTheirOptionsAndTheImagePosition) {
  // Among the rules fixed here: a repeated option keeps its last value ("b" for --com1), a lone
  // "-" is an ordinary argument, and a word starting with a dash is not taken as a value, so
  // "--com1 --help" lacks one. Names must match whole, which refuses --com10 and --helpx. "/S" is
  // left for the system in a normal run but refused with --batch. The wait accepts 86400 and
  // refuses 0, 86401, fractions and a unit.
  const Case cases[] = {
      Line({}),
      Line({"BOOT.PPR"}).Rest({"BOOT.PPR"}),
      Line({"BOOT.PPR", "/S"}).Rest({"BOOT.PPR", "/S"}),
      Line({"--help"}).Help(),
      Line({"-h"}).Help(),
      Line({"--version"}).Version(),
      Line({"-V"}).Version(),
      Line({"--list-ports"}).ListPorts(),
      Line({"--com1", "/dev/ttyUSB0", "BOOT.PPR"}).Rest({"BOOT.PPR"}).Com1("/dev/ttyUSB0"),
      Line({"--com1=sim:peripheral=5", "BOOT.PPR"}).Rest({"BOOT.PPR"}).Com1("sim:peripheral=5"),
      Line({"--com2", "sim", "--com1", "/dev/pts/3", "B.a21"})
          .Rest({"B.a21"})
          .Com1("/dev/pts/3")
          .Com2("sim"),
      Line({"--com2=/dev/ttyS3"}).Com2("/dev/ttyS3"),
      Line({"--com1", "a", "--com1", "b", "B.PPR"}).Rest({"B.PPR"}).Com1("b"),
      Line({"--trace", "wire.log", "B.PPR"}).Rest({"B.PPR"}).Trace("wire.log"),
      Line({"--trace=wire.log", "B.PPR"}).Rest({"B.PPR"}).Trace("wire.log"),
      Line({"--help", "--version", "B.PPR"}).Rest({"B.PPR"}).Help().Version(),
      // Options stand anywhere before "--": one after the image is taken, never dropped.
      Line({"B.PPR", "--trace", "x"}).Rest({"B.PPR"}).Trace("x"),
      Line({"B.PPR", "/S", "--com1=sim"}).Rest({"B.PPR", "/S"}).Com1("sim"),
      Line({"B.PPR", "--help", "--bogus"}).Error("unknown option --bogus"),
      Line({"B.PPR", "-x"}).Error("unknown option -x"),
      // "--" ends the options: what follows is the system's, whatever it looks like.
      Line({"--", "--help"}).Rest({"--help"}),
      Line({"--com1", "sim", "--", "B.PPR"}).Rest({"B.PPR"}).Com1("sim"),
      Line({"B.PPR", "--", "--trace", "x"}).Rest({"B.PPR", "--trace", "x"}),
      Line({"--"}),
      Line({"-"}).Rest({"-"}),
      // Batch runs and their options.
      Line({"--batch", "B.PPR"}).Rest({"B.PPR"}).Batch(),
      Line({"B.PPR", "--batch", "--power-cycle-wait", "5"}).Rest({"B.PPR"}).Batch(5),
      Line({"--batch", "--create-setup", "--power-cycle-wait=86400", "B.PPR"})
          .Rest({"B.PPR"})
          .Batch(86400, true),
      Line({"B.PPR", "x"}).Rest({"B.PPR", "x"}),
      Line({"--batch", "B.PPR", "x"}).Error("--batch sends one image: \"x\" is one too many"),
      Line({"--log", "runs.jsonl", "B.PPR"}).Rest({"B.PPR"}).Log("runs.jsonl"),
      Line({"--power-cycle-cmd", "relay off; sleep 1; relay on", "B.PPR"})
          .Rest({"B.PPR"})
          .Command("relay off; sleep 1; relay on"),
      Line({"--batch", "B.PPR", "/S"}).Error("/S"),
      Line({"--batch", "B.PPR", "/s"}).Error("--batch"),
      Line({"--create-setup", "B.PPR"}).Error("--create-setup needs --batch"),
      Line({"--power-cycle-wait", "5", "B.PPR"}).Error("--power-cycle-wait needs --batch"),
      Line({"--batch", "--power-cycle-wait", "0"}).Error("whole seconds"),
      Line({"--batch", "--power-cycle-wait", "1.5"}).Error("whole seconds"),
      Line({"--batch", "--power-cycle-wait", "86401"}).Error("whole seconds"),
      Line({"--batch", "--power-cycle-wait", "5s"}).Error("whole seconds"),
      Line({"--log"}).Error("--log needs a value"),
      Line({"--power-cycle-cmd="}).Error("--power-cycle-cmd needs a value"),
      Line({"--com1"}).Error("--com1 needs a value"),
      Line({"--com2="}).Error("--com2 needs a value"),
      Line({"--trace"}).Error("--trace needs a value"),
      Line({"--com1", "--help"}).Error("--com1 needs a value"),
      Line({"--bogus", "B.PPR"}).Error("unknown option --bogus"),
      Line({"--com10", "x"}).Error("unknown option --com10"),
      Line({"--helpx"}).Error("unknown option --helpx"),
      Line({"--help=yes"}).Error("unknown option --help=yes"),
      Line({"--com1", "sim", "--x"}).Error("unknown option --x"),
      // An argument echoed in an error cannot drive the terminal.
      Line({"--x\x1b]2;owned\x07"}).Error("unknown option --x\\x1B]2;owned\\x07"),
      Line({"--x\x1b[2J"}).Error("unknown option --x\\x1B[2J"),
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"flashtx"};
    // The command line as typed, attached to each failure below, since all the cases run in one
    // loop.
    std::string line = "flashtx";
    for (const char* argument : c.arguments) {
      argv.push_back(argument);
      line += std::string(" ") + argument;
    }
    SCOPED_TRACE(line);
    // New for each case, so that no value set by an earlier command line can satisfy a later one.
    StationOptions options;
    std::string error;
    const bool ok = ParseStationOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The message has to stay on one line, even where it quotes the argument.
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
      // After a refusal the contents of the options are not part of what is checked.
      continue;
    }
    // Success must leave the error text empty, not only return true.
    EXPECT_EQ(error, "");
    EXPECT_EQ(options.arguments, c.rest);
    EXPECT_EQ(options.batch, c.batch);
    EXPECT_EQ(options.create_setup, c.create_setup);
    EXPECT_EQ(options.power_cycle_wait, c.power_cycle_wait);
    EXPECT_EQ(options.log, c.log);
    EXPECT_EQ(options.power_cycle_command, c.command);
    // The ports are indexed from zero: com[0] is COM1 and com[1] is COM2.
    EXPECT_EQ(options.com[0], c.com1);
    EXPECT_EQ(options.com[1], c.com2);
    EXPECT_EQ(options.trace, c.trace);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.list_ports, c.list_ports);
  }
}

TEST(StationOptionsTest, TextsForTheTerminalHaveEveryControlCharacterEscaped) {
  // Some literals are split because a \x escape takes in every hexadecimal digit that follows:
  // "\x9b2J" would be read as the one number 9b2, and "\x9fe" would swallow the letter e. A
  // backslash is doubled, so that a typed "\x1B" cannot be mistaken for an escaped control byte.
  // The last three cases are an overlong slash in two bytes and in three, and a UTF-16 surrogate,
  // none of them valid UTF-8.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"BOOT.PPR", "BOOT.PPR"},
      {"a\\b", "a\\\\b"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      // Raw C1 bytes and their UTF-8 forms: an 8-bit terminal or a UTF-8 one acts on them.
      {"\x9b"
       "2J\x9c\x9d",
       "\\x9B"
       "2J\\x9C\\x9D"},
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B"
       "2J"},
      // Other UTF-8 passes whole; a broken or overlong sequence is shown byte by byte.
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x94\x8c",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"\xc3", "\\xC3"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForTerminal(c.text), c.shown);
  }
}

TEST(StationOptionsTest, SimulatedDeviceNamesAndTheirOptions) {
  struct Device {
    const char* name;
    bool simulated;
    const char* options;
  };
  // Only "sim" itself or "sim:" with options after it counts: "simulator" merely begins the same
  // way, "SIM" differs in case, and "/dev/sim" is a path. An empty list after the colon equals no
  // colon at all.
  const Device devices[] = {
      {"sim", true, ""},         {"sim:peripheral=5,latency=2ms", true, "peripheral=5,latency=2ms"},
      {"sim:", true, ""},        {"simulator", false, ""},
      {"/dev/sim", false, ""},   {"SIM", false, ""},
      {"/dev/ttyS0", false, ""},
  };
  for (const Device& device : devices) {
    SCOPED_TRACE(device.name);
    // Filled beforehand to show that the call replaces the text: for plain "sim" it must come back
    // empty, not unchanged.
    std::string options = "left over";
    EXPECT_EQ(IsSimulatedDevice(device.name, options), device.simulated);
    // For a real device only the answer counts; what happens to the options text is left open.
    if (device.simulated) {
      EXPECT_EQ(options, device.options);
    }
  }
}

TEST(StationOptionsTest, HelpNamesEveryOptionAndEveryExitStatus) {
  const std::string help = HelpText();
  // Options that take a value are searched for with their placeholder, so "--com1 DEV" also checks
  // that the help shows a value is needed.
  for (const char* option :
       {"--com1 DEV", "--com2 DEV", "--trace FILE", "--log FILE", "--batch", "--create-setup",
        "--power-cycle-wait SECONDS", "--power-cycle-cmd CMD", "-h", "-V", "--list-ports", "--help",
        "--version", "sim[:OPTIONS]", "/dev/ttyS0", "/dev/ttyS1"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The row text is what is searched for; the constant names the case when it is not found. The
  // spaces around the number tie it to the list's first column, and rows such as "  64  " leave
  // their description free.
  const struct {
    int status;
    const char* line;
  } statuses[] = {
      {kExitComplete, "  0   FILE TRANSFER COMPLETE"},
      {kExitTimeout, "  1   TIMEOUT ERROR"},
      {kExitDeviceError, "  2   "},
      {kExitAborted, "  3   aborted with ESC"},
      {kExitImageMissing, "  4   the image file does not exist"},
      {kExitWrongExtension, "  5   wrong extension"},
      {kExitSetupDeclined, "  6   setup file missing"},
      {kExitImageRefused, "  7   image refused"},
      {kExitPowerCycleTimeout, "  8   batch: no device answered the power-cycle reset"},
      {kExitImageEnded, "  9   the image ended before its end record"},
      {kExitUsage, "  64  "},
      {kExitDeviceUnavailable, "  74  "},
  };
  for (const auto& status : statuses) {
    EXPECT_NE(help.find(status.line), std::string::npos) << status.status;
  }
  const std::string usage = UsageText();
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(usage.rfind("usage: flashtx", 0), 0u);
  EXPECT_NE(usage.find("IMAGE"), std::string::npos);
}

}  // namespace

namespace {

TEST(StationOptionsTest, TheTraceBoundTakesSizesWithTheirUnits) {
  // Units are powers of 1024: 4k is 4 * 1024 = 4096, the smallest size accepted, while 4095 and 3k
  // (3072) fall below it. 1024G is 2^40, the largest. K may be in either case, but a small m is
  // refused. The last two values test overflow: the first has too many digits for 64 bits, and
  // 18014398509481984k is 2^54 * 2^10 = 2^64, which would wrap round to 0.
  const struct {
    const char* value;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"4096", true, 4096},
      {"4k", true, 4096},
      {"4K", true, 4096},
      {"64M", true, 64ULL << 20},
      {"2G", true, 2ULL << 30},
      {"1024G", true, 1ULL << 40},
      {"1025G", false, 0},
      {"4095", false, 0},
      {"3k", false, 0},
      {"0", false, 0},
      {"-4k", false, 0},
      {"4 k", false, 0},
      {"4kB", false, 0},
      {"4m", false, 0},
      {"k", false, 0},
      {"99999999999999999999999", false, 0},
      {"18014398509481984k", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Four entries with the program's name, matching the count passed below; the value stands as
    // an argument of its own, so "-4k" and "4 k" arrive whole.
    const char* argv[] = {"flashtx", "--trace-max", c.value, "B.PPR"};
    StationOptions options;
    std::string error;
    EXPECT_EQ(ParseStationOptions(4, argv, options, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(options.trace_max, c.bytes);
    } else {
      EXPECT_NE(error.find("--trace-max takes a size"), std::string::npos) << error;
    }
  }
  // Without any parsing the bound is 128 MiB, that is 134217728 bytes.
  StationOptions defaults;
  EXPECT_EQ(defaults.trace_max, 128ULL << 20);
}

// Whether a run may open its files: only with an image argument that the run goes on with.
TEST(StationOptionsTest, OnlyAnAcceptedImageArgumentLetsTheRunOpenItsFiles) {
  // The length limit counts the extension: 251 + 4 = 255 characters pass and 256 do not. The
  // extension may be in small letters, and a second argument such as "/S" does not matter.
  const struct {
    std::vector<std::string> arguments;
    bool accepted;
  } cases[] = {
      {{}, false},
      {{"BOOT.PPR"}, true},
      {{"boot.a21", "/S"}, true},
      {{"BOOT.TXT"}, false},
      {{std::string(251, 'x') + ".PPR"}, true},
      {{std::string(252, 'x') + ".PPR"}, false},
  };
  for (const auto& c : cases) {
    StationOptions options;
    // Set directly rather than parsed, so that the result depends on the argument list alone.
    options.arguments = c.arguments;
    // The label guards against the empty list, which has no first argument to print.
    EXPECT_EQ(ImageArgumentAccepted(options), c.accepted)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

}  // namespace
