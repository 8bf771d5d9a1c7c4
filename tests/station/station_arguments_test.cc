// What a station is told about its command line and its devices, by the real program run
// detached with standard input closed: a batch run takes one image, and the hint to join the
// group dialout is given only where joining it opens the device.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"

namespace {

class StationArgumentsTest : public support::FolderTest {
 protected:
  StationArgumentsTest() : FolderTest("flashtx_arguments") {}
};

TEST_F(StationArgumentsTest, ABatchRunTakesOneImageAndAnInteractiveRunIgnoresTheRest) {
  WriteFile("GOOD.PPR", srecord_image::FourByteImage(3));
  WriteFile("GOOD.cfg", support::kDefaultSetupFile);
  WriteFile("BAD.PPR", "S0030000FC\n");
  {
    support::DetachedRun run(
        {FLASHTX_BINARY, "--batch", "--log", "runs.jsonl", "--com1", "sim", "GOOD.PPR", "BAD.PPR"},
        folder_.string());
    const support::DetachedEnding ending = run.Finish(10000);
    EXPECT_EQ(ending.status, 64) << ending.err;
    EXPECT_EQ(
        ending.err.rfind("flashtx: --batch sends one image: \"BAD.PPR\" is one too many\n", 0), 0u)
        << ending.err;
    EXPECT_TRUE(ReadFile("runs.jsonl").empty()) << "nothing was run";
  }
  {
    // Without a terminal the interactive run ends at the terminal, not at its arguments.
    support::DetachedRun run({FLASHTX_BINARY, "--com1", "sim", "GOOD.PPR", "BAD.PPR"},
                             folder_.string());
    const support::DetachedEnding ending = run.Finish(10000);
    EXPECT_EQ(ending.status, 74) << ending.err;
    EXPECT_EQ(ending.err.find("BAD.PPR"), std::string::npos) << ending.err;
  }
}

// A user without the device's group runs flashtx on a serial device node of the group dialout
// and on a pseudo-terminal (group tty): both are refused, only the first gets the hint.
TEST_F(StationArgumentsTest, TheDialoutHintIsGivenOnlyForADeviceOfThatGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and to run as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "this machine has no group dialout";
  chmod(folder_.c_str(), 0755);
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const std::string node = (folder_ / "ttyS9").string();
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0660, makedev(4, 73)), 0) << std::strerror(errno);
  ASSERT_EQ(chown(node.c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(node.c_str(), 0660), 0);  // past the umask
  int master = -1, slave = -1;
  char pty[64];
  ASSERT_EQ(openpty(&master, &slave, pty, nullptr, nullptr), 0);
  // As a login's pseudo-terminal is: its user's, group tty, 0620.
  chmod(pty, 0620);

  const std::string hint =
      "flashtx: add yourself to the dialout group (sudo adduser \"$USER\" dialout), then log in "
      "again\n";
  struct Case {
    std::string device;
    bool hint;
  };
  for (const Case& c : {Case{node, true}, Case{pty, false}}) {
    SCOPED_TRACE(c.device);
    support::DetachedRun run(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", FLASHTX_BINARY,
         "--batch", "--com1", c.device, "BOOT.PPR"},
        folder_.string());
    const support::DetachedEnding ending = run.Finish(15000);
    EXPECT_EQ(ending.status, 74) << ending.err;
    EXPECT_TRUE(ending.ErrHas("flashtx: COM1 (" + c.device + "): Permission denied\n"))
        << ending.err;
    EXPECT_EQ(ending.ErrHas(hint), c.hint) << ending.err;
    EXPECT_EQ(ending.ErrHas("dialout"), c.hint) << ending.err;
  }
  close(master);
  close(slave);
}

}  // namespace
