// The real program in a real pseudo-terminal of 80x25, read back through a terminal emulator:
// the title screen and its message boxes, the options that never draw, a whole transfer to the
// built-in simulated device, and the terminal given back after a signal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/pty_screen.h"
#include "version.h"

namespace {

using pty_screen::Result;
using pty_screen::Script;

constexpr char kBanner1[] = "        ZELT FLASH FILE TRANSMITTER        ";
constexpr char kBanner2[] = "         VERSION 1.02   (19-01-95)         ";
constexpr char kWrongExtension[] = "       WRONG EXTENSION       ";
constexpr char kPressAKey[] = "      !! PRESS A KEY !!      ";
constexpr char kPressEsc[] = "             PRESS ESC TO EXIT             ";
constexpr char kFileMissing[] = "      FILE DON'T EXIST       ";
constexpr char kComplete[] = "    FILE TRANSFER COMPLETE   ";
// Four data records and the end record.
constexpr char kImage[] =
    "S1130000000102030405060708090A0B0C0D0E0F74\r\n"
    "S1130010101112131415161718191A1B1C1D1E1F64\r\n"
    "S1130020202122232425262728292A2B2C2D2E2F54\r\n"
    "S1130030303132333435363738393A3B3C3D3E3F44\r\n"
    "S9030000FC\r\n";

// The reverse-video marks of a whole row with exactly columns first to last marked.
std::string MarkedOnly(int first, int last) {
  std::string marks(80, '.');
  for (int column = first; column <= last; ++column) marks[column - 1] = 'R';
  return marks;
}

class FlashtxTerminalTest : public support::FolderTest {
 protected:
  FlashtxTerminalTest() : FolderTest("flashtx_e2e") {}

  Result Run(const Script& script, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), FLASHTX_BINARY);
    return script.Run(arguments, folder_.string());
  }

  // The title screen as step 8 of a run leaves it: banner, frame and the exit hint. On a
  // terminal of 24 rows, PC row r is shown on row r - 1 (shift 1).
  static void ExpectTitleScreen(const pty_screen::Picture& screen, int shift = 0) {
    EXPECT_EQ(screen.Text(2 - shift, 18, 43), kBanner1);
    EXPECT_EQ(screen.Text(3 - shift, 18, 43), kBanner2);
    EXPECT_EQ(screen.reverse.at(1 - shift), MarkedOnly(18, 60));
    EXPECT_EQ(screen.reverse.at(2 - shift), MarkedOnly(18, 60));
    std::string edge;
    for (int i = 0; i < 41; ++i) edge += "─";
    EXPECT_EQ(screen.Text(5 - shift, 18, 43), "┌" + edge + "┐");
    EXPECT_EQ(screen.Text(16 - shift, 18, 43), "└" + edge + "┘");
    for (int row = 6; row <= 15; ++row) {
      EXPECT_EQ(screen.Text(row - shift, 18, 1), "│") << "row " << row;
      EXPECT_EQ(screen.Text(row - shift, 60, 1), "│") << "row " << row;
    }
  }
};

TEST_F(FlashtxTerminalTest, NoArgumentShowsWrongExtensionUntilAKeyThenExitsFive) {
  Script script;
  script.Wait(kPressAKey).Dump("box").Modes("running").Send("x").WaitBlank().WaitExit();
  const Result result = Run(script, {});
  ASSERT_TRUE(result.ok) << result.Describe();
  ASSERT_TRUE(result.dumps.count("box"));
  const pty_screen::Picture& box = result.dumps.at("box");
  ExpectTitleScreen(box);
  EXPECT_EQ(box.Text(14, 25, 29), kWrongExtension);
  EXPECT_EQ(box.Text(15, 25, 29), kPressAKey);
  EXPECT_EQ(box.reverse.at(13), MarkedOnly(25, 53));
  EXPECT_EQ(box.reverse.at(14), MarkedOnly(25, 53));
  // No exit hint and no file name on this ending.
  EXPECT_FALSE(box.Contains("PRESS ESC TO EXIT"));
  EXPECT_FALSE(box.Contains("FILE NAME"));
  // The program had the terminal in its own mode while it ran.
  ASSERT_TRUE(result.modes.count("running"));
  EXPECT_FALSE(result.modes.at("running").echo);
  EXPECT_FALSE(result.modes.at("running").icanon);

  EXPECT_EQ(result.exit_code, 5) << result.Describe();
  EXPECT_TRUE(result.final_screen.Blank()) << result.Describe();
  ASSERT_TRUE(result.final_modes.has_value());
  EXPECT_TRUE(result.final_modes->echo);
  EXPECT_TRUE(result.final_modes->icanon);
}

TEST_F(FlashtxTerminalTest, WrongExtensionWithAFileThatExistsStillEndsWithFive) {
  WriteFile("BOOT.TXT", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait(kWrongExtension).Key("Enter").WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.TXT"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_TRUE(result.final_screen.Blank()) << result.Describe();
}

TEST_F(FlashtxTerminalTest, HelpAndVersionPrintAndExitWithoutDrawing) {
  struct Case {
    const char* option;
    const char* shown;
  };
  const Case cases[] = {
      {"--help", "  5   wrong extension, no image argument"},
      // The help is longer than the screen: its end is what stays in view.
      {"--help", "  128+N  ended by signal N"},
      {"--version", "flashtx " FLASHTX_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Script script;
    script.WaitExit();
    const Result result = Run(script, {c.option, "BOOT.PPR"});
    ASSERT_TRUE(result.ok) << result.Describe();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.final_screen.Contains(c.shown)) << result.Describe();
    // The screen was never taken over: no banner, nothing cleared away.
    EXPECT_FALSE(result.final_screen.Contains("ZELT FLASH FILE TRANSMITTER"));
    EXPECT_EQ(result.standard_error, "");
  }
}

TEST_F(FlashtxTerminalTest, UnknownOptionExitsSixtyFourWithUsageOnStandardError) {
  Script script;
  script.WaitExit();
  const Result result = Run(script, {"--bogus", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 64);
  EXPECT_NE(result.standard_error.find("--bogus"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find("usage: flashtx"), std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(result.final_screen.Blank()) << result.Describe();
}

TEST_F(FlashtxTerminalTest, TransferToTheSimulatedDeviceCompletesAndExitsZero) {
  // 20 characters: shown as two full stops and the last 16.
  const std::string name = "FLASH_IMAGE_0001.PPR";
  WriteFile(name, kImage);
  WriteFile("FLASH_IMAGE_0001.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait("PRESS ESC TO EXIT")
      .Dump("title")
      .Wait("FILE NAME : ", 10)
      .Dump("name")
      .Wait(kComplete, 10)
      .Dump("complete")
      .Send("x")
      .WaitBlank()
      .WaitExit();
  const Result result = Run(script, {"--com1", "sim", name});
  ASSERT_TRUE(result.ok) << result.Describe();

  const pty_screen::Picture& title = result.dumps.at("title");
  ExpectTitleScreen(title);
  EXPECT_EQ(title.Text(17, 18, 43), kPressEsc);
  EXPECT_EQ(title.reverse.at(16), MarkedOnly(37, 39));

  const pty_screen::Picture& shown = result.dumps.at("name");
  EXPECT_EQ(shown.Text(7, 28, 12), "FILE NAME : ");
  EXPECT_EQ(shown.Text(7, 40, 19), "..H_IMAGE_0001.PPR ");

  const pty_screen::Picture& complete = result.dumps.at("complete");
  EXPECT_EQ(complete.Text(14, 25, 29), kComplete);
  EXPECT_EQ(complete.Text(15, 25, 29), kPressAKey);
  EXPECT_EQ(complete.reverse.at(13), MarkedOnly(25, 53));

  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_TRUE(result.final_screen.Blank());
  ASSERT_TRUE(result.final_modes.has_value());
  EXPECT_TRUE(result.final_modes->echo);
  EXPECT_TRUE(result.final_modes->icanon);
}

TEST_F(FlashtxTerminalTest, MissingImageIsReportedAfterTheConnectionAndExitsFour) {
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait("DEVICE CONNECTED", 5)
      .Wait(kFileMissing, 10)
      .Dump("missing")
      .Send("x")
      .WaitBlank()
      .WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  const pty_screen::Picture& missing = result.dumps.at("missing");
  ExpectTitleScreen(missing);
  EXPECT_EQ(missing.Text(14, 25, 29), kFileMissing);
  EXPECT_EQ(missing.reverse.at(13), MarkedOnly(25, 53));
  EXPECT_FALSE(missing.Contains("FILE NAME"));
  EXPECT_EQ(result.exit_code, 4) << result.Describe();
  EXPECT_TRUE(result.final_screen.Blank());
}

TEST_F(FlashtxTerminalTest, EscDuringTheConnectionEndsWithThreeAndAClearedScreen) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait("SENDING A RESET TO THE DEVICE").Key("Esc").WaitBlank().WaitExit();
  const Result result = Run(script, {"--com1", "sim:silent-resets=all", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 3) << result.Describe();
  EXPECT_TRUE(result.final_screen.Blank());
}

TEST_F(FlashtxTerminalTest, SignalDuringTheConnectionRestoresTheTerminal) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  struct Case {
    const char* signal;
    int status;
  };
  for (const Case& c : {Case{"TERM", 143}, Case{"INT", 130}, Case{"HUP", 129}, Case{"QUIT", 131}}) {
    SCOPED_TRACE(c.signal);
    Script script;
    script.Wait("SENDING A RESET TO THE DEVICE").Modes("running").Signal(c.signal).WaitExit();
    const Result result = Run(script, {"--com1", "sim:silent-resets=all", "BOOT.PPR"});
    ASSERT_TRUE(result.ok) << result.Describe();
    EXPECT_EQ(result.exit_code, c.status) << result.Describe();
    ASSERT_TRUE(result.modes.count("running"));
    EXPECT_FALSE(result.modes.at("running").echo);
    EXPECT_FALSE(result.modes.at("running").icanon);
    ASSERT_TRUE(result.final_modes.has_value());
    EXPECT_TRUE(result.final_modes->echo);
    EXPECT_TRUE(result.final_modes->icanon);
    EXPECT_TRUE(result.final_screen.Blank()) << result.Describe();
  }
}

// The whole transfer on the terminals people open: 80x25 and 80x24 (xterm's default, which
// shows PC rows 2 to 25), in a UTF-8 locale and in the C locale (the frame in the terminal's
// line drawing).
struct WindowCase {
  const char* name;
  int rows;
  const char* locale;
};

void PrintTo(const WindowCase& test, std::ostream* out) {
  *out << test.name;
}

class FlashtxWindowTest : public FlashtxTerminalTest,
                          public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FlashtxWindowTest, WholeTransferShows) {
  const WindowCase& test = GetParam();
  const int shift = 25 - test.rows;
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Size(test.rows, 80)
      .Env("LC_ALL", test.locale)
      .Wait("PRESS ESC TO EXIT")
      .Dump("title")
      .Wait(kComplete, 10)
      .Dump("complete")
      .Send("x")
      .WaitBlank()
      .WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  ExpectTitleScreen(result.dumps.at("title"), shift);
  const pty_screen::Picture& complete = result.dumps.at("complete");
  ExpectTitleScreen(complete, shift);
  EXPECT_EQ(complete.Text(7 - shift, 28, 21), "FILE NAME : BOOT.PPR ");
  EXPECT_EQ(complete.Text(14 - shift, 25, 29), kComplete) << complete.Dump();
  EXPECT_EQ(complete.Text(15 - shift, 25, 29), kPressAKey);
  EXPECT_EQ(complete.reverse.at(13 - shift), MarkedOnly(25, 53));
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_TRUE(result.final_screen.Blank());
}

INSTANTIATE_TEST_SUITE_P(Windows, FlashtxWindowTest,
                         ::testing::Values(WindowCase{"Utf8At80x25", 25, "C.UTF-8"},
                                           WindowCase{"Utf8At80x24", 24, "C.UTF-8"},
                                           WindowCase{"CLocaleAt80x25", 25, "C"},
                                           WindowCase{"CLocaleAt80x24", 24, "C"}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.name);
                         });

// Below 80x24 nothing runs unseen: the notice waits, what is typed is discarded, and the run
// starts once the window is big enough.
TEST_F(FlashtxTerminalTest, SmallWindowWaitsAndDiscardsWhatIsTyped) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Size(20, 60)
      .Wait("at least 80x24")
      .Dump("notice")
      .Key("Delete")
      .Key("Right")
      .Key("Enter")
      .Sleep(0.5)
      .Resize(25, 80)
      .Wait("<DELETE> MODIFY")
      .Dump("editor")
      .Signal("TERM")
      .WaitExit();
  const Result result = Run(script, {"--com1", "sim", "BOOT.PPR", "/S"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_TRUE(result.dumps.at("notice").Contains("this one is 60x20"));
  // The editor shows the setup unchanged and has not started modifying.
  EXPECT_FALSE(result.dumps.at("editor").Contains("SELECT")) << result.dumps.at("editor").Dump();
  EXPECT_EQ(result.exit_code, 143) << result.Describe();
  std::ifstream saved(folder_ / "BOOT.cfg", std::ios::binary);
  const std::string setup(std::istreambuf_iterator<char>(saved), {});
  EXPECT_EQ(setup.substr(0, 18), support::kDefaultSetupLine + "\r\n")
      << "the baud rate was not changed";
}

TEST_F(FlashtxTerminalTest, EscOrCtrlCAtTheNoticeEndBeforeAnythingIsSent) {
  WriteFile("BOOT.PPR", kImage);
  struct Case {
    const char* key;
    int status;
  };
  for (const Case& c : {Case{"Esc", 3}, Case{"Ctrl-C", 130}}) {
    SCOPED_TRACE(c.key);
    Script script;
    script.Size(20, 60).Wait("at least 80x24").Key(c.key).WaitExit();
    const Result result =
        Run(script, {"--com1", "sim", "--trace", (folder_ / "trace").string(), "BOOT.PPR"});
    ASSERT_TRUE(result.ok) << result.Describe();
    EXPECT_EQ(result.exit_code, c.status) << result.Describe();
    // No setup file was offered or written, and nothing went to the device.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.cfg"));
    std::ifstream trace(folder_ / "trace");
    const std::string traced(std::istreambuf_iterator<char>(trace), {});
    EXPECT_EQ(traced.find(" > "), std::string::npos) << traced;
    EXPECT_TRUE(result.final_modes.has_value() && result.final_modes->echo);
  }
}

// Alt+letter reaches the program as ESC and the letter in one burst: the PC's Alt code, which
// neither saves the editor nor aborts the connection.
TEST_F(FlashtxTerminalTest, AltLetterIsNoEscape) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script editor;
  editor.Wait("<DELETE> MODIFY").Send("\x1bx").Sleep(0.6).Dump("after").Signal("TERM").WaitExit();
  Result result = Run(editor, {"--com1", "sim", "BOOT.PPR", "/S"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_TRUE(result.dumps.at("after").Contains("<DELETE> MODIFY"));
  EXPECT_FALSE(result.dumps.at("after").Contains("SENDING A RESET"));
  EXPECT_EQ(result.exit_code, 143) << result.Describe();

  Script connection;
  connection.Wait("SENDING A RESET TO THE DEVICE")
      .Send("\x1bx")
      .Sleep(0.6)
      .Signal("TERM")
      .WaitExit();
  result = Run(connection, {"--com1", "sim:silent-resets=all", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 143) << result.Describe();
}

// A terminal whose input ends without a hang-up signal (it is not the program's controlling
// terminal) ends the run as its hang-up would, instead of waiting for keys for ever.
TEST_F(FlashtxTerminalTest, ClosedTerminalEndsTheRunAsAHangUp) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.NotControlling().Wait("SENDING A RESET TO THE DEVICE").HangUp().WaitExit(5);
  const Result result = Run(script, {"--com1", "sim:silent-resets=all", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  EXPECT_EQ(result.exit_code, 129) << result.Describe();
}

// A reply of 300 characters before its line feed is shown up to the end of its row; the
// screen does not scroll, so the banners and the frame stay where they are.
TEST_F(FlashtxTerminalTest, LongReplyDoesNotScrollTheScreen) {
  WriteFile("BOOT.PPR", kImage);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  Script script;
  script.Wait("XXXXXXXXXX", 10)
      .Dump("reply")
      .Wait("!! PRESS A KEY !!", 20)
      .Dump("end")
      .Send("x")
      .WaitExit();
  const Result result = Run(script, {"--com1", "sim:long-line=300", "BOOT.PPR"});
  ASSERT_TRUE(result.ok) << result.Describe();
  for (const char* label : {"reply", "end"}) {
    SCOPED_TRACE(label);
    const pty_screen::Picture& shown = result.dumps.at(label);
    ExpectTitleScreen(shown);
    EXPECT_EQ(shown.Text(1, 1, 80), std::string(80, ' ')) << shown.Dump();
  }
  EXPECT_EQ(result.dumps.at("reply").Text(24, 1, 80), std::string(80, 'X'));
}

}  // namespace
