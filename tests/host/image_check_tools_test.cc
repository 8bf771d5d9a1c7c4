// flashtx --check on what real tools make of a binary: srec_cat (S0, S1, S5, and S9 only when
// given a start address) and objcopy (CR LF, S0, S1, S9; S2 and S8 above 64 KiB). The real
// program, with a port that does not exist, standard input closed and no terminal: the check
// opens no port, no setup file and no terminal. Skipped where a tool is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/folder_test.h"
#include "support/shell_command.h"

namespace {

using support::Installed;
using support::Outcome;
using support::RunCommand;

class ImageCheckToolsTest : public support::FolderTest {
 protected:
  ImageCheckToolsTest() : FolderTest("flashtx-tools") {}

  void SetUp() override {
    if (!Installed("srec_cat") || !Installed("objcopy")) {
      GTEST_SKIP() << "srec_cat (Debian srecord) or objcopy (binutils) is not installed";
    }
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    // 300 bytes of a firmware-like pattern.
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    WriteFile("firmware.bin", data);
  }

  // Makes `image` in the folder with the tool's command line, then checks it.
  Outcome MakeAndCheck(const std::string& make, const std::string& image) {
    const Outcome made = RunCommand("cd '" + folder_.string() + "' && " + make);
    EXPECT_EQ(made.status, 0) << make << "\n" << made.output;
    const Outcome checked =
        RunCommand("cd '" + folder_.string() +
                   "' && setsid '" FLASHTX_BINARY "' --com1 /dev/flashtx-no-such-port --check " +
                   image + " </dev/null");
    EXPECT_FALSE(std::filesystem::exists(folder_ / (image.substr(0, image.size() - 3) + "cfg")))
        << "the check made a setup file";
    return checked;
  }
};

TEST_F(ImageCheckToolsTest, SrecCatWritesAHeaderACountRecordAndNoEndRecord) {
  const Outcome run = MakeAndCheck("srec_cat firmware.bin -binary -o SRECCAT.PPR", "SRECCAT.PPR");
  EXPECT_EQ(run.status, 7) << run.output;
  EXPECT_NE(run.output.find("records: S0 1, S1 10, S5 1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("data bytes: 300\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("address range: 0x0000-0x012B\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("end record: none\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("problem: line 1: S0 record, the device takes only S1 and S9 "
                            "records: device error 1, \"FIRST COMAND ERRONEOUS\"\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("problem: line 12: S5 record"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("problem: line 12: no end record (S9)"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("/dev/flashtx-no-such-port"), std::string::npos) << run.output;
}

TEST_F(ImageCheckToolsTest, SrecCatWithoutHeaderAndCountAndWithAStartAddressPasses) {
  const Outcome run = MakeAndCheck(
      "srec_cat firmware.bin -binary -o CLEAN.PPR -disable=header -disable=data-count "
      "-execution-start-address=0",
      "CLEAN.PPR");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("records: S1 10, S9 1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("result: ok\n"), std::string::npos) << run.output;
}

TEST_F(ImageCheckToolsTest, ObjcopyWritesCarriageReturnsAndAHeader) {
  const Outcome run =
      MakeAndCheck("objcopy -I binary -O srec firmware.bin OBJCOPY.PPR", "OBJCOPY.PPR");
  EXPECT_EQ(run.status, 7) << run.output;
  EXPECT_NE(run.output.find("records: S0 1, S1 19, S9 1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("end record: line 21\n"), std::string::npos) << run.output;
  // CR LF reads as LF: no blank, no bad hex digit; the header is the one problem.
  EXPECT_NE(run.output.find("result: refused, 1 problem\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("problem: line 1: S0 record"), std::string::npos) << run.output;
}

TEST_F(ImageCheckToolsTest, ObjcopyAbove64KiBWritesThreeByteAddresses) {
  const Outcome run = MakeAndCheck(
      "objcopy -I binary -O srec --change-addresses 0x10000 firmware.bin HIGH.PPR", "HIGH.PPR");
  EXPECT_EQ(run.status, 7) << run.output;
  EXPECT_NE(run.output.find("address range: 0x010000-0x01012B\n"), std::string::npos) << run.output;
  // One problem for the 19 S2 records, with the first line numbers.
  EXPECT_NE(run.output.find("problem: lines 2, 3, 4, 5, 6 and 14 more: S2 record"),
            std::string::npos)
      << run.output;
  // Its end record is an S8, which the transfer does not take for one.
  EXPECT_NE(run.output.find("problem: line 21: S8 record"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("end record: none\n"), std::string::npos) << run.output;
}

}  // namespace

namespace {

TEST_F(ImageCheckToolsTest, RecordsTooLongToSendAreCountedWithTheRangeSrecInfoGives) {
  if (!Installed("srec_info")) GTEST_SKIP() << "srec_info is not installed";
  const Outcome run =
      MakeAndCheck("srec_cat firmware.bin -binary -crop 0 200 -o LONG.PPR -obs=100", "LONG.PPR");
  EXPECT_EQ(run.status, 7) << run.output;
  EXPECT_NE(run.output.find("records: S0 1, S1 2, S5 1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("data bytes: 200\n"), std::string::npos) << run.output;
  const Outcome info = RunCommand("srec_info '" + (folder_ / "LONG.PPR").string() + "'");
  EXPECT_NE(info.output.find("Data:   0000 - 00C7"), std::string::npos) << info.output;
  EXPECT_NE(run.output.find("address range: 0x0000-0x00C7\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("problem: lines 2 and 3: more than 199 characters before the line "
                            "feed: the image is refused before anything is sent, \"IMAGE LINE "
                            "TOO LONG\" (line 2: 210 characters"),
            std::string::npos)
      << run.output;
}

TEST_F(ImageCheckToolsTest, LinesAfterTheEndRecordDoNotRefuseTheImage) {
  const Outcome run = MakeAndCheck(
      "srec_cat firmware.bin -binary -o AFTER.PPR -disable=header -disable=data-count "
      "-execution-start-address=0x0010 && echo 'trailing notes' >>AFTER.PPR",
      "AFTER.PPR");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("start address: 0x0010\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("note: line 12 comes after the end record of line 11: the transfer "
                            "does not send it\n"),
            std::string::npos)
      << run.output;
}

}  // namespace
