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

// Each test writes its inputs into the folder of the fixture, runs the flashtx binary there as a
// separate process, and judges it by exit status, printed text and what the folder holds
// afterwards. Convert runs it through a shell; the signal test forks and execs it directly. Names
// lists the whole folder, so a leftover of a failed run shows up as an extra line.
class ImageConvertTest : public support::FolderTest {
 protected:
  ImageConvertTest() : FolderTest("flashtx-convert") {}

  // Runs inside the folder, so arguments and messages carry bare file names. A hang ends after 30
  // seconds with the status of timeout, 124, which no test here expects.
  support::Outcome Convert(const std::string& arguments) const {
    return support::RunCommand("cd '" + folder_.string() +
                               "' && timeout 30 '" FLASHTX_BINARY "' --convert " + arguments +
                               " </dev/null");
  }
  // The names in the folder, sorted, one a line.
  std::string Names() const {
    // With -A names that start with a dot are listed too, so a hidden temporary file cannot go
    // unnoticed. The expected lists put upper case before lower case, as byte order does.
    return support::RunCommand("ls -A '" + folder_.string() + "'").output;
  }
};

TEST_F(ImageConvertTest, EachInputTheDeviceCannotTakeIsRefusedWithItsPlace) {
  // Fills 0x0000 to 0x0003, so the byte at 0x0002 in the overlap case collides with it.
  const std::string s1 = Record('1', 0x0000, {1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string input;
    const char* options;
    const char* reason;
  };
  // In the last case 16 bytes from 0xFFF8 would end at 0x10007: the first 8 fit, and the message
  // names only the part above 0xFFFF.
  for (const Case& c : {
           // The S0 header is not a data record, so one record stands against the 2 that S5
           // claims.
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
    // The first newline must be the last character, which means exactly one line. Empty output
    // would pass here, since both sides wrap to npos, but it fails the check of the reason above.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_EQ(Names(), "in.txt\n") << "a file was left behind";
  }
  // With --start the end record takes the address given.
  WriteFile("in.txt", s1 + "\n" + Record('8', 0x012345, {}, 3) + "\n");
  // The same input was refused as the "start" case; only the option differs.
  EXPECT_EQ(Convert("--start 0x10 in.txt OUT.PPR").status, 0);
  EXPECT_EQ(ReadFile("OUT.PPR"), s1 + "\r\n" + Record('9', 0x0010, {}) + "\r\n");
}

TEST_F(ImageConvertTest, TheOutputIsAnImageNameAndNeverTheInput) {
  WriteFile("IN.PPR", Record('1', 0, {1}) + "\n");
  const std::string before = ReadFile("IN.PPR");
  const support::Outcome name = Convert("IN.PPR out.srec");
  EXPECT_EQ(name.status, 5) << name.output;
  // Another spelling of the same path, so comparing the two arguments as text would not be enough.
  const support::Outcome same = Convert("IN.PPR ./IN.PPR");
  EXPECT_EQ(same.status, 64) << same.output;
  // A hard link is a second name for the same file, which even resolved paths do not reveal.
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
  // In the end record the count 03 and address 0000 add up to 0x03, whose complement is the
  // checksum FC.
  const std::string image = Record('1', 0, {1, 2, 3}) + "\r\nS9030000FC\r\n";
  // The 0644 of the first row is 0666 less a umask of 022; 0640 in the second differs from it, so
  // a kept mode can be told from a fresh one.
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
         // Written before the chmod, because 0444 would stop an ordinary user from opening it for
         // writing.
         std::ofstream(out) << "old";
         chmod(out.c_str(), 0444);
       },
       74, "flashtx: OUT.PPR: is read-only", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the link, FIFO or read-only file of the previous case, which would otherwise stand in
    // the way of the next.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    WriteFile("in.bin", std::string("\x01\x02\x03", 3));
    WriteFile("other.txt", "kept");
    c.make(folder_ / "OUT.PPR");
    struct stat before {};
    // lstat looks at a link itself, not its target. With nothing there it fails and leaves the
    // zeros, which only the refused cases read.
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
      // The same inode shows that the entry was not swapped for a new one of equal type and mode.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Nothing but what was there before.
    EXPECT_EQ(Names(), "OUT.PPR\nin.bin\nother.txt\n");
  }
}

// A file size limit, or a signal at any moment, leaves either the whole image or nothing under
// the output's name, and never a temporary name.
TEST_F(ImageConvertTest, WhateverEndsTheConversionLeavesNoTemporaryName) {
  // 60000 bytes end at 0xEA5F, still within 16-bit addresses.
  std::string data(60000, '\0');
  for (std::size_t at = 0; at < data.size(); ++at) data[at] = static_cast<char>(at * 7);
  WriteFile("big.bin", data);
  // The limit holds only for the shell of this command and its children. Two hex digits a byte
  // make the image over 120000 characters, far beyond it.
  const support::Outcome limited =
      support::RunCommand("cd '" + folder_.string() +
                          "' && ulimit -f 10 && '" FLASHTX_BINARY "' --convert big.bin BIG.PPR");
  EXPECT_EQ(limited.status, 74) << limited.output;
  EXPECT_NE(limited.output.find("flashtx: BIG.PPR: File too large"), std::string::npos)
      << limited.output;
  EXPECT_EQ(Names(), "big.bin\n");
  ASSERT_EQ(Convert("big.bin WHOLE.PPR").status, 0);
  const std::string whole = ReadFile("WHOLE.PPR");
  // SIGKILL cannot be caught, so no handler can tidy up after it.
  for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
    for (int delay_us = 0; delay_us <= 30000; delay_us += 3000) {
      SCOPED_TRACE(std::to_string(signal_number) + " after " + std::to_string(delay_us) + " us");
      // Without this a whole image from an earlier round could pass for the result of this one.
      std::filesystem::remove(folder_ / "BIG.PPR");
      const pid_t pid = fork();
      if (pid == 0) {
        // _exit keeps the child from running the exit handlers and flushing the buffers it copied
        // from the test process.
        if (chdir(folder_.c_str()) != 0) _exit(126);
        execl(FLASHTX_BINARY, FLASHTX_BINARY, "--convert", "big.bin", "BIG.PPR",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      usleep(delay_us);
      // A child that has already finished keeps its pid until waitpid, so the signal cannot hit
      // another process.
      kill(pid, signal_number);
      int status = 0;
      waitpid(pid, &status, 0);
      // A program that catches the signal may exit with 128 plus its number, 143 for SIGTERM. The
      // 126 and 127 of a failed start match neither this nor 0.
      const bool ended_by_signal =
          WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_number);
      EXPECT_TRUE(ended_by_signal || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      // The folder decides, not the status, since a signal may arrive after the image is already
      // in place.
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
  // S1, count, address, data and checksum take 2 + 2 + 4 + 188 + 2 = 198 characters; 95 bytes
  // would need 200.
  EXPECT_EQ(Convert("--record-size 94 in.bin OUT.PPR").status, 0);
  const std::string image = ReadFile("OUT.PPR");
  EXPECT_EQ(image.find("\r\n"), 198u);  // 94 bytes: 198 characters and CR LF
  EXPECT_EQ(Convert("--record-size 95 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 0 in.bin OUT.PPR").status, 64);
  EXPECT_EQ(Convert("--record-size 16 in.bin OUT.PPR").status, 0);
  // 2 + 2 + 4 + 32 + 2 = 42 characters for 16 bytes.
  EXPECT_EQ(ReadFile("OUT.PPR").find("\r\n"), 42u);
}

}  // namespace
