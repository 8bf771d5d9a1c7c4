// A station pinned to its approved image: another file under the image's name is refused with
// 7 before a port is opened, the approved one is sent, and --check says which it is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

class ImagePinTest : public support::FolderTest {
 protected:
  ImagePinTest() : FolderTest("flashtx-image-pin") {}
  support::Outcome Flashtx(const std::string& arguments) const {
    return support::RunCommand("cd '" + folder_.string() + "' && timeout 60 setsid '" +
                               FLASHTX_BINARY + "' " + arguments + " </dev/null");
  }
  std::string Digest(const std::string& name) const {
    const support::Outcome sum =
        support::RunCommand("sha256sum '" + (folder_ / name).string() + "'");
    return sum.output.substr(0, 64);
  }
};

TEST_F(ImagePinTest, OnlyTheImageWithTheExpectedDigestIsSent) {
  WriteFile("APPROVED.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(2));  // a stale file under the name
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const std::string approved = Digest("APPROVED.PPR");
  const std::string stale = Digest("BOOT.PPR");
  ASSERT_EQ(approved.size(), 64u);

  const std::string batch = "--batch --com1 sim --trace trace.txt --log log.jsonl ";
  const support::Outcome refused = Flashtx(batch + "--expect-sha256 " + approved + " BOOT.PPR");
  EXPECT_EQ(refused.status, 7) << refused.output;
  EXPECT_NE(refused.output.find("flashtx: problem: BOOT.PPR: its SHA-256 is " + stale +
                                ", not the expected " + approved + "\n"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find(
                "flashtx: BOOT.PPR: image refused, not the expected image, nothing sent\n"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(ReadFile("trace.txt"), "") << "something reached the line";
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  EXPECT_EQ(log["exit_status"], 7);
  EXPECT_EQ(log["image"]["sha256"], stale);
  EXPECT_EQ(log["image_problems"].size(), 1u);

  // The approved image under the name, its digest given in upper case: sent. --no-check leaves
  // out the check of the lines, not the digest.
  std::filesystem::rename(folder_ / "APPROVED.PPR", folder_ / "BOOT.PPR");
  std::string upper = approved;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Flashtx(batch + "--expect-sha256=" + upper + " BOOT.PPR").status, 0);
  EXPECT_EQ(Flashtx(batch + "--no-check --expect-sha256 " + stale + " BOOT.PPR").status, 7);

  // Another file put under the name after the check, while the device is being reached (by
  // the power-cycle command, which runs before the transfer opens the image): none of it is
  // sent. The check's own hold on the file it judged finds it first (10); without the check,
  // the digest does (7).
  WriteFile("STALE.PPR", srecord_image::FourByteImage(2));
  for (const char* check : {"", "--no-check "}) {
    WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
    std::filesystem::remove(folder_ / "trace.txt");
    const support::Outcome swapped =
        Flashtx(std::string("--batch --com1 sim --trace trace.txt --setup \"AA 03 00 00 00 0\" ") +
                "--power-cycle-wait 10 --power-cycle-cmd 'cp STALE.PPR BOOT.PPR' " + check +
                "--expect-sha256 " + approved + " BOOT.PPR");
    EXPECT_EQ(swapped.status, *check ? 7 : 10) << swapped.output;
    if (*check) {
      EXPECT_NE(swapped.output.find("; the image under its name changed after the check: its "
                                    "SHA-256 is " +
                                    stale + ", not the expected " + approved + "\n"),
                std::string::npos)
          << swapped.output;
    }
    EXPECT_EQ(ReadFile("trace.txt").find("> S1"), std::string::npos) << "a line of it was sent";
  }
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));

  const support::Outcome checked = Flashtx("--check --expect-sha256 " + stale + " BOOT.PPR");
  EXPECT_EQ(checked.status, 7) << checked.output;
  EXPECT_NE(checked.output.find("problem: the image's SHA-256 is not the expected " + stale),
            std::string::npos)
      << checked.output;
  EXPECT_NE(Flashtx("--check --expect-sha256 " + approved + " BOOT.PPR")
                .output.find("sha256: " + approved + " (as expected)\n"),
            std::string::npos);

  for (const char* wrong :
       {"--batch --expect-sha256 abc BOOT.PPR", "--expect-sha256 " /* not in batch nor check */}) {
    const std::string arguments = std::string(wrong) == "--expect-sha256 "
                                      ? std::string(wrong) + approved + " BOOT.PPR"
                                      : std::string(wrong);
    EXPECT_EQ(Flashtx(arguments).status, 64) << arguments;
  }
}

}  // namespace
