// What a station sets and what its records name, through the real program as a station runs
// it (its own session, standard input closed, standard error read to its end): the setup from
// the command line, a setup file that no editor could have written, the log's names of the
// unit and the station, and a log that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "faults/pty_child.h"
#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/json_lines.h"
#include "support/srecord_image.h"

namespace {

class StationSettingsTest : public support::FolderTest {
 protected:
  StationSettingsTest() : FolderTest("flashtx_settings") {}

  support::DetachedEnding Run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), FLASHTX_BINARY);
    support::DetachedRun run(arguments, folder_.string());
    return run.Finish(60000);
  }

  std::vector<nlohmann::json> LogLines(const std::string& name) const {
    return support::JsonLines(ReadFile(name));
  }
};

TEST_F(StationSettingsTest, TheSetupFromTheCommandLineIsUsedAndNoFileIsReadOrWritten) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  const auto ending = Run({"--batch", "--setup", "05 03 00 00 00 0", "--log", "runs.jsonl",
                           "--trace", "wire.txt", "--com1", "sim:peripheral=5", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 0) << ending.err;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.cfg"));
  EXPECT_TRUE(ending.ErrHas("flashtx: setup: --setup: 05 03 00 00 00 0 (9600 7N1)")) << ending.err;
  EXPECT_NE(ReadFile("wire.txt").find("$05GRA63"), std::string::npos);
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["setup"]["file"], "--setup");
  EXPECT_EQ(log[0]["setup"]["peripheral"], "05");

  // A file of the same name is left as it is, unread.
  WriteFile("BOOT.cfg", "garbage");
  EXPECT_EQ(
      Run({"--batch", "--setup", "05 03 00 00 00 0", "--com1", "sim:peripheral=5", "BOOT.PPR"})
          .status,
      0);
  EXPECT_EQ(ReadFile("BOOT.cfg"), "garbage");
}

TEST_F(StationSettingsTest, SettingsTheEditorCouldNotHaveWrittenAreRefusedWithTheFieldNamed) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  const struct {
    const char* setup;
    const char* named;
  } cases[] = {
      {"05 09 00 00 00 0", "field 2 (BAUD RATE) is \"09\", not 0 to 4"},
      {"05 03 00 00 00 7", "field 6 (SERIAL PORT) is \"7\", not 0 to 1"},
      {"x5 03 00 00 00 0", "field 1 (PERIPHERICAL NUMBER) is \"x5\", not 0 to 99 or AA"},
      {"05 03 00 00 00", "six fields are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    // On the command line: a usage error.
    const auto given = Run({"--batch", "--setup", c.setup, "--com1", "sim", "BOOT.PPR"});
    EXPECT_EQ(given.status, 64) << given.err;
    EXPECT_TRUE(given.ErrHas(c.named)) << given.err;
    if (std::string(c.named).rfind("six", 0) == 0) continue;
    // In the setup file of a batch run: the run ends before anything is sent.
    WriteFile("BOOT.cfg", std::string(c.setup) + "\r\n\x1a");
    const auto read = Run({"--batch", "--trace", "wire.txt", "--com1", "sim", "BOOT.PPR"});
    EXPECT_EQ(read.status, 6) << read.err;
    EXPECT_EQ(read.LastErrLine(),
              "flashtx: BOOT.PPR: SETUP REFUSED: BOOT.cfg " + std::string(c.named));
    EXPECT_EQ(ReadFile("wire.txt").find(" > "), std::string::npos) << "something was sent";
  }
  // A field the editor writes without its leading zero is one of its values.
  WriteFile("BOOT.cfg", "AA 4 2 1 1 1\r\n\x1a");
  const auto good = Run({"--batch", "--power-cycle-wait", "1", "--com1", "sim", "BOOT.PPR"});
  EXPECT_NE(good.status, 6) << good.err;
}

TEST_F(StationSettingsTest, TheLogNamesTheUnitTheStationTheHostAndTheImagesPath) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const auto ending = Run({"--batch", "--tag", "fixture-2", "--unit", "SN 0042", "--log",
                           "runs.jsonl", "--com1", "sim", "BOOT.PPR"});
  ASSERT_EQ(ending.status, 0) << ending.err;
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["log_version"], 3);
  EXPECT_EQ(log[0]["tag"], "fixture-2");
  EXPECT_EQ(log[0]["unit"], "SN 0042");
  EXPECT_TRUE(log[0]["host"].is_string());
  EXPECT_EQ(log[0]["image"]["path"], "BOOT.PPR");
  EXPECT_EQ(log[0]["image"]["absolute_path"],
            std::filesystem::weakly_canonical(folder_ / "BOOT.PPR").string());
  EXPECT_TRUE(log[0]["port_gone"].is_null());
}

// The outcome line is the last line on standard error and names every failure that set the
// status: a complete transfer whose log line could not be written is no success.
TEST_F(StationSettingsTest, ALogThatCannotBeWrittenIsNamedInTheOutcomeLineWhichComesLast) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const auto ending = Run({"--batch", "--log", "/dev/full", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 74) << ending.err;
  const std::string last = ending.LastErrLine();
  EXPECT_EQ(last.rfind("flashtx: BOOT.PPR: FILE TRANSFER COMPLETE, 4 lines in ", 0), 0u) << last;
  EXPECT_NE(last.find("; log /dev/full: "), std::string::npos) << last;
}

// A signal that comes while the final box waits for its key ends no transfer: the outcome the
// box showed stands, and the outcome line says what dismissed it.
TEST_F(StationSettingsTest, ASignalAtTheFinalBoxKeepsTheOutcomeTheBoxShowed) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  for (const int signal_number : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    std::filesystem::remove(folder_ / "runs.jsonl");
    faults::PtyChild child;
    std::string error;
    ASSERT_TRUE(child.Start({FLASHTX_BINARY, "--com1", "sim", "--log", "runs.jsonl", "BOOT.PPR"},
                            folder_.string(), error))
        << error;
    ASSERT_TRUE(child.WaitFor("PRESS A KEY", 30)) << child.standard_error();
    ASSERT_TRUE(child.WaitFor("FILE TRANSFER COMPLETE", 10)) << child.standard_error();
    child.Signal(signal_number);
    ASSERT_TRUE(child.WaitExit(10)) << child.standard_error();
    EXPECT_EQ(child.exit_code(), 0) << child.standard_error();
    const std::string& err = child.standard_error();
    EXPECT_NE(err.find("FILE TRANSFER COMPLETE, 4 lines in "), std::string::npos) << err;
    EXPECT_NE(err.find("; its box was dismissed by signal " + std::to_string(signal_number)),
              std::string::npos)
        << err;
    const auto log = LogLines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["exit_status"], 0);
    EXPECT_EQ(log[0]["dismissed_by_signal"], signal_number);
  }
}

// The log's size and digest are of the image the device got: another file renamed over the
// image's name during the transfer neither takes its place in the log nor lets the run pass as
// complete.
TEST_F(StationSettingsTest, AnImageReplacedWhileItIsSentIsAFailureAndTheLogNamesWhatWasSent) {
  const std::string image = srecord_image::FourByteImage(30);
  WriteFile("BOOT.PPR", image);
  WriteFile("OTHER.PPR", srecord_image::FourByteImage(5));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  support::DetachedRun run(
      {FLASHTX_BINARY, "--batch", "--log", "runs.jsonl", "--com1", "sim:latency=30ms", "BOOT.PPR"},
      folder_.string());
  ASSERT_TRUE(run.ReadErrUntil("progress: line 1 of", 30000)) << run.err_so_far();
  std::filesystem::rename(folder_ / "OTHER.PPR", folder_ / "BOOT.PPR");
  const auto ending = run.Finish(60000);
  EXPECT_EQ(ending.status, 10) << ending.err;
  EXPECT_NE(
      ending.LastErrLine().find("IMAGE CHANGED WHILE IT WAS SENT: another file took its name"),
      std::string::npos)
      << ending.err;
  const auto log = LogLines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["image"]["size"], image.size());
  EXPECT_EQ(log[0]["image"]["changed"], "another file took its name");
  EXPECT_EQ(log[0]["lines_sent"], 31);
}

// The check of a batch run and the transfer open the image seconds apart, the reset between
// them: what the transfer opens must be the file that was checked, unchanged, or nothing is
// sent. Another file renamed over the name (its line 3 an S2 record the device refuses) and a
// byte rewritten in place (a checksum spoilt) during the reset each end the run with exit
// status 10, the device's flash empty, and a log that names the change.
TEST_F(StationSettingsTest, AnImageChangedAfterItWasCheckedIsNotSent) {
  using srecord_image::Record;
  const std::string checked = srecord_image::FourByteImage(6);
  std::string other = srecord_image::FourByteImage(6);
  const std::size_t line3 = other.find("S1", other.find("S1", other.find("S1") + 1) + 1);
  other.replace(line3, other.find('\r', line3) - line3, Record('2', 0x010000, {1, 2}, 3));
  const struct {
    const char* name;
    std::function<void()> change;
    const char* changed;
  } cases[] = {
      {"renamed over",
       [&] {
         WriteFile("OTHER.PPR", other);
         std::filesystem::rename(folder_ / "OTHER.PPR", folder_ / "BOOT.PPR");
       },
       "another file took its name"},
      {"rewritten in place",
       [&] {
         std::fstream file(folder_ / "BOOT.PPR", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(checked.find('\r') - 1));
         file.put(checked[checked.find('\r') - 1] == '0' ? '1' : '0');
       },
       "it was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("BOOT.PPR", checked);
    WriteFile("BOOT.cfg", support::kDefaultSetupFile);
    std::filesystem::remove(folder_ / "runs.jsonl");
    std::filesystem::remove(folder_ / "flash.bin");
    // Two addressed resets go unanswered: two seconds between the check and the transfer.
    support::DetachedRun run({FLASHTX_BINARY, "--batch", "--log", "runs.jsonl", "--com1",
                              "sim:silent-resets=2,flash-out=flash.bin", "BOOT.PPR"},
                             folder_.string());
    ASSERT_TRUE(run.ReadErrUntil("flashtx: reset: addressed reset try 1", 30000))
        << run.err_so_far();
    c.change();
    const auto ending = run.Finish(60000);
    EXPECT_EQ(ending.status, 10) << ending.err;
    EXPECT_EQ(ending.LastErrLine(), std::string("flashtx: BOOT.PPR: IMAGE CHANGED AFTER IT WAS "
                                                "CHECKED: ") +
                                        c.changed + "; nothing was sent")
        << ending.err;
    EXPECT_FALSE(ending.ErrHas("progress: line")) << ending.err;
    const std::string flash =
        std::filesystem::exists(folder_ / "flash.bin") ? ReadFile("flash.bin") : "";
    EXPECT_EQ(flash, "") << "the device was sent a line";
    const auto log = LogLines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["exit_status"], 10);
    EXPECT_EQ(log[0]["image"]["changed"], c.changed);
    EXPECT_EQ(log[0]["image_problems"], nlohmann::json::array());
    EXPECT_EQ(log[0]["lines_sent"], 0);
    // The size is of the image that was checked.
    EXPECT_EQ(log[0]["image"]["size"], checked.size());
  }
  // Left alone, the same run sends the image it checked.
  WriteFile("BOOT.PPR", checked);
  const auto ending =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim:flash-out=flash.bin", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 0) << ending.err;
  std::string expected;
  for (int r = 0; r < 6; ++r) expected += std::string("\x01\x02\x03\x04");
  EXPECT_EQ(ReadFile("flash.bin"), expected);
  EXPECT_TRUE(LogLines("runs.jsonl").back()["image"]["changed"].is_null());
}

// What a batch run writes on standard error about a setup file holds none of its control
// characters: a setup file cannot clear the operator's terminal.
TEST_F(StationSettingsTest, ASetupFilesFieldsReachStandardErrorEscaped) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", "\033c 03 00 00 00 \0337\r\n\x1a");
  const auto ending = Run({"--batch", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 6) << ending.err;
  EXPECT_EQ(ending.err.find('\033'), std::string::npos) << ending.err;
  EXPECT_TRUE(ending.ErrHas("\\x1Bc")) << ending.err;
}

// ESC at the notice of a terminal too small, before anything was sent: the outcome says the
// run was aborted before it began, not during a connection that never was.
TEST_F(StationSettingsTest, EscAtTheNoticeOfATerminalTooSmallAbortsBeforeTheRunBegan) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  faults::PtyChild child;
  std::string error;
  // The terminal is made small before the program starts.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c",
                           std::string("stty rows 20 cols 60 && exec ") + FLASHTX_BINARY +
                               " --com1 sim --trace wire.txt BOOT.PPR"},
                          folder_.string(), error))
      << error;
  ASSERT_TRUE(child.WaitFor("needs a terminal of at least 80x24", 30)) << child.Describe();
  child.Send("\x1b");
  ASSERT_TRUE(child.WaitExit(10)) << child.Describe();
  EXPECT_EQ(child.exit_code(), 3) << child.Describe();
  EXPECT_NE(child.standard_error().find("flashtx: BOOT.PPR: aborted with ESC before the run began"),
            std::string::npos)
      << child.Describe();
  EXPECT_EQ(ReadFile("wire.txt").find(" > "), std::string::npos) << "something was sent";
}

}  // namespace
