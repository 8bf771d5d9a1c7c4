// The host's files under the DOS streams, on real files: a new file that takes its name only
// when it is whole and never over another, nothing left by a creation killed on the way, the
// name of another case of the extension, the file in memory, and what an open refuses.
#include "pc/host_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/folder_test.h"

namespace pc {
namespace {

namespace fs = std::filesystem;

class HostFilesTest : public support::FolderTest {
 protected:
  HostFilesTest() : FolderTest("host_files") {}

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  void WriteBytes(const std::string& name, const std::string& bytes) const {
    WriteFile(name, bytes);
  }
  std::string ReadBytes(const std::string& name) const { return ReadFile(name); }
  long Entries() const { return std::distance(fs::directory_iterator(folder_), {}); }
  static std::string Content(HostFile file) {
    char data[256];
    const std::int64_t read = ReadHostFile(file, data, sizeof data, 0);
    return read < 0 ? "(unreadable)" : std::string(data, static_cast<std::size_t>(read));
  }
};

// A new file has no name in the folder until it is named; then it stands whole under it. It
// never takes the place of what stands under the name, be it there at the creation or come
// since.
TEST_F(HostFilesTest, ANewFileTakesItsNameWholeAndNeverOverAnother) {
  NewHostFile created;
  ASSERT_TRUE(CreateNewHostFile(Path("f.txt").c_str(), created));
  std::size_t written = 0;
  ASSERT_TRUE(WriteHostFile(created.file, "new\r\n", 5, 0, written));
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(Entries(), created.unnamed ? 0 : 1) << "a name before the file is complete";
  ASSERT_TRUE(NameNewHostFile(created, Path("f.txt").c_str()));
  EXPECT_TRUE(CloseHostFile(created.file));
  EXPECT_EQ(ReadBytes("f.txt"), "new\r\n");
  EXPECT_EQ(Entries(), 1);

  fs::create_symlink("elsewhere", Path("link.txt"));
  fs::create_directory(Path("folder.txt"));
  for (const char* name : {"f.txt", "link.txt", "folder.txt"}) {
    SCOPED_TRACE(name);
    NewHostFile refused;
    errno = 0;
    EXPECT_FALSE(CreateNewHostFile(Path(name).c_str(), refused));
    EXPECT_EQ(errno, EEXIST);
  }

  NewHostFile late;
  ASSERT_TRUE(CreateNewHostFile(Path("g.txt").c_str(), late));
  ASSERT_TRUE(WriteHostFile(late.file, "mine", 4, 0, written));
  WriteBytes("g.txt", "theirs");
  errno = 0;
  EXPECT_FALSE(NameNewHostFile(late, Path("g.txt").c_str()));
  EXPECT_EQ(errno, EEXIST);
  CloseHostFile(late.file);
  DiscardNewHostFile(late);
  EXPECT_EQ(ReadBytes("g.txt"), "theirs");
  EXPECT_EQ(Entries(), 4);
}

// A program killed between the creation and the naming, as a --create-setup run can be at any
// moment, leaves nothing under the name and no other name in the folder either.
TEST_F(HostFilesTest, ACreationKilledBeforeItsNameLeavesNothingBehind) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NewHostFile doomed;
    std::size_t written = 0;
    if (!CreateNewHostFile(Path("BOOT.cfg").c_str(), doomed) ||
        !WriteHostFile(doomed.file, "00 03 00 00 00 0\r\n", 18, 0, written)) {
      _exit(1);
    }
    // Where the file system has no unnamed files, only a temporary name stands for it.
    if (!doomed.unnamed) _exit(3);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no unnamed files here";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    left += entry.path().filename().string() + " ";
  }
  EXPECT_EQ(left, "") << "left behind by a killed creation";
}

// DOS names ignore the case: BOOT.CFG stands for BOOT.cfg when it is the only such file.
TEST_F(HostFilesTest, NameOfAnotherCaseOfTheExtension) {
  fs::create_directory(Path("one"));
  WriteBytes("one/BOOT.CFG", "");
  fs::create_directory(Path("two"));
  WriteBytes("two/BOOT.CFG", "");
  WriteBytes("two/BOOT.Cfg", "");
  fs::create_directory(Path("other"));
  WriteBytes("other/boot.CFG", "");
  char found[256] = {};
  EXPECT_TRUE(FindHostNameOfExtensionCase(Path("one/BOOT.cfg").c_str(), found, sizeof found));
  EXPECT_EQ(std::string(found), Path("one/BOOT.CFG"));
  EXPECT_FALSE(FindHostNameOfExtensionCase(Path("two/BOOT.cfg").c_str(), found, sizeof found));
  // Only the extension's case may differ.
  EXPECT_FALSE(FindHostNameOfExtensionCase(Path("other/BOOT.cfg").c_str(), found, sizeof found));
  EXPECT_EQ(LookUpHostName(Path("one/BOOT.CFG").c_str()), HostEntry::kPlainFile);
  EXPECT_EQ(LookUpHostName(Path("one/BOOT.cfg").c_str()), HostEntry::kMissing);
  EXPECT_EQ(LookUpHostName(Path("one").c_str()), HostEntry::kOther);
}

// The file in memory reads as its content, writes stay in memory, and the folder sees none of
// it.
TEST_F(HostFilesTest, TheFileInMemoryHoldsItsContentAndNoName) {
  const HostFile file = InMemoryHostFile("05 03 00 00 00 0\r\n\x1a", 19);
  ASSERT_NE(file, kNoHostFile);
  EXPECT_EQ(Content(file), std::string("05 03 00 00 00 0\r\n\x1a"));
  EXPECT_EQ(HostFileSize(file), 19);
  const HostFile other = DuplicateHostFile(file);
  std::size_t written = 0;
  EXPECT_TRUE(WriteHostFile(other, "07", 2, 0, written));
  EXPECT_TRUE(TruncateHostFile(other, 18));
  EXPECT_EQ(Content(file), "07 03 00 00 00 0\r\n");
  EXPECT_TRUE(CloseHostFile(other));
  EXPECT_TRUE(CloseHostFile(file));
  EXPECT_EQ(Entries(), 0);
}

// Only plain files are opened, without waiting for what stands under the name; one opened for
// update is never reached through a symbolic link.
TEST_F(HostFilesTest, OpeningRefusesWhatIsNoPlainFileWithoutWaiting) {
  WriteBytes("plain", "data");
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("plain", Path("link"));
  const struct {
    const char* name;
    bool for_update;
    int error;  // 0: opened
  } cases[] = {
      {"plain", false, 0},    {"plain", true, 0},         {"link", false, 0},
      {"link", true, ELOOP},  {"folder", false, EISDIR},  {"fifo", false, EINVAL},
      {"fifo", true, EINVAL}, {"missing", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.for_update ? " for update" : ""));
    errno = 0;
    const HostFile file = OpenExistingHostFile(Path(c.name).c_str(), c.for_update);
    if (c.error == 0) {
      ASSERT_NE(file, kNoHostFile);
      EXPECT_EQ(Content(file), "data");
      CloseHostFile(file);
    } else {
      EXPECT_EQ(file, kNoHostFile);
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace
}  // namespace pc
