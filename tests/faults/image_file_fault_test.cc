// The image file where it is not what it should be, on the real program in a real terminal
// against the built-in simulated device: an image without an end record, and an image cut short
// while it is being sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/pty_child.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 3;
#else
constexpr double kSlowdown = 1;
#endif

class ImageFileFaultTest : public support::FolderTest {
 protected:
  ImageFileFaultTest() : FolderTest("flashtx_image_fault") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
    WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  }

  void WriteImage(const std::string& bytes) const { WriteFile("BOOT.PPR", bytes); }
  void Start(faults::PtyChild& child, const std::string& device) const {
    std::string error;
    ASSERT_TRUE(
        child.Start({FLASHTX_BINARY, "--com1", device, "BOOT.PPR"}, folder_.string(), error))
        << error;
  }
  static std::string Describe(const faults::PtyChild& child) { return child.Describe(); }
};

// srec_cat's S0, S1 and S5 without an S9, and an empty file: refused before anything is sent.
TEST_F(ImageFileFaultTest, ImageWithoutAnEndRecordIsRefusedBeforeSending) {
  const std::string images[] = {
      "S00600004844521B\r\n" + srecord_image::SixteenByteRecords(3, "\r\n") + "S5030003F9\r\n",
      srecord_image::SixteenByteRecords(3, "\r\n"),
      "",
  };
  for (const std::string& image : images) {
    SCOPED_TRACE(image.substr(0, 20));
    WriteImage(image);
    faults::PtyChild flashtx;
    Start(flashtx, "sim");
    ASSERT_TRUE(flashtx.WaitFor("NO END RECORD IN IMAGE", 10 * kSlowdown)) << Describe(flashtx);
    ASSERT_TRUE(flashtx.PressEnterUntilExit(10 * kSlowdown)) << Describe(flashtx);
    EXPECT_EQ(flashtx.exit_code(), 7) << Describe(flashtx);
    EXPECT_EQ(flashtx.output().find("FILE LINE NUMBER"), std::string::npos);
    EXPECT_EQ(flashtx.output().find("FILE TRANSFER COMPLETE"), std::string::npos);
  }
}

// The file is cut short at a line boundary while the transfer runs: the run ends as a failure
// with exit status 9, never as complete.
TEST_F(ImageFileFaultTest, ImageCutShortWhileItIsSentFailsWithNine) {
  const std::string records = srecord_image::SixteenByteRecords(200, "\r\n");
  WriteImage(records + "S9030000FC\r\n");
  faults::PtyChild flashtx;
  // Each reply a little late, so the transfer lasts long enough to be cut.
  Start(flashtx, "sim:latency=20ms,erase=off");
  ASSERT_TRUE(flashtx.WaitFor("FILE LINE NUMBER", 10 * kSlowdown)) << Describe(flashtx);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 100 of the 200 lines are left: far beyond what the reader has taken so far.
  std::filesystem::resize_file(folder_ / "BOOT.PPR", records.size() / 2);
  ASSERT_TRUE(flashtx.WaitFor("IMAGE ENDED TOO EARLY", 20 * kSlowdown)) << Describe(flashtx);
  ASSERT_TRUE(flashtx.PressEnterUntilExit(10 * kSlowdown)) << Describe(flashtx);
  EXPECT_EQ(flashtx.exit_code(), 9) << Describe(flashtx);
  EXPECT_EQ(flashtx.output().find("FILE TRANSFER COMPLETE"), std::string::npos);
}

}  // namespace
