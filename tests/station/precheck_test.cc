// A batch run judges its image before it sends the first byte: the real program, without a
// terminal or standard input, against the simulated device, with a wire trace that shows
// whether anything reached the line.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "files/run_log.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

// Twenty records of which the tenth has a wrong checksum.
std::string BadChecksumAtLine10() {
  // The image comes out as 21 lines, which is why the device's message further down says "of 21".
  std::string image = srecord_image::FourByteImage(20);
  std::size_t line_start = 0;
  for (int line = 1; line < 10; ++line) line_start = image.find('\n', line_start) + 1;
  const std::size_t end = image.find('\r', line_start);
  // The two characters before the carriage return are the record's checksum. Replacing them with
  // two others keeps the line's length, so only the checksum is wrong. This needs a record whose
  // true checksum is not 00.
  image.replace(end - 2, 2, "00");
  return image;
}

class PrecheckTest : public support::FolderTest {
 protected:
  PrecheckTest() : FolderTest("flashtx-precheck") {}

  struct Run {
    support::Outcome outcome;
    double seconds = 0;
  };
  // The command changes into the test's folder first, so the image, trace and log names are
  // relative to it. The arguments stand unquoted at the end, so "--no-check BOOT.PPR" reaches the
  // program as two arguments. A run that hangs is ended by timeout after 60 s with status 124,
  // which no test here expects.
  Run Batch(const std::string& arguments) const {
    const auto start = std::chrono::steady_clock::now();
    Run run;
    run.outcome = support::RunCommand(
        "cd '" + folder_.string() + "' && timeout 60 setsid '" + FLASHTX_BINARY +
        "' --batch --com1 sim --trace trace.txt --log log.jsonl " + arguments + " </dev/null");
    // The time covers the shell's start as well as the program's, so limits on it need some slack.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
  }
};

TEST_F(PrecheckTest, AnImageTheDeviceWouldRefuseEndsTheRunBeforeTheReset) {
  WriteFile("BOOT.PPR", BadChecksumAtLine10());
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const Run run = Batch("BOOT.PPR");
  EXPECT_EQ(run.outcome.status, 7) << run.outcome.output;
  // rfind from position 0 matches only at the start: the problem must be the first thing printed.
  // The text stops at "0x", leaving the computed checksum open.
  EXPECT_EQ(run.outcome.output.rfind("flashtx: problem: line 10: checksum 0x00 wrong, the "
                                     "record's bytes give 0x",
                                     0),
            0u)
      << run.outcome.output;
  EXPECT_NE(run.outcome.output.find("device error 3, \"ERRONEOUS (S1) COMMAND CHK\"\n"),
            std::string::npos)
      << run.outcome.output;
  EXPECT_EQ(ReadFile("trace.txt"), "") << "something reached the line";
  EXPECT_LT(run.seconds, 2.0) << "the reset was sent and waited for";
  // parse throws on anything after the first JSON value, so the log must hold exactly one line. It
  // is read before the second run, which names the same files.
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  EXPECT_EQ(log["exit_status"], 7);
  EXPECT_EQ(log["lines_sent"], 0);

  // Without the check the image is sent, and the device refuses line 10.
  const Run sent = Batch("--no-check BOOT.PPR");
  // Status 2 is the device's refusal, where 7 above was the check's.
  EXPECT_EQ(sent.outcome.status, 2) << sent.outcome.output;
  EXPECT_NE(
      sent.outcome.output.find("ERRONEOUS (S1) COMMAND CHK (device error 3) at line 10 of 21"),
      std::string::npos)
      << sent.outcome.output;
}

// An end record alone is an image the device takes whole: without the check the run ends
// complete with nothing flashed, so the check refuses it; --no-check still sends it.
TEST_F(PrecheckTest, AnImageWithoutDataIsRefusedAndNoCheckStillSendsIt) {
  // The record is sound: its bytes 03 00 00 add up to 03, whose complement is FC. Only the lack of
  // data can be refused.
  WriteFile("BOOT.PPR", "S9030000FC\r\n");
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const Run run = Batch("BOOT.PPR");
  EXPECT_EQ(run.outcome.status, 7) << run.outcome.output;
  EXPECT_NE(run.outcome.output.find("flashtx: problem: line 1: no data: "), std::string::npos)
      << run.outcome.output;
  EXPECT_EQ(ReadFile("trace.txt"), "") << "something reached the line";
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  EXPECT_EQ(log["exit_status"], 7);
  // One entry only: the missing data brings no second problem with it.
  ASSERT_EQ(log["image_problems"].size(), 1u);

  const Run sent = Batch("--no-check BOOT.PPR");
  EXPECT_EQ(sent.outcome.status, 0) << sent.outcome.output;
  // The one line counted is the end record.
  EXPECT_NE(sent.outcome.output.find("FILE TRANSFER COMPLETE, 1 lines in "), std::string::npos)
      << sent.outcome.output;
}

TEST_F(PrecheckTest, AMissingImageEndsTheRunBeforeAnythingIsSent) {
  // The setup file is there, so the image is the only thing missing.
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const Run run = Batch("BOOT.PPR");
  EXPECT_EQ(run.outcome.status, 4) << run.outcome.output;
  EXPECT_EQ(run.outcome.output.rfind("flashtx: problem: BOOT.PPR: No such file or directory\n", 0),
            0u)
      << run.outcome.output;
  EXPECT_EQ(ReadFile("trace.txt"), "");
  EXPECT_LT(run.seconds, 2.0);
}

TEST_F(PrecheckTest, AnImageThatPassesIsSentAsBefore) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(5));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const Run run = Batch("BOOT.PPR");
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.output;
  // Status 0 alone would not show that the check stayed silent.
  EXPECT_EQ(run.outcome.output.find("flashtx: problem:"), std::string::npos);
}

TEST(RunLogImageProblemsTest, TheProblemsAreAFieldOfTheLogLine) {
  station::RunReport report;
  // Without problems the field is still an empty array; a missing field would read as null and
  // fail here.
  EXPECT_EQ(nlohmann::json::parse(station::RunLogLine(report))["image_problems"],
            nlohmann::json::array());
  report.image_problems = {"line 10: checksum 0x00 wrong", "lines 2 and 3: S2 record"};
  EXPECT_EQ(nlohmann::json::parse(station::RunLogLine(report))["image_problems"],
            nlohmann::json(report.image_problems));
}

}  // namespace
