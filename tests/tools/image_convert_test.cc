// flashtx --convert on small inputs, the real program: what it refuses and why, and that the
// output is written whole under its own name or not at all, never over the input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

using srecord_image::Record;

class ImageConvertTest : public support::FolderTest {
 protected:
  ImageConvertTest() : FolderTest("flashtx-convert") {}

  support::Outcome Convert(const std::string& arguments) const {
    return support::RunCommand("cd '" + folder_.string() +
                               "' && timeout 30 '" FLASHTX_BINARY "' --convert " + arguments +
                               " </dev/null");
  }
  // The names in the folder, sorted, one a line.
  std::string Names() const {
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
           Case{"lines ended by CR alone", s1 + "\rS9030000FC\r", "--from srec",
                "line 1: bad hex digit at column 19 (a CR: the lines end in CR alone)"},
           Case{"hex type", ":00000006FA\n", "", "line 1: record type 0x06 unknown"},
           Case{"hex above", ":020000040001F9\n:0100000011EE\n:00000001FF\n", "",
                "line 2: data at 0x10000 lies above 0xFFFF"},
           Case{"binary at", std::string(16, 'x'), "--from binary --address 0xFFF8",
                "data at 0x10000-0x10007 lies above 0xFFFF"},
       }) {
    SCOPED_TRACE(c.name);
    WriteFile("in.txt", c.input);
    const support::Outcome run = Convert(std::string(c.options) + " in.txt OUT.PPR");
    EXPECT_EQ(run.status, 7) << run.output;
    // One line on standard error, the place and the reason first.
    EXPECT_EQ(run.output.rfind(std::string("flashtx: in.txt: ") + c.reason, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_EQ(Names(), "in.txt\n") << "a file was left behind";
  }
  // With --start the end record takes the address given.
  WriteFile("in.txt", s1 + "\n" + Record('8', 0x012345, {}, 3) + "\n");
  EXPECT_EQ(Convert("--start 0x10 in.txt OUT.PPR").status, 0);
  EXPECT_EQ(ReadFile("OUT.PPR"), s1 + "\r\n" + Record('9', 0x0010, {}) + "\r\n");
}

// What --convert reads is what it recognises: an object file is refused with the command that
// makes S-records of it, a byte-order mark and blank lines before the records are skipped,
// lower-case records are refused as objcopy and srec_cat refuse them, S-records with neither a
// count nor an end record are taken for cut short unless --start says the file is whole, a
// Ctrl-Z ends the data as it does for --check and the transfer, and bytes that are no text
// format are a binary only when the name or --from says so.
TEST_F(ImageConvertTest, OnlyWhatItRecognisesIsConverted) {
  const std::string s1 = Record('1', 0x0000, {1, 2, 3, 4});
  const std::string s9 = "S9030000FC";
  const std::string image = s1 + "\r\n" + s9 + "\r\n";
  // An ELF as the linker leaves it, made here; its name says nothing.
  ASSERT_EQ(support::RunCommand("cd '" + folder_.string() +
                                "' && printf 'int main(void){return 0;}' >p.c && "
                                "gcc -c -o program p.c 2>&1 && cp program program.bin")
                .status,
            0);
  struct Case {
    const char* name;
    std::string input;  // empty: the file is already there
    const char* file;
    const char* options;
    int status;
    std::string said;  // the start of standard error's line after "flashtx: FILE: "
  };
  const Case cases[] = {
      {"ELF", "", "program", "", 7,
       "is an ELF object file, not an image's data: make S-records of the program first "
       "(objcopy -O srec program program.srec) and convert those"},
      {"ELF named .bin", "", "program.bin", "", 7, "is an ELF object file"},
      {"ELF given as S-records", "", "program", "--from srec", 7, "is an ELF object file"},
      {"PE (MZ)", "MZ\x90\x00" + std::string(60, '\0'), "boot.exe", "", 7,
       "is a PE/COFF (MZ) executable"},
      {"Mach-O", "\xCF\xFA\xED\xFE" + std::string(28, '\0'), "boot.o", "", 7,
       "is a Mach-O object file"},
      {"ar archive", "!<arch>\nboot.o/         0           0     0     644     4         `\n",
       "boot.a", "", 7, "is an ar archive"},
      {"byte-order mark", "\xEF\xBB\xBF" + image, "in.srec", "", 0, ""},
      {"blank first lines", "\r\n  \n" + image, "in.srec", "", 0, ""},
      {"Intel HEX behind a blank line", "\n:0400000001020304F2\n:00000001FF\n", "in.hex", "", 0,
       ""},
      {"lower-case records",
       "s1070000010203"
       "04ee\ns9030000fc\n",
       "in.srec", "", 7, "line 1: lower-case \"s1\" record: an S-record begins with a capital S"},
      {"cut short", Record('0', 0, {'h'}) + "\n" + s1 + "\n", "in.srec", "", 7,
       "no count record (S5, S6) and no end record (S7, S8, S9): the file may be cut short"},
      {"cut short, whole by --start", Record('0', 0, {'h'}) + "\n" + s1 + "\n", "in.srec",
       "--start 0", 0, ""},
      {"count record, no end record", s1 + "\n" + Record('5', 1, {}) + "\n", "in.srec", "", 0, ""},
      {"trailing Ctrl-Z", image + "\x1A", "in.srec", "", 0, ""},
      {"Ctrl-Z ends the data", s1 + "\r\n" + s9 + "\r\n\x1Agarbage\r\n", "in.srec", "", 0, ""},
      {"text that is no format", "hello\n", "in.txt", "", 7,
       "neither S-records nor Intel HEX: a raw binary is read only with --from binary or under a "
       "name ending in .bin"},
      {"bytes named .bin", std::string("\x01\x02\x03\x04", 4), "in.bin", "", 0, ""},
      {"bytes with --from binary", std::string("\x01\x02\x03\x04", 4), "in.dat", "--from binary", 0,
       ""},
      {"blank text", "\r\n\r\n", "in.srec", "", 7, "holds no data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.input.empty()) WriteFile(c.file, c.input);
    std::filesystem::remove(folder_ / "OUT.PPR");
    const support::Outcome run = Convert(std::string(c.options) + " " + c.file + " OUT.PPR");
    EXPECT_EQ(run.status, c.status) << run.output;
    if (c.status != 0) {
      EXPECT_EQ(run.output.rfind("flashtx: " + std::string(c.file) + ": " + c.said, 0), 0u)
          << run.output;
      EXPECT_FALSE(std::filesystem::exists(folder_ / "OUT.PPR"));
    } else {
      EXPECT_EQ(ReadFile("OUT.PPR"), image) << run.output;
    }
  }
}

TEST_F(ImageConvertTest, TheOutputIsAnImageNameAndNeverTheInput) {
  WriteFile("IN.PPR", Record('1', 0, {1}) + "\nS9030000FC\n");
  const std::string before = ReadFile("IN.PPR");
  const support::Outcome name = Convert("IN.PPR out.srec");
  EXPECT_EQ(name.status, 5) << name.output;
  const support::Outcome same = Convert("IN.PPR ./IN.PPR");
  EXPECT_EQ(same.status, 64) << same.output;
  std::filesystem::create_hard_link(folder_ / "IN.PPR", folder_ / "LINK.PPR");
  EXPECT_EQ(Convert("IN.PPR LINK.PPR").status, 64);
  EXPECT_EQ(ReadFile("IN.PPR"), before);
  const support::Outcome missing = Convert("NONE.bin OUT.PPR");
  EXPECT_EQ(missing.status, 4) << missing.output;
  const support::Outcome folder = Convert("IN.PPR nowhere/OUT.PPR");
  EXPECT_EQ(folder.status, 74) << folder.output;
  EXPECT_EQ(Names(), "IN.PPR\nLINK.PPR\n");
}

// What stands under OUTPUT's name: nothing (created with the umask's mode), a plain file the
// user may write (replaced, its mode kept), or something that is refused and left as it is.
TEST_F(ImageConvertTest, AnExistingOutputIsReplacedOnlyWhenItIsAPlainWritableFile) {
  const std::string image = Record('1', 0, {1, 2, 3}) + "\r\nS9030000FC\r\n";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    int status;
    const char* told;
    unsigned mode;  // of OUT.PPR afterwards, when written
  } cases[] = {
      {"nothing there", [](const std::filesystem::path&) {}, 0, "3 data bytes", 0644},
      {"a plain file",
       [](const std::filesystem::path& out) {
         std::ofstream(out) << "old";
         chmod(out.c_str(), 0640);
       },
       0, "3 data bytes", 0640},
      {"a symbolic link",
       [](const std::filesystem::path& out) { std::filesystem::create_symlink("other.txt", out); },
       74, "flashtx: OUT.PPR: is a symbolic link", 0},
      {"a dangling symbolic link",
       [](const std::filesystem::path& out) {
         std::filesystem::create_symlink("nowhere.PPR", out);
       },
       74, "flashtx: OUT.PPR: is a symbolic link", 0},
      {"a FIFO", [](const std::filesystem::path& out) { mkfifo(out.c_str(), 0644); }, 74,
       "flashtx: OUT.PPR: is a FIFO", 0},
      {"a read-only file",
       [](const std::filesystem::path& out) {
         std::ofstream(out) << "old";
         chmod(out.c_str(), 0444);
       },
       74, "flashtx: OUT.PPR: is read-only", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    WriteFile("in.bin", std::string("\x01\x02\x03", 3));
    WriteFile("other.txt", "kept");
    c.make(folder_ / "OUT.PPR");
    struct stat before {};
    lstat((folder_ / "OUT.PPR").c_str(), &before);
    const support::Outcome run = Convert("in.bin OUT.PPR");
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.told), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile("other.txt"), "kept");
    struct stat after {};
    ASSERT_EQ(lstat((folder_ / "OUT.PPR").c_str(), &after), 0);
    if (c.status == 0) {
      EXPECT_EQ(ReadFile("OUT.PPR"), image);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Nothing but what was there before.
    EXPECT_EQ(Names(), "OUT.PPR\nin.bin\nother.txt\n");
  }
}

// A file size limit, or a signal at any moment, leaves either the whole image or nothing under
// the output's name, and never a temporary name.
TEST_F(ImageConvertTest, WhateverEndsTheConversionLeavesNoTemporaryName) {
  std::string data(60000, '\0');
  for (std::size_t at = 0; at < data.size(); ++at) data[at] = static_cast<char>(at * 7);
  WriteFile("big.bin", data);
  const support::Outcome limited =
      support::RunCommand("cd '" + folder_.string() +
                          "' && ulimit -f 10 && '" FLASHTX_BINARY "' --convert big.bin BIG.PPR");
  EXPECT_EQ(limited.status, 74) << limited.output;
  EXPECT_NE(limited.output.find("flashtx: BIG.PPR: File too large"), std::string::npos)
      << limited.output;
  EXPECT_EQ(Names(), "big.bin\n");
  ASSERT_EQ(Convert("big.bin WHOLE.PPR").status, 0);
  const std::string whole = ReadFile("WHOLE.PPR");
  for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
    for (int delay_us = 0; delay_us <= 30000; delay_us += 3000) {
      SCOPED_TRACE(std::to_string(signal_number) + " after " + std::to_string(delay_us) + " us");
      std::filesystem::remove(folder_ / "BIG.PPR");
      const pid_t pid = fork();
      if (pid == 0) {
        if (chdir(folder_.c_str()) != 0) _exit(126);
        execl(FLASHTX_BINARY, FLASHTX_BINARY, "--convert", "big.bin", "BIG.PPR",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      usleep(delay_us);
      kill(pid, signal_number);
      int status = 0;
      waitpid(pid, &status, 0);
      const bool ended_by_signal =
          WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_number);
      EXPECT_TRUE(ended_by_signal || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      const std::string names = Names();
      if (names == "BIG.PPR\nWHOLE.PPR\nbig.bin\n") {
        EXPECT_EQ(ReadFile("BIG.PPR"), whole);
      } else {
        EXPECT_EQ(names, "WHOLE.PPR\nbig.bin\n");
      }
    }
  }
}

TEST_F(ImageConvertTest, RecordsHoldTheSizeAskedForUpToALineOf199Characters) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i));
  WriteFile("in.bin", data);
  EXPECT_EQ(Convert("--record-size 94 in.bin OUT.PPR").status, 0);
  const std::string image = ReadFile("OUT.PPR");
  EXPECT_EQ(image.find("\r\n"), 198u);  // 94 bytes: 198 characters and CR LF
  EXPECT_EQ(Convert("--record-size 95 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 0 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 16 in.bin OUT.PPR").status, 0);
  EXPECT_EQ(ReadFile("OUT.PPR").find("\r\n"), 42u);
}

}  // namespace
