// The file in memory that takes the place of a name (the settings of --setup): it is found,
// read and written as the file under the name would be, and the disk never sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pc/dos_stream.h"

namespace pc {
namespace {

namespace fs = std::filesystem;

TEST(DosProvidedFileTest, StandsInThePlaceOfTheNameAndNeverReachesTheDisk) {
  DosCloseAll();
  std::string pattern = (fs::temp_directory_path() / "dos_provided_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const std::string name = (folder / "BOOT.cfg").string();
  ASSERT_TRUE(DosProvideFile(name.c_str(), "05 03 00 00 00 0\r\n\x1a", 19));
  EXPECT_EQ(DosLookUp(name.c_str()), DosEntry::kPlainFile);
  EXPECT_EQ(DosLookUp((folder / "OTHER.cfg").string().c_str()), DosEntry::kMissing);

  DosStream* stream = DosOpen(name.c_str(), "r+");
  ASSERT_NE(stream, nullptr);
  char field[3];
  ASSERT_EQ(DosReadToken(stream, field, sizeof field), TokenRead::kToken);
  EXPECT_EQ(std::string(field), "05");
  ASSERT_TRUE(DosRewind(stream));
  EXPECT_TRUE(DosWrite(stream, "07", 2));
  EXPECT_TRUE(DosClose(stream));
  // What was written is the memory's: the next open reads it, the folder stays empty.
  stream = DosOpen(name.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(DosReadToken(stream, field, sizeof field), TokenRead::kToken);
  EXPECT_EQ(std::string(field), "07");
  EXPECT_TRUE(DosClose(stream));
  EXPECT_TRUE(fs::is_empty(folder));
  // Another file takes its place in memory; the name of the first one is the disk's again.
  ASSERT_TRUE(DosProvideFile((folder / "OTHER.cfg").string().c_str(), "", 0));
  EXPECT_EQ(DosLookUp(name.c_str()), DosEntry::kMissing);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pc
