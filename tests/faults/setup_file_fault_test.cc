// The setup file and the image where they cannot be what they should: a folder, a link or a
// device in the setup file's place, a read-only setup file, one whose extension is upper case, a
// file system with no room left, a save that cannot be written, an image that is a FIFO. The
// real program, in a real terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/pty_screen.h"

namespace {

using pty_screen::Result;
using pty_screen::Script;

constexpr char kCannotCreate[] = "  CANNOT CREATE SETUP FILE   ";
constexpr char kCannotSave[] = "   CANNOT SAVE SETUP FILE    ";
constexpr char kNotPlain[] = " SETUP FILE NOT A PLAIN FILE ";
constexpr char kImage[] =
    "S1130000000102030405060708090A0B0C0D0E0F74\r\n"
    "S9030000FC\r\n";

class SetupFileFaultTest : public support::FolderTest {
 protected:
  SetupFileFaultTest() : FolderTest("flashtx_setup_fault") {}

  void TearDown() override {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    FolderTest::TearDown();
  }

  Result Run(const Script& script, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), FLASHTX_BINARY);
    return script.Run(arguments, folder_.string());
  }
  // A small file system of its own, with the image in it.
  bool MountSmallFileSystem() {
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    mounted_ = true;
    WriteFile("BOOT.PPR", kImage);
    return true;
  }
  // Fills it to the last block.
  void FillFileSystem() const {
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }

  bool mounted_ = false;
};

// What stands under the setup file's name and is not a plain file is refused with a box of its
// own, and the run ends as after a declined creation: a link's target is neither written, cut
// nor created, and a link to an endless device does not hang the run.
TEST_F(SetupFileFaultTest, SetupFileThatIsNoPlainFileIsRefused) {
  const std::string victim = "victim: its last byte is a Ctrl-Z\x1a";
  const struct {
    const char* name;
    std::vector<std::string> switch_argument;
    void (*make)(const std::filesystem::path& folder);
  } cases[] = {
      {"folder",
       {},
       [](const std::filesystem::path& f) { std::filesystem::create_directory(f / "BOOT.cfg"); }},
      {"link, plain run",
       {},
       [](const std::filesystem::path& f) {
         std::filesystem::create_symlink("victim", f / "BOOT.cfg");
       }},
      {"link, save from the editor",
       {"/S"},
       [](const std::filesystem::path& f) {
         std::filesystem::create_symlink("victim", f / "BOOT.cfg");
       }},
      {"dangling link",
       {"/S"},
       [](const std::filesystem::path& f) {
         std::filesystem::create_symlink("created", f / "BOOT.cfg");
       }},
      {"link to /dev/zero",
       {},
       [](const std::filesystem::path& f) {
         std::filesystem::create_symlink("/dev/zero", f / "BOOT.cfg");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_ / "BOOT.cfg");
    WriteFile("BOOT.PPR", kImage);
    WriteFile("victim", victim);
    c.make(folder_);
    Script script;
    script.Wait(kNotPlain, 3).Key("Enter").WaitExit(3);
    std::vector<std::string> arguments = {"--com1", "sim", "BOOT.PPR"};
    arguments.insert(arguments.end(), c.switch_argument.begin(), c.switch_argument.end());
    const Result result = Run(script, arguments);
    EXPECT_EQ(result.exit_code, 6) << result.Describe();
    EXPECT_EQ(ReadFile("victim"), victim);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "created"));
  }
}

// An existing setup file that may be read but not written (here on a file system mounted
// read-only) is loaded and the run goes on; a save from the editor says it cannot save, and the
// file stays as it was.
TEST_F(SetupFileFaultTest, ReadOnlySetupFileIsLoadedAndNotSaved) {
  if (!MountSmallFileSystem()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string setup = support::kDefaultSetupFile;
  WriteFile("BOOT.cfg", setup);
  ASSERT_EQ(mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  {
    Script script;
    script.Wait("FILE TRANSFER COMPLETE", 10).Key("Enter").WaitExit();
    const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
  }
  {
    Script script;
    script.Wait("<DELETE> MODIFY").Key("Esc");
    script.Wait(kCannotSave).Dump("box").Key("Enter");
    script.Wait("FILE TRANSFER COMPLETE", 10).Key("Enter").WaitExit();
    const Result result = Run(script, {"--com1", "sim", "BOOT.PPR", "/S"});
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
  }
  EXPECT_EQ(ReadFile("BOOT.cfg"), setup);
}

// DOS names ignore the letter case: BOOT.PPR beside BOOT.CFG runs with BOOT.CFG, and no second
// setup file is offered.
TEST_F(SetupFileFaultTest, SetupFileWithUpperCaseExtensionIsFound) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.CFG", support::kDefaultSetupFile);
  Script script;
  script.Wait("FILE TRANSFER COMPLETE", 10).Key("Enter").WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.cfg"));
}

// An image that is a FIFO with no writer does not block the program: it is refused as an image
// that cannot be opened, after the connection.
TEST_F(SetupFileFaultTest, ImageThatIsAFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((folder_ / "BOOT.PPR").c_str(), 0600), 0);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait("FILE DON'T EXIST", 5).Key("Enter").WaitExit(3);
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(result.exit_code, 4) << result.Describe();
}

TEST_F(SetupFileFaultTest, FullFileSystemLeavesNoHalfWrittenSetupFile) {
  if (!MountSmallFileSystem()) GTEST_SKIP() << "cannot mount a tmpfs here";
  FillFileSystem();
  Script script;
  script.Wait("SETUP FILE NOT FOUND").Send("y\r").Wait(kCannotCreate).Key("Enter").WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(result.exit_code, 6) << result.Describe();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.cfg"));
}

TEST_F(SetupFileFaultTest, ExistingSetupFileOnAFullFileSystemIsNeverCutShort) {
  if (!MountSmallFileSystem()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // A setup written by hand; the save writes over its first bytes in place.
  const std::string original = "5 3 0 0 0 0   \r\n\x1a";
  WriteFile("BOOT.cfg", original);
  FillFileSystem();
  Script script;
  script.Wait("<DELETE> MODIFY").Key("Esc").Wait("PRESS ESC TO EXIT").Key("Esc").WaitExit(10);
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR", "/S"});
  const std::string saved = ReadFile("BOOT.cfg");
  EXPECT_GE(saved.size(), original.size() - 1) << result.Describe();
  EXPECT_EQ(saved.substr(0, 19), std::string("05 03 00 00 00 0\r\n\x1a")) << result.Describe();
}

}  // namespace
