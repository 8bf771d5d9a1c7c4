// What setup/ owns of the setup's fields for the station: which six fields the editor could
// have written, the file's bytes for six fields, and a look at the setup file before a run
// that reads it as the setup phase will and leaves it as it is.
#include <fstream>
#include <iterator>
#include <string>

#include "setup_fixture.h"

namespace {

using Fields = std::string[6];

TEST(SetupFieldsTest, EachFieldIsOneOfItsItemsValues) {
  const struct {
    Fields fields;
    int invalid;  // the item, or -1
    int highest;  // for that item
  } cases[] = {
      {{"00", "03", "00", "00", "00", "0"}, -1, 0}, {{"99", "04", "02", "01", "01", "1"}, -1, 0},
      {{"AA", "00", "00", "00", "00", "0"}, -1, 0}, {{"AAA", "00", "00", "00", "00", "0"}, 0, 99},
      {{"A", "00", "00", "00", "00", "0"}, 0, 99},  {{"00", "05", "00", "00", "00", "0"}, 1, 4},
      {{"00", "03", "3", "00", "00", "0"}, 2, 2},   {{"00", "03", "00", "2", "00", "0"}, 3, 1},
      {{"00", "03", "00", "00", "-1", "0"}, 4, 1},  {{"00", "03", "00", "00", "00", "7"}, 5, 1},
      {{"00", "03", "00", "00", "00", ""}, 5, 1},   {{"00", "3x", "00", "00", "00", "0"}, 1, 4},
  };
  for (const auto& c : cases) {
    int highest = -1;
    const int invalid = InvalidSetupField(c.fields, highest);
    EXPECT_EQ(invalid, c.invalid) << c.fields[c.invalid < 0 ? 0 : c.invalid];
    if (c.invalid >= 0) {
      EXPECT_EQ(highest, c.highest) << c.invalid;
    }
  }
}

// The names the checks give the items are the editor's labels without their dots.
TEST(SetupFieldsTest, EachItemsNameIsWhatItsLabelSays) {
  for (int item = 0; item < kSetupItemCount; ++item) {
    const std::string label = SetupItems[item].label;
    EXPECT_EQ(label.substr(0, label.find('.')), SetupItemNames[item]) << item;
  }
}

TEST_F(SetupTest, TheFileTextOfSixFieldsLoadsAsThem) {
  const Fields fields = {"05", "01", "02", "01", "01", "1"};
  EXPECT_EQ(SetupFileText(fields), std::string("05 01 02 01 01 1\r\n\x1a"));
  std::ofstream(Path("BOOT.cfg"), std::ios::binary) << SetupFileText(fields);
  char found[kNameSize];
  SetupField read[kSetupFieldCount];
  ASSERT_TRUE(PeekSetupFile(Path("BOOT.cfg").c_str(), found, read));
  for (int field = 0; field < kSetupFieldCount; ++field) EXPECT_EQ(read[field], fields[field]);
}

TEST_F(SetupTest, ALookBeforeTheRunReadsAsTheSetupPhaseAndLeavesTheFileAsItWas) {
  const struct {
    const char* what;
    const char* name;  // under the folder
    std::string bytes;
    bool read;
    std::string fields[6];
  } cases[] = {
      {"the derived name",
       "BOOT.cfg",
       "05 01 02 01 01 1\r\n\x1a",
       true,
       {"05", "01", "02", "01", "01", "1"}},
      {"another case of the extension",
       "BOOT.CFG",
       "05 01 02 01 01 7\r\n\x1a",
       true,
       {"05", "01", "02", "01", "01", "7"}},
      {"fewer fields", "BOOT.cfg", "05 01\r\n\x1a", true, {"05", "01", "", "", "", ""}},
      {"a long token keeps two characters",
       "BOOT.cfg",
       "055 01 02 01 01 1",
       true,
       {"05", "01", "02", "01", "01", "1"}},
      {"a token longer than any setup",
       "BOOT.cfg",
       "05 " + std::string(20000, '1') + " 02 01 01 1",
       false,
       {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("BOOT.cfg"));
    std::filesystem::remove(Path("BOOT.CFG"));
    std::ofstream(Path(c.name), std::ios::binary) << c.bytes;
    char found[kNameSize];
    SetupField read[kSetupFieldCount];
    EXPECT_EQ(PeekSetupFile(Path("BOOT.cfg").c_str(), found, read), c.read) << c.what;
    if (c.read) {
      EXPECT_EQ(std::string(found), Path(c.name)) << c.what;
      for (int field = 0; field < kSetupFieldCount; ++field) {
        EXPECT_EQ(read[field], c.fields[field]) << c.what << " field " << field;
      }
    }
    std::ifstream in(Path(c.name), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.what;
  }
  // No file, or none that is a plain file: the setup phase tells why.
  std::filesystem::remove(Path("BOOT.cfg"));
  std::filesystem::remove(Path("BOOT.CFG"));
  std::filesystem::create_directory(Path("BOOT.cfg"));
  char found[kNameSize];
  SetupField read[kSetupFieldCount];
  EXPECT_FALSE(PeekSetupFile(Path("BOOT.cfg").c_str(), found, read));
  EXPECT_FALSE(PeekSetupFile(Path("NONE.cfg").c_str(), found, read));
}

}  // namespace
