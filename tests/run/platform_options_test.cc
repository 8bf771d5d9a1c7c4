// The platform options: what each command line leaves for the run driver, the devices behind
// COM1 and COM2, and the errors that end the program before it draws.
#include "run/platform_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run_driver.h"

namespace {

// A command line and what it should parse to; defaults are the options' own defaults.
struct Case {
  std::vector<const char*> arguments;  // after the program's name
  bool ok = true;
  // Index into argv, where 0 is the program's name, so 1 means no option was consumed. It can
  // equal the argument count when no image follows: "--" alone gives 2 with two entries in argv.
  int first_argument = 1;
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
  std::string trace;
  bool help = false;
  bool version = false;
  bool list_ports = false;
  // Stays empty for a line that should parse; the loop reads it only when ok is false.
  std::string error;  // a part of the error text

  // Each setter returns the case itself, so calls chain onto the temporary from Line(); the
  // finished case is copied into the array before that temporary dies.
  Case& First(int index) {
    first_argument = index;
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
  // Clears ok as well, so a case expecting an error cannot also expect a successful parse. The
  // option fields of such a case are not compared.
  Case& Error(const std::string& text) {
    ok = false;
    error = text;
    return *this;
  }
};

// Only the pointers are stored, so the arguments must outlive the case; string literals do.
Case Line(std::vector<const char*> arguments) {
  Case c;
  c.arguments = std::move(arguments);
  return c;
}

TEST(PlatformOptionsTest, CommandLinesParseToTheirOptionsAndTheImagePosition) {
  // A value given as a separate word moves the image position by two, one joined with "=" by one:
  // "--com1 a --com1 b B.PPR" puts the image at 5, and the later value wins. A word starting with
  // "--" is not taken as a value, whereas "-h" with its single dash already counts as the image,
  // leaving position 1.
  const Case cases[] = {
      Line({}),
      Line({"BOOT.PPR"}),
      Line({"BOOT.PPR", "/S"}),
      Line({"--help"}).First(2).Help(),
      Line({"--version"}).First(2).Version(),
      Line({"--list-ports"}).First(2).ListPorts(),
      Line({"--com1", "/dev/ttyUSB0", "BOOT.PPR"}).First(3).Com1("/dev/ttyUSB0"),
      Line({"--com1=sim:peripheral=5", "BOOT.PPR"}).First(2).Com1("sim:peripheral=5"),
      Line({"--com2", "sim", "--com1", "/dev/pts/3", "B.a21"})
          .First(5)
          .Com1("/dev/pts/3")
          .Com2("sim"),
      Line({"--com2=/dev/ttyS3"}).First(2).Com2("/dev/ttyS3"),
      Line({"--com1", "a", "--com1", "b", "B.PPR"}).First(5).Com1("b"),
      Line({"--trace", "wire.log", "B.PPR"}).First(3).Trace("wire.log"),
      Line({"--trace=wire.log", "B.PPR"}).First(2).Trace("wire.log"),
      Line({"--help", "--version", "B.PPR"}).First(3).Help().Version(),
      // "--" ends the options: what follows is the image name, whatever it looks like.
      Line({"--", "--help"}).First(2),
      Line({"--com1", "sim", "--", "B.PPR"}).First(4).Com1("sim"),
      Line({"--"}).First(2),
      // Options come before the image only; after it everything is the system's.
      Line({"B.PPR", "--help", "--bogus"}),
      Line({"-h"}),
      Line({"--com1"}).Error("--com1 needs a value"),
      Line({"--com2="}).Error("--com2 needs a value"),
      Line({"--trace"}).Error("--trace needs a value"),
      Line({"--com1", "--help"}).Error("--com1 needs a value"),
      Line({"--bogus", "B.PPR"}).Error("unknown option --bogus"),
      Line({"--com10", "x"}).Error("unknown option --com10"),
      Line({"--helpx"}).Error("unknown option --helpx"),
      Line({"--help=yes"}).Error("unknown option --help=yes"),
      Line({"--com1", "sim", "--x"}).Error("unknown option --x"),
  };
  for (const Case& c : cases) {
    // The program's name takes index 0, as in main, so the expected positions count from 1. No
    // null pointer ends this array; the count passed along is its only bound.
    std::vector<const char*> argv = {"flashtx"};
    std::string line = "flashtx";
    for (const char* argument : c.arguments) {
      argv.push_back(argument);
      line += std::string(" ") + argument;
    }
    SCOPED_TRACE(line);
    // Fresh for each case, so the defaults are checked too and nothing carries over from the line
    // before.
    PlatformOptions options;
    std::string error;
    const bool ok =
        ParsePlatformOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    EXPECT_EQ(ok, c.ok);
    // After a failed parse only the message is checked; what the options hold then is left open.
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The message must not contain a line break, not even at its end.
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(options.first_argument, c.first_argument);
    EXPECT_EQ(options.com[0], c.com1);
    EXPECT_EQ(options.com[1], c.com2);
    EXPECT_EQ(options.trace, c.trace);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.list_ports, c.list_ports);
  }
}

TEST(PlatformOptionsTest, SimulatedDeviceNamesAndTheirOptions) {
  struct Device {
    const char* name;
    bool simulated;
    const char* options;
  };
  const Device devices[] = {
      {"sim", true, ""},         {"sim:peripheral=5,latency=2ms", true, "peripheral=5,latency=2ms"},
      {"sim:", true, ""},        {"simulator", false, ""},
      {"/dev/sim", false, ""},   {"SIM", false, ""},
      {"/dev/ttyS0", false, ""},
  };
  for (const Device& device : devices) {
    SCOPED_TRACE(device.name);
    // Filled beforehand so that "sim" and "sim:" prove the text is really replaced by an empty
    // one, not merely left untouched.
    std::string options = "left over";
    EXPECT_EQ(IsSimulatedDevice(device.name, options), device.simulated);
    // For a name that is not simulated, the content of options is not specified here.
    if (device.simulated) {
      EXPECT_EQ(options, device.options);
    }
  }
}

TEST(PlatformOptionsTest, HelpNamesEveryOptionAndEveryExitStatus) {
  const std::string help = HelpText();
  for (const char* option : {"--com1 DEV", "--com2 DEV", "--trace FILE", "--list-ports", "--help",
                             "--version", "sim[:OPTIONS]", "/dev/ttyS0", "/dev/ttyS1"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The leading blanks and the gap after the number are part of the match, which pins the column
  // layout. Entries ending after the gap, such as "  2   ", leave the wording free.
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
      {kExitImageEnded, "  9   the image ended before its end record"},
      {kExitUsage, "  64  "},
      {kExitDeviceUnavailable, "  74  "},
  };
  // The text is what gets searched for; the status value identifies the entry when its line is not
  // found.
  for (const auto& status : statuses) {
    EXPECT_NE(help.find(status.line), std::string::npos) << status.status;
  }
  const std::string usage = UsageText();
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix without scanning the whole text.
  EXPECT_EQ(usage.rfind("usage: flashtx", 0), 0u);
  EXPECT_NE(usage.find("IMAGE"), std::string::npos);
}

}  // namespace
