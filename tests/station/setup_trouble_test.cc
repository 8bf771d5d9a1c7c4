// Why a setup file the system asks about as not found was not found: the reason the outcome
// line and the batch events add, for each kind of entry that can stand under the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "station/run_watch.h"
#include "support/folder_test.h"

namespace {

class SetupTroubleTest : public support::FolderTest {
 protected:
  SetupTroubleTest() : FolderTest("flashtx_setup_trouble") {}
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
};

TEST_F(SetupTroubleTest, EachEntryUnderTheNameGetsItsReason) {
  WriteFile("PLAIN.cfg", "00 03 00 00 00 0\r\n\x1a");
  WriteFile("PLAIN.PPR", "");
  std::filesystem::create_symlink(folder_ / "PLAIN.cfg", folder_ / "LINK.cfg");
  std::filesystem::create_directory(folder_ / "DIR.cfg");
  ASSERT_EQ(mkfifo(Path("FIFO.cfg").c_str(), 0600), 0);  // not opened: nobody writes to it
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& entry : {
           Case{"MISSING.cfg", ""},
           Case{"PLAIN.cfg", ""},
           Case{"LINK.cfg", "it is a symbolic link, which is not followed"},
           Case{"DIR.cfg", "it is there but is not a plain file"},
           Case{"FIFO.cfg", "it is there but is not a plain file"},
           Case{"PLAIN.PPR/BOOT.cfg", "it cannot be looked at: Not a directory"},
       }) {
    EXPECT_EQ(station::SetupFileTrouble(Path(entry.name).c_str()), entry.reason) << entry.name;
  }
}

TEST_F(SetupTroubleTest, AFileTheStationMayNotWriteIsNamedAsSuch) {
  WriteFile("LOCKED.cfg", "00 03 00 00 00 0\r\n\x1a");
  ASSERT_EQ(chmod(Path("LOCKED.cfg").c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  // Root may write any file: the look is taken by a child that gave up root, as a station's
  // service user.
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string reason = station::SetupFileTrouble(Path("LOCKED.cfg").c_str());
    _exit(write(result[1], reason.data(), reason.size()) < 0 ? 3 : 0);
  }
  close(result[1]);
  std::string reason;
  char chunk[256];
  for (ssize_t n; (n = read(result[0], chunk, sizeof chunk)) > 0;) reason.append(chunk, n);
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reason, "it is there but cannot be opened: Permission denied");
}

}  // namespace
