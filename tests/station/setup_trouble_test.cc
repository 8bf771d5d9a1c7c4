// Why a setup file the system asks about as not found was not found: the reason a batch run's
// outcome line adds, for each kind of entry that can stand under the name. The real program,
// in batch mode, answering the question no.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"

namespace {

constexpr uid_t kNobody = 65534;

class SetupTroubleTest : public support::FolderTest {
 protected:
  SetupTroubleTest() : FolderTest("flashtx_setup_trouble") {}

  // The last line flashtx writes on standard error for `image`, run in the folder without a
  // terminal; as a user without root when `unprivileged` (root may open any file).
  std::string OutcomeOf(const std::string& image, bool unprivileged = false) const {
    // The image is not checked first: what the system makes of the setup file is the subject.
    support::DetachedRun run(
        {FLASHTX_BINARY, "--batch", "--no-check", "--com1", "sim", image}, folder_.string(),
        support::DetachedOptions{.user =
                                     unprivileged ? std::optional<uid_t>(kNobody) : std::nullopt});
    const support::DetachedEnding ending = run.Finish(30000);
    EXPECT_EQ(ending.status, 6) << ending.err;
    return ending.LastErrLine();
  }
};

TEST_F(SetupTroubleTest, EachEntryUnderTheNameGetsItsReason) {
  const std::string image = srecord_image::FourByteImage(3);
  for (const char* name : {"MISSING.PPR", "LINK.PPR", "DIR.PPR", "FIFO.PPR", "PLAIN.PPR"}) {
    WriteFile(name, image);
  }
  WriteFile("PLAIN.cfg", support::kDefaultSetupFile);
  std::filesystem::create_symlink(folder_ / "PLAIN.cfg", folder_ / "LINK.cfg");
  std::filesystem::create_directory(folder_ / "DIR.cfg");
  ASSERT_EQ(mkfifo((folder_ / "FIFO.cfg").c_str(), 0600), 0);  // not opened: nobody writes to it
  struct Case {
    const char* image;
    const char* outcome;
  };
  for (const Case& entry : {
           Case{"MISSING.PPR", "SETUP FILE NOT FOUND: MISSING.cfg not created"},
           // The system's own box says it is no plain file; the outcome says what it is.
           Case{"LINK.PPR", "SETUP FILE NOT A PLAIN FILE: LINK.cfg is a symbolic link"},
           Case{"DIR.PPR", "SETUP FILE NOT A PLAIN FILE: DIR.cfg is a directory"},
           Case{"FIFO.PPR", "SETUP FILE NOT A PLAIN FILE: FIFO.cfg is a FIFO"},
           // The setup file's name passes through a file, which is no folder.
           Case{"PLAIN.PPR/BOOT.PPR",
                "SETUP FILE NOT FOUND: PLAIN.PPR/BOOT.cfg not created (it cannot be looked at: "
                "Not a directory)"},
       }) {
    EXPECT_EQ(OutcomeOf(entry.image), std::string("flashtx: ") + entry.image + ": " + entry.outcome)
        << entry.image;
  }
}

// A file that is there but cannot be opened is not asked about as a missing one: nothing could
// create it.
TEST_F(SetupTroubleTest, AFileTheStationMayNotReadIsNamedAsSuch) {
  WriteFile("LOCKED.PPR", srecord_image::FourByteImage(3));
  WriteFile("LOCKED.cfg", support::kDefaultSetupFile);
  ASSERT_EQ(chmod((folder_ / "LOCKED.cfg").c_str(), 0), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  EXPECT_EQ(OutcomeOf("LOCKED.PPR", true),
            "flashtx: LOCKED.PPR: SETUP FILE CANNOT BE READ: LOCKED.cfg is there but cannot be "
            "opened (Permission denied)");
  // A folder that may be listed but not searched, and one that may be neither: the file in it
  // cannot be looked at, nor could one be created there.
  for (const mode_t mode : {0644, 0}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directory(folder_ / "shut");
    WriteFile("shut/BOOT.PPR", srecord_image::FourByteImage(3));
    WriteFile("shut/BOOT.cfg", support::kDefaultSetupFile);
    ASSERT_EQ(chmod((folder_ / "shut").c_str(), mode), 0);
    EXPECT_EQ(OutcomeOf("shut/BOOT.PPR", true),
              "flashtx: shut/BOOT.PPR: SETUP FILE CANNOT BE READ: shut/BOOT.cfg cannot be looked "
              "at (Permission denied)");
    ASSERT_EQ(chmod((folder_ / "shut").c_str(), 0755), 0);
    std::filesystem::remove_all(folder_ / "shut");
  }
}

}  // namespace
