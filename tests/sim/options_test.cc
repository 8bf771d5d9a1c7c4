/*
 * Checks how option text becomes a sim::Options value, from the comma-separated form, from
 * command-line arguments and from the narrower in-process form. The parsers return the options and
 * report through an error string, which is empty on success. Accepted and rejected inputs are kept
 * in tables, so a new option usually means a new row in each, plus its key in the help test. The
 * rejection loops over option text also check that a failed parse hands back the default
 * peripheral and not a half-filled result.
 */
#include "sim/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "setup/setup_record.h"

namespace {

using sim::Options;

TEST(SimOptions, DefaultsAreTheDefaultSetupsDevice) {
  // Starts non-empty to prove that a successful parse clears the message and does not merely leave
  // it alone.
  std::string error = "stale";
  const Options options = sim::ParseOptions("", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(options.peripheral, 0);
  EXPECT_EQ(options.line.Describe(), "9600 7N1");
  // The divisor is 115200 divided by the speed: 9600 gives 12, and the transfer line's 38400 gives
  // 3.
  EXPECT_EQ(options.line.divisor, 12);
  EXPECT_EQ(options.silent_resets, 0);
  EXPECT_EQ(options.power_cycle_after, 3);
  EXPECT_EQ(options.latency, 0);
  EXPECT_TRUE(options.erase);
  EXPECT_EQ(options.sector, 4096u);
  EXPECT_EQ(options.flash_base, 0u);
  EXPECT_EQ(options.flash_size, 65536u);
  EXPECT_TRUE(options.pace);
  EXPECT_FALSE(options.crlf);
  EXPECT_EQ(sim::TransferLine().Describe(), "38400 7E1");
  EXPECT_EQ(sim::TransferLine().divisor, 3);
}

// The device's "none" is the number the setup's "AA" stands for.
static_assert(sim::kNoPeripheral == ::kNoPeripheral);

// Each row pairs a text with a check of the fields it should set. The rows also fix the syntax: a
// parity letter may be lower case, a flag may stand alone or take off, and empty items between
// commas are skipped.
TEST(SimOptions, ParsesGoodOptions) {
  struct Case {
    std::string text;
    std::function<void(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {"peripheral=5", [](const Options& o) { EXPECT_EQ(o.peripheral, 5); }},
      {"peripheral=none", [](const Options& o) { EXPECT_EQ(o.peripheral, sim::kNoPeripheral); }},
      {"line=19200-8E2",
       [](const Options& o) {
         EXPECT_EQ(o.line.Describe(), "19200 8E2");
         EXPECT_EQ(o.line.divisor, 6);
       }},
      {"line=1200-7o1", [](const Options& o) { EXPECT_EQ(o.line.Describe(), "1200 7O1"); }},
      {"silent-resets=4", [](const Options& o) { EXPECT_EQ(o.silent_resets, 4); }},
      {"silent-resets=all", [](const Options& o) { EXPECT_EQ(o.silent_resets, sim::kAllResets); }},
      {"power-cycle-after=1", [](const Options& o) { EXPECT_EQ(o.power_cycle_after, 1); }},
      {"latency=0", [](const Options& o) { EXPECT_EQ(o.latency, 0); }},
      {"latency=5ms", [](const Options& o) { EXPECT_EQ(o.latency, 5 * pc::kMillisecond); }},
      {"latency=1.5s", [](const Options& o) { EXPECT_EQ(o.latency, 1500 * pc::kMillisecond); }},
      {"latency=250us", [](const Options& o) { EXPECT_EQ(o.latency, 250 * pc::kMicrosecond); }},
      {"drop=3+5-7,drop=10",
       [](const Options& o) {
         // A plus sign separates ranges within one value, and a repeated key adds to the list
         // instead of replacing it. So 3+5-7 and then 10 give three entries: 3 alone, 5 to 7 with
         // both ends included, and 10 alone.
         ASSERT_EQ(o.drop.size(), 3u);
         EXPECT_TRUE(o.drop[0].Contains(3));
         EXPECT_FALSE(o.drop[0].Contains(4));
         EXPECT_TRUE(o.drop[1].Contains(5) && o.drop[1].Contains(7));
         EXPECT_FALSE(o.drop[1].Contains(8));
         EXPECT_TRUE(o.drop[2].Contains(10));
       }},
      {"corrupt=2", [](const Options& o) { EXPECT_TRUE(o.corrupt.at(0).Contains(2)); }},
      {"drop-rate=0.25,bit-errors=1",
       [](const Options& o) {
         EXPECT_DOUBLE_EQ(o.drop_rate, 0.25);
         EXPECT_DOUBLE_EQ(o.bit_errors, 1.0);
       }},
      {"crlf", [](const Options& o) { EXPECT_TRUE(o.crlf); }},
      {"crlf=off", [](const Options& o) { EXPECT_FALSE(o.crlf); }},
      {"error=4@3,error=7@10",
       [](const Options& o) {
         // The form is code@line, and repeated keys are kept in the order given.
         ASSERT_EQ(o.errors.size(), 2u);
         EXPECT_EQ(o.errors[0].code, 4);
         EXPECT_EQ(o.errors[0].line, 3);
         EXPECT_EQ(o.errors[1].code, 7);
         EXPECT_EQ(o.errors[1].line, 10);
       }},
      {"erase=off", [](const Options& o) { EXPECT_FALSE(o.erase); }},
      {"sector=4K", [](const Options& o) { EXPECT_EQ(o.sector, 4096u); }},
      {"sector=0x200", [](const Options& o) { EXPECT_EQ(o.sector, 512u); }},
      {"flash=0x8000:32K",
       [](const Options& o) {
         // The form is base:size. The base is hexadecimal here and the size uses the K suffix: 32
         // times 1024 is 32768, or 0x8000.
         EXPECT_EQ(o.flash_base, 0x8000u);
         EXPECT_EQ(o.flash_size, 0x8000u);
       }},
      {"flash-out=/tmp/a.bin,report=/tmp/r.txt",
       [](const Options& o) {
         EXPECT_EQ(o.flash_out, "/tmp/a.bin");
         EXPECT_EQ(o.report, "/tmp/r.txt");
       }},
      {"seed=77,pace=off,exit-after-transfer",
       [](const Options& o) {
         EXPECT_EQ(o.seed, 77u);
         EXPECT_FALSE(o.pace);
         // A flag without a value means on.
         EXPECT_TRUE(o.exit_after_transfer);
       }},
      {",peripheral=9,,", [](const Options& o) { EXPECT_EQ(o.peripheral, 9); }},
  };
  for (const Case& c : cases) {
    std::string error;
    const Options options = sim::ParseOptions(c.text, error);
    EXPECT_EQ(error, "") << c.text;
    // The checks run inside lambdas that do not know their input, so the trace adds the option
    // text to their failures. A failed ASSERT there leaves only the lambda, and the loop goes on
    // with the next row.
    SCOPED_TRACE(c.text);
    c.check(options);
  }
}

// error_part is just a piece of the message, so wording around it may change. Many rows sit just
// past a limit: peripheral 100 where 99 is the highest, line numbers from 1 so that drop=0 and
// error=4@0 fail, a range that runs backwards, and a probability above 1.
TEST(SimOptions, RejectsBadOptionsWithTheirName) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"colour=red", "unknown simulator option \"colour\""},
      {"peripheral=100", "\"100\" for simulator option peripheral: expected 0 to 99 or none"},
      {"peripheral=-1", "option peripheral"},
      {"peripheral=", "peripheral needs a value"},
      {"peripheral", "peripheral needs a value"},
      {"line=9600", "option line"},
      {"line=9600-9N1", "option line"},
      {"line=7000-7N1", "option line"},
      {"line=9600-7X1", "option line"},
      {"silent-resets=some", "option silent-resets"},
      {"power-cycle-after=0", "option power-cycle-after"},
      {"latency=5", "a duration like"},
      {"latency=5min", "option latency"},
      {"latency=-1ms", "option latency"},
      {"drop=0", "option drop"},
      {"drop=4-2", "option drop"},
      {"drop=2+", "option drop"},
      {"drop-rate=1.5", "a probability"},
      {"bit-errors=x", "option bit-errors"},
      {"error=8@2", "option error"},
      {"error=4", "option error"},
      {"error=4@0", "option error"},
      {"erase=maybe", "on or off"},
      {"sector=0", "option sector"},
      {"flash=0:128K", "option flash"},
      {"flash=0x100", "option flash"},
      {"seed=abc", "option seed"},
      {"peripheral=5,bogus=1", "\"bogus\""},
  };
  for (const Case& c : cases) {
    std::string error;
    const Options options = sim::ParseOptions(c.text, error);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " gave: " << error;
    // The last row shows why this matters: peripheral=5 is good and comes first, yet the bad item
    // after it makes the result fall back to 0.
    EXPECT_EQ(options.peripheral, 0) << c.text << ": defaults after an error";
  }
}

TEST(SimOptions, CommandLineMapsOntoTheSameOptions) {
  std::string error;
  // Mixes the accepted spellings: a value as the next argument, a value after an equals sign, and
  // flags with no value, which must not swallow the argument that follows them.
  Options options =
      sim::ParseArguments({"--peripheral", "5", "--latency=2ms", "--crlf", "--error", "3@4",
                           "--exit-after-transfer", "--flash", "0:32K", "--lenient"},
                          error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(options.lenient);
  // Leniency has to be asked for: a default-constructed Options has it off, the bare word turns it
  // on, and =off turns it off again.
  EXPECT_FALSE(sim::Options().lenient);
  EXPECT_TRUE(sim::ParseOptions("lenient", error).lenient);
  EXPECT_FALSE(sim::ParseOptions("lenient=off", error).lenient);
  EXPECT_EQ(options.peripheral, 5);
  EXPECT_EQ(options.latency, 2 * pc::kMillisecond);
  EXPECT_TRUE(options.crlf);
  ASSERT_EQ(options.errors.size(), 1u);
  // 3@4 puts the code before the at sign and the line after it.
  EXPECT_EQ(options.errors[0].line, 4);
  EXPECT_TRUE(options.exit_after_transfer);
  EXPECT_EQ(options.flash_size, 32768u);

  // Each row holds an argument list and a part of the expected message. Missing values are
  // reported with the leading dashes, as typed, while a bad value or an unknown name is reported
  // without them.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--peripheral"}, "--peripheral needs a value"},
      {{"--latency="}, "--latency needs a value"},
      {{"peripheral=5"}, "unexpected argument \"peripheral=5\""},
      {{"--nope"}, "unknown simulator option \"nope\""},
      {{"--peripheral", "x"}, "option peripheral"},
  };
  for (const auto& [args, part] : bad) {
    // Only the message matters here, so the options are dropped. The same string serves all rows;
    // as each expects a different text, a message left over from the row before would not pass.
    sim::ParseArguments(args, error);
    EXPECT_NE(error.find(part), std::string::npos) << args[0] << " gave: " << error;
  }
}

TEST(SimOptions, HelpNamesEveryOption) {
  const std::string help = sim::OptionsHelp();
  for (const char* key : {"peripheral=", "line=",   "silent-resets=", "power-cycle-after=",
                          "latency=",    "drop=",   "drop-rate=",     "corrupt=",
                          "bit-errors=", "crlf",    "lenient",        "error=",
                          "erase=",      "sector=", "flash=",         "flash-out=",
                          "seed=",       "pace=",   "report=",        "exit-after-transfer"}) {
    // The two spaces tie the match to an indented entry, so a key merely mentioned inside another
    // option's description with a single space before it does not count. Keys listed with an
    // equals sign must be shown with it.
    EXPECT_NE(help.find(std::string("  ") + key), std::string::npos) << key;
  }
}

// What only the standalone server acts on (its terminal's pace, its report file, its end) is
// refused in the in-process form, where it would be taken and silently ignored; the device's
// own options pass as in ParseOptions, and flashtx-sim still takes them all.
TEST(SimOptions, TheInProcessFormRefusesWhatOnlyFlashtxSimHas) {
  // Two rows put a device option in front of the refused one, to show that the whole text is
  // checked and that the good peripheral=5 is not kept.
  for (const char* text : {"report=/tmp/r.txt", "pace=off", "exit-after-transfer",
                           "peripheral=5,exit-after-transfer=on", "latency=2ms,report=x"}) {
    std::string error;
    const Options options = sim::ParseInProcessOptions(text, error);
    EXPECT_NE(error.find("is for flashtx-sim only"), std::string::npos) << text << ": " << error;
    EXPECT_EQ(options.peripheral, 0) << text << ": defaults after an error";
  }
  std::string error;
  sim::ParseInProcessOptions("report=r.txt", error);
  // The space after the name is part of the match, so the name has to end there.
  EXPECT_NE(error.find("simulator option report "), std::string::npos) << error;
  // A bad value is named as ParseOptions names it.
  sim::ParseInProcessOptions("latency=soon", error);
  EXPECT_NE(error.find("option latency"), std::string::npos) << error;
  // The string still holds the message of the failed parse above, so the empty result below also
  // proves that success clears it.
  const Options device = sim::ParseInProcessOptions("peripheral=5,latency=2ms,crlf", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(device.peripheral, 5);
  EXPECT_TRUE(device.crlf);
  for (const char* key : {"pace", "report", "exit-after-transfer"}) {
    EXPECT_TRUE(sim::IsServerOnlyOption(key)) << key;
  }
  // The flash file belongs to the device, not to the server around it, so this option stays
  // available in-process.
  EXPECT_FALSE(sim::IsServerOnlyOption("flash-out"));
  // The same three options that the in-process form refuses are accepted here, which shows that
  // the refusal is not part of the shared parsing.
  sim::ParseArguments({"--report", "r.txt", "--pace=off", "--exit-after-transfer"}, error);
  EXPECT_EQ(error, "");
}

}  // namespace
