// The real program in a pseudo-terminal: the setup file's create prompt, the editor driven by
// terminal key sequences, and the file's bytes on disk afterwards. Both serial ports are the
// simulated device, so no hardware is needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/virtual_terminal.h"
#include "run/run_driver.h"
#include "support/default_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds one wait, not a whole test: each call of WaitForText or WaitForExit computes a new
// deadline from it.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr char kDeleteSequence[] = "\x1b[3~";
constexpr char kRightSequence[] = "\x1b[C";
constexpr char kDownSequence[] = "\x1b[B";
// The same byte opens each sequence above, so the bytes of a sequence go out together in one Send.
constexpr char kEscape[] = "\x1b";

// Owns the child process and the master side of its pseudo-terminal. No thread reads in the
// background: output reaches terminal_ only while WaitForText or WaitForExit is pumping, so Screen
// shows the state as of the last wait.
class ProgramInTerminal {
 public:
  ProgramInTerminal(const fs::path& folder, std::vector<std::string> arguments) {
    // Inserted in front, so the binary's path becomes argv[0] and the caller's arguments follow
    // the port options.
    arguments.insert(arguments.begin(), {FLASHTX_BINARY, "--com1", "sim", "--com2", "sim"});
    // Must match the size of terminal_ below, or the program would lay out its screen for other
    // dimensions than the ones it is read back with.
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    // Returns in both processes: 0 in the child, whose standard streams are now the terminal, and
    // the child's pid in the parent. A failure gives -1, which started() reports.
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // The tests name the image without a folder and look for BOOT.cfg in this one, so the child
      // has to run here. _exit skips the exit handlers and stdio buffers copied from the test
      // process.
      if (chdir(folder.c_str()) != 0) _exit(127);
      setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      // The pointers borrow from the strings in arguments, which stay alive until execv replaces
      // the process; execv needs the null pointer at the end.
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ProgramInTerminal() {
    // A child that WaitForExit has already reaped must not be signalled, since its pid may belong
    // to another process by then. Otherwise waitpid after the kill keeps a zombie from staying
    // behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }

  void Send(const std::string& bytes) {
    // A short write fails too. The assertion leaves only Send, not the test that called it.
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads the program's output until some row of the screen shows the text.
  bool WaitForText(const std::string& text) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      // The screen is searched before anything is read, so text still showing from an earlier step
      // matches at once. Text that wraps over two rows is not found.
      for (int row = 0; row < terminal_.Rows(); ++row) {
        if (terminal_.RowText(row).find(text) != std::string::npos) return true;
      }
      if (!Pump(50)) break;
    }
    return false;
  }

  // The exit status, or -1 when the program did not end in time.
  int WaitForExit() {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps this from blocking, so the loop can go on draining output; a child stuck
      // writing to a full terminal could never end.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      Pump(50);
    }
    return -1;
  }

  std::string Screen() const {
    std::string text;
    for (int row = 0; row < terminal_.Rows(); ++row) text += terminal_.RowText(row) + "\n";
    return text;
  }

 private:
  // False when the terminal has closed.
  bool Pump(int milliseconds) {
    pollfd descriptor{master_, POLLIN, 0};
    // A timeout counts as still open, so the caller's deadline decides when to give up.
    if (poll(&descriptor, 1, milliseconds) <= 0) return true;
    char buffer[4096];
    const ssize_t count = read(master_, buffer, sizeof buffer);
    // On Linux a read from the master fails once the child's side is closed, so an error means the
    // end just as 0 does.
    if (count <= 0) return false;
    terminal_.Feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  host::testing::VirtualTerminal terminal_{25, 80};
};

class SetupTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "setup_terminal_XXXXXX").string();
    // mkdtemp writes the final name over the X's in the buffer. Each test gets a new, empty
    // folder, so no setup file exists unless the test writes one.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string SetupBytes() const {
    std::ifstream in(folder_ / "BOOT.cfg", std::ios::binary);
    // A missing file also gives an empty string, so tests that care about existence have to ask
    // the file system.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
};

TEST_F(SetupTerminalTest, MissingFileCreatedEditedAndSaved) {
  ProgramInTerminal program(folder_, {"BOOT.PPR"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForText("SETUP FILE NOT FOUND")) << program.Screen();
  ASSERT_TRUE(program.WaitForText("  CREATE (Y/N) ? ")) << program.Screen();
  program.Send("y\r");
  ASSERT_TRUE(program.WaitForText("<DELETE> MODIFY     <ESC> EXIT")) << program.Screen();
  EXPECT_EQ(SetupBytes(), support::kDefaultSetupFile);

  program.Send(kDeleteSequence);
  ASSERT_TRUE(program.WaitForText("SELECT")) << program.Screen();
  program.Send(kRightSequence);  // the numeric entry: peripheral 0 becomes 1
  ASSERT_TRUE(program.WaitForText("PERIPHERICAL NUMBER.?   1")) << program.Screen();
  program.Send(kDownSequence);  // stores it and selects the baud rate
  program.Send(kRightSequence);
  // Seeing the new rate proves that both keys were handled before ESC leaves the editor.
  ASSERT_TRUE(program.WaitForText("19200")) << program.Screen();
  program.Send(kEscape);
  // The run goes on to the transmitter screen with the saved settings.
  ASSERT_TRUE(program.WaitForText("PRESS ESC TO EXIT")) << program.Screen();
  // 01 is the peripheral number entered above and 04 the entry shown as 19200. The last byte,
  // 0x1a, is the DOS end-of-file mark.
  EXPECT_EQ(SetupBytes(), std::string("01 04 00 00 00 0\r\n\x1a"));

  program.Send(kEscape);
  const int status = program.WaitForExit();
  // The folder holds no BOOT.PPR, so the run may end on the ESC or on the missing image; either
  // status is accepted.
  EXPECT_TRUE(status == kExitAborted || status == kExitImageMissing) << status;
  EXPECT_EQ(SetupBytes(), std::string("01 04 00 00 00 0\r\n\x1a"));
}

TEST_F(SetupTerminalTest, MissingFileDeclinedEndsTheRunWithoutAFile) {
  ProgramInTerminal program(folder_, {"BOOT.PPR"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForText("  CREATE (Y/N) ? ")) << program.Screen();
  program.Send("n\r");
  EXPECT_EQ(program.WaitForExit(), kExitSetupDeclined);
  EXPECT_FALSE(fs::exists(folder_ / "BOOT.cfg"));
}

TEST_F(SetupTerminalTest, SetupSwitchRunsTheEditorOnceAndGoesOn) {
  // Single digits on purpose: leaving the editor without a change still rewrites them in two
  // digits, as the comparison below expects.
  std::ofstream(folder_ / "BOOT.cfg", std::ios::binary) << "5 3 0 0 0 0\r\n\x1a";
  ProgramInTerminal program(folder_, {"BOOT.PPR", "/s"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForText("<DELETE> MODIFY     <ESC> EXIT")) << program.Screen();
  ASSERT_TRUE(program.WaitForText("PERIPHERICAL NUMBER.?   5")) << program.Screen();
  program.Send(kEscape);
  ASSERT_TRUE(program.WaitForText("PRESS ESC TO EXIT")) << program.Screen();
  EXPECT_EQ(SetupBytes(), std::string("05 03 00 00 00 0\r\n\x1a"));
  program.Send(kEscape);
  const int status = program.WaitForExit();
  EXPECT_TRUE(status == kExitAborted || status == kExitImageMissing) << status;
}

}  // namespace
