// The real program run as a station runs it: in batch mode with no controlling terminal,
// standard input closed and standard output and error as pipes, against the built-in simulated
// device. What it tells on standard error (the events and the outcome line), the run log it
// appends to (also from several processes at once), the setup question answered, the
// power-cycle wait running out with its command run once, signals, and the trace and log
// files that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/pty_screen.h"
#include "support/sim_process.h"
#include "support/srecord_image.h"

namespace {

using srecord_image::FourByteImage;

// The first field is the peripheral number. With AA here, the two tests that use this setup expect
// the run to end up at the general reset and the power-cycle wait. The text has the form of a
// setup file on disk: CR LF, then the DOS end-of-file character 0x1A.
constexpr char kNoPeripheralSetup[] = "AA 03 00 00 00 0\r\n\x1a";

// The bound of one run: generous, as the machine is shared; a run that hangs fails in it with
// what it had told by then.
constexpr int kRunBound = 60000;

// A test writes its image and setup into folder_, runs the program there and reads back what it
// left. File names in the arguments are therefore relative to that folder, and the expected
// messages repeat them in that relative form.
class BatchRunTest : public support::FolderTest {
 protected:
  BatchRunTest() : FolderTest("flashtx_batch") {}

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // flashtx in the folder as a station starts it (no controlling terminal, standard input
  // closed), with `arguments` after the program's name.
  std::unique_ptr<support::DetachedRun> Start(const std::vector<std::string>& arguments,
                                              const support::DetachedOptions& options = {}) const {
    // The binary's path goes in as the first word, where a program expects its own name, so the
    // caller passes the real arguments alone.
    std::vector<std::string> words = {FLASHTX_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return std::make_unique<support::DetachedRun>(words, folder_.string(), options);
  }

  // The DetachedRun is a temporary that lives until the whole return expression has been
  // evaluated, so Finish has handed over its ending before the process object is destroyed. A test
  // that must act while the program runs, or have several running at once, calls Start and keeps
  // the pointer instead.
  support::DetachedEnding Run(const std::vector<std::string>& arguments,
                              const support::DetachedOptions& options = {}) const {
    return Start(arguments, options)->Finish(kRunBound);
  }

  // The log's lines, each parsed; a line that is no whole JSON object fails the test.
  std::vector<nlohmann::json> LogLines(const std::string& name) const {
    std::vector<nlohmann::json> lines;
    const std::string text = ReadFile(name);
    // getline returns an unfinished last line just like a finished one, so a record without its
    // line feed has to be caught on the whole text first. An empty log passes here; callers find
    // it by the number of lines.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends inside a line";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The false turns exceptions off: bad text gives a discarded value, which is not an object,
      // and the next check reports it with the line's text. It is still added to the result, so
      // the caller's count of lines stays true.
      nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
      lines.push_back(object);
    }
    return lines;
  }
};

TEST_F(BatchRunTest, ACompleteRunTellsItsEventsAndOutcomeOnStandardErrorAndLogsOneLine) {
  // FourByteImage(30) makes 30 data records and an end record, which is why the totals below are
  // 31 lines.
  WriteFile("BOOT.PPR", FourByteImage(30));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  // The options after the image are taken as well.
  const support::DetachedEnding ending =
      Run({"BOOT.PPR", "--batch", "--log", "runs.jsonl", "--com1", "sim"});
  ASSERT_EQ(ending.status, 0) << ending.err;
  EXPECT_EQ(ending.out, "") << "a batch run draws nothing";
  const std::vector<std::string> lines = ending.ErrLines();
  ASSERT_GE(lines.size(), 6u) << ending.err;
  // The opening three lines have a fixed order and are compared by position. What follows can
  // shift with the number of erase pauses, so it is looked up anywhere in the output.
  EXPECT_EQ(lines[0], "flashtx: setup: BOOT.cfg: 00 03 00 00 00 0 (9600 7N1) on COM1 (sim)");
  EXPECT_EQ(lines[1], "flashtx: reset: addressed reset try 1 $00GRA5E");
  EXPECT_EQ(lines[2], "flashtx: connected: DEVICE CONNECTED, reply S0044F4B0061");
  EXPECT_TRUE(ending.ErrHas("flashtx: retry: line 1: the device is erasing the flash"));
  EXPECT_TRUE(ending.ErrHas("flashtx: progress: line 1 of 31 (3%)\n"));
  EXPECT_TRUE(ending.ErrHas("flashtx: progress: line 31 of 31 (100%)\n"));
  // A progress line in every tenth of the image.
  std::set<int> tenths;
  for (const std::string& line : lines) {
    int at = 0, total = 0, percent = 0;
    if (std::sscanf(line.c_str(), "flashtx: progress: line %d of %d (%d%%)", &at, &total,
                    &percent) == 3) {
      tenths.insert(percent / 10);
    }
  }
  // Tenths 0 to 10 make eleven values, since 100% forms a tenth of its own. A smaller set means a
  // stretch of the image went by without a progress line.
  EXPECT_EQ(tenths.size(), 11u) << ending.err;
  EXPECT_TRUE(ending.ErrHas("flashtx: box: FILE TRANSFER COMPLETE\n"));
  // rfind with position 0 can match at the very start alone, so a result of 0 means "begins with".
  // The comparison stops before the elapsed time, which differs from run to run.
  EXPECT_EQ(
      ending.LastErrLine().rfind("flashtx: BOOT.PPR: FILE TRANSFER COMPLETE, 31 lines in ", 0), 0u)
      << ending.LastErrLine();
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("flashtx: ", 0), 0u) << line;

  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  const nlohmann::json& run = log[0];
  EXPECT_EQ(run["mode"], "batch");
  EXPECT_EQ(run["exit_status"], 0);
  // The log holds the same outcome text as standard error, without the program and image prefix.
  // Cutting the prefix off the real line also covers the elapsed time, which could not be written
  // out here.
  EXPECT_EQ(run["outcome"], ending.LastErrLine().substr(std::string("flashtx: BOOT.PPR: ").size()));
  EXPECT_EQ(run["image"]["path"], "BOOT.PPR");
  EXPECT_EQ(run["image"]["size"], FourByteImage(30).size());
  EXPECT_EQ(run["image"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(run["lines_sent"], 31);
  EXPECT_EQ(run["lines_total"], 31);
  EXPECT_EQ(run["line"], 31);
  EXPECT_EQ(run["port"]["label"], "COM1");
  EXPECT_EQ(run["port"]["device"], "sim");
  EXPECT_TRUE(run["port"]["by_id"].is_null());
  EXPECT_EQ(run["setup"]["peripheral"], "00");
  EXPECT_EQ(run["setup"]["baud_rate"], "03");
  EXPECT_EQ(run["setup"]["port"], "0");
  EXPECT_EQ(run["setup"]["line"], "9600 7N1");
  EXPECT_TRUE(run["device_error"].is_null());
  EXPECT_EQ(run["counts"]["reset_tries"], 1);
  // An erase pause costs one more send of the same line, so the tries are the 31 lines plus the
  // pauses. The number of pauses depends on timing and is taken from the log itself.
  EXPECT_EQ(run["counts"]["tries"], 31 + run["counts"]["erase_pauses"].get<int>());
  EXPECT_EQ(run["counts"]["no_reply"], 0);
  // Times as RFC 3339 with the zone.
  EXPECT_TRUE(std::regex_match(run["start"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << run["start"];
}

TEST_F(BatchRunTest, EveryEndingHasItsOutcomeLine) {
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  WriteFile("BOOT.TXT", FourByteImage(2));
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* last;
  } cases[] = {
      {{}, 5, "flashtx: (no image): WRONG EXTENSION"},
      {{"BOOT.TXT"}, 5, "flashtx: BOOT.TXT: WRONG EXTENSION"},
      // A missing image ends the run before the reset: no box is shown.
      {{"BOOT.PPR"}, 4, "flashtx: BOOT.PPR: image missing, nothing sent"},
  };
  // The case's own arguments go last, so the empty case leaves a command line with no image at
  // all, and its outcome line says "(no image)" in place of a name.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--batch", "--com1", "sim"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const support::DetachedEnding ending = Run(arguments);
    EXPECT_EQ(ending.status, c.status) << ending.err;
    EXPECT_EQ(ending.LastErrLine(), c.last) << ending.err;
  }
}

// A device's options are judged with the other arguments, before the log is opened.
TEST_F(BatchRunTest, APortThatCannotBeSetUpHasItsOutcomeLineAndOpensNoFile) {
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  WriteFile("BOOT.PPR", FourByteImage(2));
  const support::DetachedEnding ending =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim:bogus=1", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 64) << ending.err;
  EXPECT_EQ(ending.LastErrLine(),
            "flashtx: BOOT.PPR: COM1 (sim:bogus=1): unknown simulator option \"bogus\" "
            "(flashtx-sim --help lists them)");
  // The missing log file shows that the refusal came before any file was opened. If the log were
  // opened first, a mistyped port would leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "runs.jsonl"));
  // An option only flashtx-sim acts on would be taken and ignored in-process: it is refused,
  // and the file it names is never written.
  const support::DetachedEnding server_only =
      Run({"--batch", "--com1", "sim:report=timing.txt", "BOOT.PPR"});
  EXPECT_EQ(server_only.status, 64) << server_only.err;
  EXPECT_EQ(server_only.LastErrLine(),
            "flashtx: BOOT.PPR: COM1 (sim:report=timing.txt): simulator option report is for "
            "flashtx-sim only: the in-process device has no terminal, file or process of its own "
            "to apply it to");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "timing.txt"));
}

TEST_F(BatchRunTest, RetriesAreToldWithTheirCauseAndCounted) {
  WriteFile("BOOT.PPR", FourByteImage(5));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  // Reply 1 answers the reset; replies 3 and 5 are lost or corrupt.
  const support::DetachedEnding ending = Run(
      {"--batch", "--log", "runs.jsonl", "--com1", "sim:erase=off,drop=3,corrupt=5", "BOOT.PPR"});
  ASSERT_EQ(ending.status, 0) << ending.err;
  EXPECT_TRUE(ending.ErrHas("flashtx: retry: line 2: no reply, sending it again (send 2)\n"))
      << ending.err;
  EXPECT_TRUE(
      ending.ErrHas("flashtx: retry: line 3: checksum error in the reply, sending it "
                    "again (send 2)\n"))
      << ending.err;
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["counts"]["no_reply"], 1);
  EXPECT_EQ(log[0]["counts"]["checksum_errors"], 1);
  EXPECT_EQ(log[0]["counts"]["erase_pauses"], 0);
  // Five data records and the end record are 6 lines; one repeat for the lost reply and one for
  // the corrupt reply make 8 sends. Erasing is switched off, so no pause adds to that.
  EXPECT_EQ(log[0]["counts"]["tries"], 8);
}

// The real program with a log and a trace, against devices that misbehave: the log's counts
// are those the event lines tell, a device error is 1 to 7 or none, and a reply that came in
// while a line was leaving is dropped, counted and noted in the trace.
TEST_F(BatchRunTest, TheLogsCountsAgreeWithTheEventLines) {
  WriteFile("BOOT.PPR", FourByteImage(19));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  // A received_early of -1 leaves the exact count unchecked for that row; the other rows must
  // match their number.
  const struct {
    const char* sim;
    long received_early;
  } rows[] = {
      {"sim:drop=3+5-6", 0},         {"sim:corrupt=2+4+9", 0},
      {"sim:error=4@3", 0},          {"sim:bit-errors=0.3,seed=7", -1},
      {"sim:erase=off,twice=3", 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sim);
    // Runs append to the log, so the previous row's line has to go or the count of one below would
    // fail from the second row on.
    std::filesystem::remove(folder_ / "runs.jsonl");
    const support::DetachedEnding ending = Run(
        {"--batch", "--log", "runs.jsonl", "--trace", "wire.txt", "--com1", row.sim, "BOOT.PPR"});
    const auto log = LogLines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u) << ending.err;
    const auto& counts = log[0]["counts"];
    long retries = 0, no_reply = 0, checksum = 0, erasing = 0;
    std::istringstream in(ending.err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("flashtx: retry: ", 0) != 0) continue;
      ++retries;
      // Each comparison gives 0 or 1, so it adds one to the matching counter. The search text
      // includes the colon and comma around the cause, which ties it to the place where a retry
      // line names its reason.
      no_reply += line.find(": no reply,") != std::string::npos;
      checksum += line.find(": checksum error in the reply,") != std::string::npos;
      erasing += line.find(": the device is erasing the flash,") != std::string::npos;
    }
    // A line's first send is not announced, and each further send has one retry event. With 8
    // sends for 6 lines, for example, there must be 2 retry lines.
    EXPECT_EQ(counts["tries"].get<long>() - log[0]["lines_sent"].get<long>(), retries)
        << ending.err;
    // A line's last verdict is told by how the run ended, not by a retry.
    const int status = ending.status;
    // Status 1 means the run gave up on a line, and that last failure has no retry event. The
    // no-reply count must then be exactly one above the events, while the checksum count may be
    // equal or one above, hence the two bounds that follow.
    EXPECT_EQ(counts["no_reply"].get<long>(), no_reply + (status == 1 ? 1 : 0)) << ending.err;
    EXPECT_GE(counts["checksum_errors"].get<long>(), checksum);
    EXPECT_LE(counts["checksum_errors"].get<long>(), checksum + (status == 1 ? 1 : 0));
    EXPECT_EQ(counts["erase_pauses"].get<long>(), erasing);
    const auto& code = log[0]["device_error"];
    // The null test has to come first: get<int>() on a JSON null throws, and the short circuit
    // keeps it from being reached.
    EXPECT_TRUE(code.is_null() || (code.get<int>() >= 1 && code.get<int>() <= 7)) << code;
    // Status 2 alone does not promise a code. The field must be null unless the run ended with
    // status 2 and its outcome line names a device error, so a log reader has to allow for status
    // 2 with null.
    EXPECT_EQ(code.is_null(),
              status != 2 || ending.LastErrLine().find("(device error") == std::string::npos);
    if (row.received_early >= 0) {
      EXPECT_EQ(counts["received_early"].get<long>(), row.received_early);
    }
    // The note in the trace and the counter must agree in both directions: present when the count
    // is above zero, absent when it is zero. This also holds for the row whose exact count is left
    // open.
    EXPECT_EQ(ReadFile("wire.txt").find("bytes that came in while the line was leaving") !=
                  std::string::npos,
              counts["received_early"].get<long>() > 0);
  }
}

TEST_F(BatchRunTest, TheOutcomeLineNamesTheDeviceErrorAndTheLine) {
  WriteFile("BOOT.PPR", FourByteImage(9));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const support::DetachedEnding ending =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim:error=4@3", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 2) << ending.err;
  EXPECT_EQ(ending.LastErrLine(),
            "flashtx: BOOT.PPR: FLASH PROGRAMMING ERROR (device error 4) at line 3 of 10");
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["device_error"], 4);
  EXPECT_EQ(log[0]["line"], 3);
  EXPECT_EQ(log[0]["exit_status"], 2);
}

TEST_F(BatchRunTest, TheSetupQuestionIsAnsweredNoOrYesWithCreateSetup) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  // The order of the two runs matters. This one declines and must leave no setup file, so the
  // second run meets the same question; the other way round there would be nothing left to ask.
  const support::DetachedEnding declined = Run({"--batch", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(declined.status, 6) << declined.err;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.cfg"));
  EXPECT_TRUE(declined.ErrHas("flashtx: setup: SETUP FILE NOT FOUND: BOOT.cfg: not creating it"));
  EXPECT_EQ(declined.LastErrLine(),
            "flashtx: BOOT.PPR: SETUP FILE NOT FOUND: BOOT.cfg not created");

  const support::DetachedEnding created =
      Run({"--batch", "--create-setup", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(created.status, 0) << created.err;
  // The editor is left with ESC and nothing typed, so the file it creates must hold the defaults
  // byte for byte.
  EXPECT_EQ(ReadFile("BOOT.cfg"), support::kDefaultSetupFile);
  EXPECT_TRUE(created.ErrHas("flashtx: setup: editor left with ESC"));
}

TEST_F(BatchRunTest, ASetupFileThatIsNoPlainFileEndsTheRunWithoutTheEditor) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  // A directory takes the setup file's name, so the name exists but cannot be read as a setup.
  // Even with --create-setup the run must neither ask nor try to replace it.
  std::filesystem::create_directory(folder_ / "BOOT.cfg");
  const support::DetachedEnding ending =
      Run({"--batch", "--create-setup", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 6) << ending.err;
  // Comparing the full list of lines, not single messages, also proves that no editor, reset or
  // transfer event was told.
  EXPECT_EQ(ending.ErrLines(),
            (std::vector<std::string>{"flashtx: setup: BOOT.cfg is a directory",
                                      "flashtx: box: SETUP FILE NOT A PLAIN FILE",
                                      "flashtx: BOOT.PPR: SETUP FILE NOT A PLAIN FILE: BOOT.cfg "
                                      "is a directory"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "BOOT.cfg"));
}

TEST_F(BatchRunTest, TheSetupEditorIsAUsageErrorInBatchMode) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const support::DetachedEnding ending =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim", "BOOT.PPR", "/S"});
  EXPECT_EQ(ending.status, 64);
  EXPECT_TRUE(ending.ErrHas("/S")) << ending.err;
  EXPECT_TRUE(ending.ErrHas("usage: flashtx")) << ending.err;
  // The usage error has to be found before the log is opened, even though /S comes last on the
  // command line.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "runs.jsonl"));
}

TEST_F(BatchRunTest, AfterAPeripheralNumberErrorThePowerCycleWaitRunsItsFullTime) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  // The setup addresses peripheral 07 while the simulated device is number 5, so the addressed
  // resets get no answer and the run goes on to the error box and then the general reset.
  WriteFile("BOOT.cfg", "07 03 00 00 00 0\r\n\x1a");
  // The box's key must not be taken for one that ends the power-cycle reset.
  const support::DetachedEnding ending =
      Run({"--batch", "--power-cycle-wait", "1", "--com1",
           "sim:peripheral=5,power-cycle-after=1000000", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 8) << ending.err;
  // The last two digits are the low byte of the sum of the characters before them. For $07GRA that
  // is 24+30+37+47+52+41 = 165 in hex, so 65; with 00 in place of 07 the sum is 7 less, giving the
  // 5E of the general reset.
  EXPECT_TRUE(ending.ErrHas("flashtx: reset: addressed reset try 5 $07GRA65\n")) << ending.err;
  EXPECT_TRUE(ending.ErrHas("flashtx: box: PERIPHERICAL NUMBER ERROR\n"));
  // At about 110 ms for each general reset, a fifth try comes roughly half a second into the
  // one-second wait. A wait ended at once by a leftover key could not get that far.
  EXPECT_TRUE(ending.ErrHas("flashtx: reset: general reset try 5 $00GRA5E\n"));
  EXPECT_FALSE(ending.ErrHas("transfer:"));
}

TEST_F(BatchRunTest, ThePowerCycleWaitRunsOutWithEightAndItsCommandRunsOnce) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  WriteFile("BOOT.cfg", kNoPeripheralSetup);
  // A device of another peripheral number that is never switched off and on.
  const support::DetachedEnding ending =
      Run({"--batch", "--power-cycle-wait", "1", "--log", "runs.jsonl", "--power-cycle-cmd",
           "echo switched >> relay.txt; echo relay output; exit 7", "--com1",
           "sim:peripheral=5,power-cycle-after=1000000", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 8) << ending.err;
  EXPECT_EQ(ending.out, "");
  // The command appends with >>, so a second run of it would leave two lines. One line proves that
  // it ran once, although the general reset was sent many times.
  EXPECT_EQ(ReadFile("relay.txt"), "switched\n");
  EXPECT_TRUE(ending.ErrHas("relay output\n")) << "a batch run passes its output to stderr";
  EXPECT_TRUE(ending.ErrHas("flashtx: power-cycle-cmd: exited with status 7\n")) << ending.err;
  EXPECT_TRUE(ending.ErrHas("flashtx: reset: general reset try 1 $00GRA5E\n"));
  EXPECT_TRUE(ending.ErrHas("flashtx: power-cycle: no answer in 1 s"));
  EXPECT_EQ(ending.LastErrLine().rfind(
                "flashtx: BOOT.PPR: no device answered the power-cycle reset in 1 s (", 0),
            0u)
      << ending.LastErrLine();
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["exit_status"], 8);
  EXPECT_EQ(log[0]["power_cycle_command"]["started"], true);
  // The command's failure is recorded but does not decide the run: the exit status stays 8, for
  // the device that did not answer.
  EXPECT_EQ(log[0]["power_cycle_command"]["status"], 7);
  // About one general reset per 110 ms for the second the wait lasts.
  EXPECT_GE(log[0]["counts"]["reset_tries"], 5);
  // One second at 110 ms gives about 9 tries; the bounds of 5 and 15 leave room for a slow or busy
  // machine.
  EXPECT_LE(log[0]["counts"]["reset_tries"], 15);
}

TEST_F(BatchRunTest, ClosedStandardDescriptorsNeitherStopTheRunNorReachTheLog) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  // A newly opened file gets the lowest free descriptor number. With standard error closed, the
  // log, the trace or the port could become descriptor 2 and receive the messages meant for
  // standard error, so several combinations are tried.
  const std::vector<int> closed_sets[] = {
      {STDERR_FILENO}, {STDIN_FILENO, STDERR_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const std::vector<int>& closed : closed_sets) {
    SCOPED_TRACE(closed.size());
    std::filesystem::remove(folder_ / "runs.jsonl");
    // Standard input is given /dev/null here, so that the closed list alone decides which
    // descriptors are missing at the start.
    const support::DetachedEnding ending = Run(
        {"--batch", "--log", "runs.jsonl", "--trace", "wire.trace", "--com1", "sim", "BOOT.PPR"},
        {.input_path = "/dev/null", .closed = closed});
    EXPECT_EQ(ending.status, 0) << ending.err;
    const auto log = LogLines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["exit_status"], 0);
    // Event lines begin with "flashtx:", so finding that text in the trace would mean standard
    // error had ended up in the file. For the log, the parsing in LogLines does the same job.
    EXPECT_EQ(ReadFile("wire.trace").find("flashtx:"), std::string::npos);
  }
}

TEST_F(BatchRunTest, ManyStationsShareOneLogWithWholeLinesOnly) {
  WriteFile("BOOT.PPR", FourByteImage(10));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  constexpr int kStations = 8;
  std::vector<std::unique_ptr<support::DetachedRun>> processes;
  // All the processes are started before any is waited for, so that their appends can overlap.
  // Calling Run in this loop would put them one after another and test nothing about sharing.
  for (int i = 0; i < kStations; ++i) {
    processes.push_back(Start({"--batch", "--log", "shared.jsonl", "--com1",
                               "sim:erase=off,seed=" + std::to_string(i + 1), "BOOT.PPR"}));
  }
  for (const auto& process : processes) EXPECT_EQ(process->Finish(kRunBound).status, 0);
  const auto log = LogLines("shared.jsonl");
  // Eight lines mean that no station overwrote another's record, and LogLines has already failed
  // the test if two records were mixed into one line.
  EXPECT_EQ(log.size(), static_cast<std::size_t>(kStations));
  for (const auto& run : log) EXPECT_EQ(run["exit_status"], 0);
}

TEST_F(BatchRunTest, SignalsEndTheRunWithTheirStatusAnOutcomeLineAndALogLine) {
  WriteFile("BOOT.PPR", FourByteImage(200));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  // With 201 lines and the added latency, the transfer is still under way when the signal is sent.
  // A short, fast run could be complete before then.
  const auto process =
      Start({"--batch", "--log", "runs.jsonl", "--com1", "sim:erase=off,latency=20ms", "BOOT.PPR"});
  // Waiting for the first progress line makes sure the signal arrives during the transfer and not
  // while the program is still starting. If the line does not come, the test stops here instead of
  // signalling a run in an unknown state.
  ASSERT_TRUE(process->ReadErrUntil("flashtx: progress: line 1 of", 30000))
      << process->err_so_far();
  kill(process->pid(), SIGTERM);
  const support::DetachedEnding ending = process->Finish(kRunBound);
  // SIGTERM is 15, so the status is 143, the value a shell reports for a program ended by that
  // signal. The log line must carry the same number.
  EXPECT_EQ(ending.status, 128 + SIGTERM);
  // The text compared ends before the line number, because how far the transfer had come when the
  // signal arrived varies.
  EXPECT_NE(ending.LastErrLine().find("flashtx: BOOT.PPR: ended by signal 15 (SIGTERM) at line "),
            std::string::npos)
      << ending.err;
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["exit_status"], 128 + SIGTERM);
}

TEST_F(BatchRunTest, FilesThatCannotBeWrittenAreReportedWithTheirReason) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const struct {
    std::vector<std::string> options;
    const char* told;
  } at_start[] = {
      {{"--log", "missing/runs.jsonl"},
       "flashtx: log missing/runs.jsonl: No such file or directory"},
      {{"--trace", "missing/wire.trace"},
       "flashtx: trace missing/wire.trace: No such file or directory"},
      {{"--log", "."}, "flashtx: log .: Is a directory"},
  };
  for (const auto& c : at_start) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--batch", "--com1", "sim", "BOOT.PPR"});
    const support::DetachedEnding ending = Run(arguments);
    EXPECT_EQ(ending.status, 74) << c.told;
    // The whole of standard error must be this one message: the run stops at the file that cannot
    // be opened, with no setup, reset or outcome line after it.
    EXPECT_EQ(ending.err, std::string(c.told) + "\n");
  }
  // A trace that is lost on the way: the transfer is complete, the run is not.
  const support::DetachedEnding full =
      Run({"--trace", "/dev/full", "--batch", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(full.status, 74) << full.err;
  EXPECT_NE(full.LastErrLine().find("FILE TRANSFER COMPLETE"), std::string::npos)
      << full.LastErrLine();
  EXPECT_NE(full.LastErrLine().find("; trace /dev/full: No space left on device"),
            std::string::npos)
      << full.LastErrLine();
}

TEST_F(BatchRunTest, ArgumentsInErrorMessagesHaveTheirControlCharactersEscaped) {
  // ESC ]2; begins the sequence that sets a terminal's window title and 0x07 ends it. Printed raw
  // in an error message, it would be carried out by the terminal instead of being shown.
  const support::DetachedEnding option = Run({"--\x1b]2;owned\x07"});
  EXPECT_EQ(option.status, 64);
  EXPECT_EQ(option.err.find('\x1b'), std::string::npos);
  EXPECT_NE(option.err.find("unknown option --\\x1B]2;owned\\x07"), std::string::npos)
      << option.err;

  // The string is split after \x9b because a hex escape takes in as many hex digits as follow, and
  // the 2 would become part of it. The byte 0x9B is the one-byte form of ESC [, so a check for ESC
  // alone would miss it.
  const support::DetachedEnding trace = Run({"--trace",
                                             "no/such/\x9b"
                                             "2J",
                                             "--batch", "BOOT.PPR"});
  EXPECT_EQ(trace.status, 74);
  EXPECT_EQ(trace.err, "flashtx: trace no/such/\\x9B2J: No such file or directory\n");
}

// A device that goes away ends the run at once: no try could reach it any more. The simulated
// device in-process rehearses the same ending as the standalone one on a pseudo-terminal.
TEST_F(BatchRunTest, AVanishedDeviceEndsTheRunAtOnceAndIsNamedInTheOutcome) {
  WriteFile("BOOT.PPR", FourByteImage(8));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  for (const bool standalone : {true, false}) {
    SCOPED_TRACE(standalone ? "flashtx-sim" : "in-process");
    // Declared outside the if so that the standalone simulator lives through the run; in the
    // in-process round it stays empty and the port remains the sim: text.
    std::unique_ptr<support::SimProcess> sim;
    std::string port = "sim:vanish-at=4,erase=off";
    if (standalone) {
      sim = std::make_unique<support::SimProcess>(
          std::vector<std::string>{"--vanish-at=4", "--erase=off"});
      port = sim->path();
      ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    }
    const support::DetachedEnding ending = Run({"--batch", "--com1", port, "BOOT.PPR"});
    if (sim) sim->Stop();
    EXPECT_EQ(ending.status, 74) << ending.err;
    EXPECT_TRUE(ending.ErrHas("flashtx: port: COM1 (" + port + ") went away")) << ending.err;
    EXPECT_FALSE(ending.ErrHas("flashtx: retry:")) << ending.err;
    EXPECT_EQ(ending.LastErrLine(),
              "flashtx: BOOT.PPR: COM1 (" + port + ") went away at line 4 of 9");
  }
}

// In a terminal: an interactive run ends with the outcome line once its screen is gone, and a
// batch run draws nothing at all.
TEST_F(BatchRunTest, InATerminalTheOutcomeLineFollowsTheScreenAndBatchDrawsNothing) {
  WriteFile("BOOT.PPR", FourByteImage(4));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  pty_screen::Script interactive;
  // The completion box stays up until a key is pressed, so the script has to send Enter before the
  // program can exit.
  interactive.Wait("FILE TRANSFER COMPLETE", 20).Key("Enter").WaitExit();
  const pty_screen::Result shown = interactive.Run(
      {FLASHTX_BINARY, "--log", "runs.jsonl", "--com1", "sim", "BOOT.PPR"}, folder_.string());
  ASSERT_TRUE(shown.ok) << shown.Describe();
  EXPECT_EQ(shown.exit_code, 0);
  // regex_match has to cover the whole text, so this also shows that an interactive run puts none
  // of the batch event lines on standard error. Four data records and the end record are the 5
  // lines.
  EXPECT_TRUE(std::regex_match(
      shown.standard_error,
      std::regex("flashtx: BOOT\\.PPR: FILE TRANSFER COMPLETE, 5 lines in [0-9.]+ s\n")))
      << shown.standard_error;

  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["mode"], "interactive");
  EXPECT_EQ(log[0]["exit_status"], 0);

  pty_screen::Script batch;
  batch.WaitExit(20);
  const pty_screen::Result quiet =
      batch.Run({FLASHTX_BINARY, "--batch", "--com1", "sim", "BOOT.PPR"}, folder_.string());
  ASSERT_TRUE(quiet.ok) << quiet.Describe();
  EXPECT_EQ(quiet.exit_code, 0);
  // The program has a real terminal here, so a blank screen shows that --batch itself stops the
  // drawing, not the lack of a terminal as in the detached runs.
  EXPECT_TRUE(quiet.final_screen.Blank()) << quiet.final_screen.Dump();
  EXPECT_NE(quiet.standard_error.find("flashtx: connected: DEVICE CONNECTED"), std::string::npos);
}

// The power-cycle command of an interactive run: run once, its output kept off the screen, its
// exit status in the log.
TEST_F(BatchRunTest, ThePowerCycleCommandOfAnInteractiveRunStaysOffTheScreen) {
  WriteFile("BOOT.PPR", FourByteImage(3));
  WriteFile("BOOT.cfg", kNoPeripheralSetup);
  pty_screen::Script script;
  // The half second gives the command time to run and print before the screen is captured; a
  // capture taken too early would show nothing even if the output did reach the screen. The device
  // is not switched off and on, so ESC is what ends the wait.
  script.Wait("SENDING A RESET", 10).Sleep(0.5).Dump("power cycle").Key("Esc").WaitExit(10);
  const pty_screen::Result result =
      script.Run({FLASHTX_BINARY, "--log", "runs.jsonl", "--power-cycle-cmd",
                  "echo LEAKED; echo LEAKED >&2; echo ran >> ran.txt", "--com1",
                  "sim:peripheral=5,power-cycle-after=1000000", "BOOT.PPR"},
                 folder_.string());
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(ReadFile("ran.txt"), "ran\n");
  EXPECT_FALSE(result.dumps.at("power cycle").Contains("LEAKED"))
      << result.dumps.at("power cycle").Dump();
  EXPECT_FALSE(result.final_screen.Contains("LEAKED"));
  // This differs from batch mode, where the command's output is passed on to standard error: here
  // it must appear neither on the screen nor after the screen is gone.
  EXPECT_EQ(result.standard_error.find("LEAKED"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find("aborted with ESC during the connection"), std::string::npos)
      << result.standard_error;
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  // The shell returns the status of its last command, the echo into ran.txt, so 0 is logged for
  // the command while the run itself ends with 3 for the ESC.
  EXPECT_EQ(log[0]["power_cycle_command"]["status"], 0);
  EXPECT_EQ(log[0]["exit_status"], 3);
}

}  // namespace
