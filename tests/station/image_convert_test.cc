// flashtx --convert on small inputs, the real program: what it refuses and why, and that the
// output is written whole under its own name or not at all, never over the input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

using srecord_image::Record;

// Runs the converter as a child process in a folder of its own and judges it by exit status,
// printed text and what the folder then holds. The tests write an input with WriteFile, start the
// program through Convert, then read the result with ReadFile or list the folder with Names.
// Refusals are compared with an exact status, so a crash or a timeout does not pass for one.
class ImageConvertTest : public support::FolderTest {
 protected:
  ImageConvertTest() : FolderTest("flashtx-convert") {}

  support::Outcome Convert(const std::string& arguments) const {
    // The cd lets tests pass bare file names, which the messages then repeat. FLASHTX_BINARY is a
    // string literal joined to its neighbours, with shell quotes around the path. A hung run ends
    // with timeout's status 124, which no test here expects.
    return support::RunCommand("cd '" + folder_.string() +
                               "' && timeout 30 '" FLASHTX_BINARY "' --convert " + arguments +
                               " </dev/null");
  }
  // The names in the folder, sorted, one a line.
  std::string Names() const {
    // -A also shows names that begin with a dot, so a hidden temporary file would be noticed.
    return support::RunCommand("ls -A '" + folder_.string() + "'").output;
  }
};

TEST_F(ImageConvertTest, EachInputTheDeviceCannotTakeIsRefusedWithItsPlace) {
  const std::string s1 = Record('1', 0x0000, {1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string input;
    const char* options;
    const char* reason;
  };
  for (const Case& c : {
           Case{"count", Record('0', 0, {'h'}) + "\n" + s1 + "\n" + Record('5', 2, {}) + "\n", "",
                "line 3: the count record says 2 data records, 1 came before it"},
           Case{"after end", s1 + "\nS9030000FC\n" + s1 + "\n", "",
                "line 3: after the end record of line 2"},
           Case{"start", s1 + "\n" + Record('8', 0x012345, {}, 3) + "\n", "",
                "line 2: start address 0x12345 does not fit an S9 record: give --start ADDR"},
           Case{"overlap", s1 + "\n" + Record('1', 0x0002, {9}) + "\n", "",
                "line 2: data at 0x0002 was given before by line 1"},
           Case{"no data", Record('0', 0, {'h'}) + "\n", "", "holds no data"},
           Case{"not a record", s1 + "\nhello\n", "--from srec", "line 2: not an S-record"},
           Case{"hex type", ":00000006FA\n", "", "line 1: record type 0x06 unknown"},
           Case{"hex above", ":020000040001F9\n:0100000011EE\n:00000001FF\n", "",
                "line 2: data at 0x10000 lies above 0xFFFF"},
           Case{"binary at", std::string(16, 'x'), "--address 0xFFF8",
                "data at 0x10000-0x10007 lies above 0xFFFF"},
       }) {
    SCOPED_TRACE(c.name);
    WriteFile("in.txt", c.input);
    const support::Outcome run = Convert(std::string(c.options) + " in.txt OUT.PPR");
    EXPECT_EQ(run.status, 7) << run.output;
    // One line on standard error, the place and the reason first.
    EXPECT_EQ(run.output.rfind(std::string("flashtx: in.txt: ") + c.reason, 0), 0u) << run.output;
    // The first line break must be the last character. Empty output would pass here, as npos
    // equals size() - 1 for size 0, but the prefix check before it rules that out.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_EQ(Names(), "in.txt\n") << "a file was left behind";
  }
  // With --start the end record takes the address given.
  WriteFile("in.txt", s1 + "\n" + Record('8', 0x012345, {}, 3) + "\n");
  EXPECT_EQ(Convert("--start 0x10 in.txt OUT.PPR").status, 0);
  EXPECT_EQ(ReadFile("OUT.PPR"), s1 + "\r\n" + Record('9', 0x0010, {}) + "\r\n");
}

TEST_F(ImageConvertTest, TheOutputIsAnImageNameAndNeverTheInput) {
  WriteFile("IN.PPR", Record('1', 0, {1}) + "\n");
  const std::string before = ReadFile("IN.PPR");
  const support::Outcome name = Convert("IN.PPR out.srec");
  EXPECT_EQ(name.status, 5) << name.output;
  const support::Outcome same = Convert("IN.PPR ./IN.PPR");
  EXPECT_EQ(same.status, 64) << same.output;
  // A hard link is another name for the same file, so comparing paths, even normalised ones, would
  // miss it.
  std::filesystem::create_hard_link(folder_ / "IN.PPR", folder_ / "LINK.PPR");
  EXPECT_EQ(Convert("IN.PPR LINK.PPR").status, 64);
  EXPECT_EQ(ReadFile("IN.PPR"), before);
  const support::Outcome missing = Convert("NONE.bin OUT.PPR");
  EXPECT_EQ(missing.status, 4) << missing.output;
  const support::Outcome folder = Convert("IN.PPR nowhere/OUT.PPR");
  EXPECT_EQ(folder.status, 74) << folder.output;
  EXPECT_EQ(Names(), "IN.PPR\nLINK.PPR\n");
}

TEST_F(ImageConvertTest, ASymbolicLinkAtTheOutputIsReplacedAndWhatItPointsToKept) {
  WriteFile("in.bin", std::string("\x01\x02\x03", 3));
  WriteFile("other.txt", "kept");
  std::filesystem::create_symlink(folder_ / "other.txt", folder_ / "OUT.PPR");
  const support::Outcome run = Convert("in.bin OUT.PPR");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "flashtx: OUT.PPR: 3 data bytes at 0x0000-0x0002 in 1 S1 records, start address "
            "0x0000, from binary in.bin\n");
  // Writing through the link would have left it in place and changed other.txt.
  EXPECT_FALSE(std::filesystem::is_symlink(folder_ / "OUT.PPR"));
  EXPECT_EQ(ReadFile("other.txt"), "kept");
  EXPECT_EQ(ReadFile("OUT.PPR"), Record('1', 0, {1, 2, 3}) + "\r\nS9030000FC\r\n");
}

TEST_F(ImageConvertTest, RecordsHoldTheSizeAskedForUpToALineOf199Characters) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i));
  WriteFile("in.bin", data);
  EXPECT_EQ(Convert("--record-size 94 in.bin OUT.PPR").status, 0);
  const std::string image = ReadFile("OUT.PPR");
  EXPECT_EQ(image.find("\r\n"), 198u);  // 94 bytes: 198 characters and CR LF
  // 95 bytes would take 2 + 2 + 4 + 190 + 2 = 200 characters for type, count, address, data and
  // checksum, one over the limit.
  EXPECT_EQ(Convert("--record-size 95 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 0 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 16 in.bin OUT.PPR").status, 0);
  // OUT.PPR exists from the 94-byte run, so 42 instead of 198 shows it was replaced: 2 + 2 + 4 +
  // 32 + 2 characters for 16 bytes.
  EXPECT_EQ(ReadFile("OUT.PPR").find("\r\n"), 42u);
}

}  // namespace
