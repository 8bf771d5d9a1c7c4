// The setup file where it cannot be what it should: a folder in its place, a file system with
// no room left, a save that cannot be written. The real program, in a real terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/pty_screen.h"

namespace {

using pty_screen::Result;
using pty_screen::Script;

constexpr char kCannotCreate[] = "  CANNOT CREATE SETUP FILE   ";
constexpr char kImage[] =
    "S1130000000102030405060708090A0B0C0D0E0F74\r\n"
    "S9030000FC\r\n";

class SetupFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "flashtx_setup_fault_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(folder_);
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

  std::filesystem::path folder_;
  bool mounted_ = false;
};

TEST_F(SetupFileFaultTest, FolderInPlaceOfTheSetupFileEndsAsADeclinedCreation) {
  WriteFile("BOOT.PPR", kImage);
  std::filesystem::create_directory(folder_ / "BOOT.cfg");
  Script script;
  script.Wait("SETUP FILE NOT FOUND").Send("y\r").Wait(kCannotCreate).Dump("box").Key("Enter");
  script.WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(result.exit_code, 6) << result.Describe();
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "BOOT.cfg"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "BOOT.cfg"));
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
