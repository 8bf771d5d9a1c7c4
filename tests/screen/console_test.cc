// The console operations on the headless virtual PC: the cleared screen, the clamped text
// position, standard output as a teletype that keeps attributes, wraps and scrolls, the BIOS
// cell and keyboard services, the bell, the cursor, and standard input a line at a time from
// a script or typed and echoed on the console.
#include "screen/console.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/key_codes.h"
#include "pc/stdin_source.h"
#include "support/virtual_pc.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { pc_.machine().SetVirtualTimeLimit(3600 * pc::kSecond); }
  std::pair<int, int> Cursor() {
    return {pc_.screen().CursorRow() + 1, pc_.screen().CursorColumn() + 1};
  }
  void UseConsoleStdin() { pc_.machine().SetStdin(std::make_unique<pc::ConsoleStdin>()); }
  // Reads standard input up to the end of a line or of input.
  std::string ReadLine() {
    std::string line;
    for (int c = ReadInputChar(); c != kEndOfInput; c = ReadInputChar()) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return line;
  }

  VirtualPc pc_;
};

TEST_F(ConsoleTest, ClearScreenBlanksEveryCellWithTheNormalAttribute) {
  for (int row = 0; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      pc_.screen().At(row, column) = pc::Cell{'Z', 0x4F};
    }
  }
  SetTextPosition(12, 40);
  ClearScreen();
  for (int row = 1; row <= pc::kScreenRows; ++row) {
    EXPECT_EQ(pc_.Row(row), std::string(80, ' '));
    EXPECT_TRUE(pc_.AllAttributes(row, 1, 80, 0x07));
  }
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
}

TEST_F(ConsoleTest, TextPositionIsOneBasedAndClampedToTheScreen) {
  struct Case {
    int row, column, shown_row, shown_column;
  };
  const Case cases[] = {
      {1, 1, 1, 1},  {13, 40, 13, 40}, {25, 80, 25, 80}, {0, 0, 1, 1},
      {-7, 5, 1, 5}, {26, 81, 25, 80}, {100, 0, 25, 1},  {3, 1000, 3, 80},
  };
  for (const Case& c : cases) {
    SetTextPosition(c.row, c.column);
    EXPECT_EQ(Cursor(), std::make_pair(c.shown_row, c.shown_column)) << c.row << ", " << c.column;
  }
}

TEST_F(ConsoleTest, PrintTextFormatsAndKeepsEachCellsAttribute) {
  SetTextPosition(5, 10);
  for (int i = 0; i < 12; ++i) {
    SetTextPosition(5, 10 + i);
    WriteCell('.', i % 2 ? 0x70 : 0x1E);
  }
  SetTextPosition(5, 10);
  PrintText("%s|%c|%d|%2d|%2d", "ab", 'Q', -12, 7, 123);
  EXPECT_EQ(pc_.Text(5, 10, 15), "ab|Q|-12| 7|123");
  EXPECT_EQ(Cursor(), std::make_pair(5, 25));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(pc_.Attribute(5, 10 + i), i % 2 ? 0x70 : 0x1E) << i;
  }
  // Cells beyond the ones set keep the normal attribute.
  EXPECT_EQ(pc_.Attribute(5, 22), 0x07);

  PrintChars("xyz\0w", 5);
  EXPECT_EQ(pc_.Text(5, 25, 3), "xyz");
}

TEST_F(ConsoleTest, LineFeedGoesToColumnOneOfTheNextRow) {
  SetTextPosition(7, 28);
  PrintText("NAME \n");
  EXPECT_EQ(Cursor(), std::make_pair(8, 1));
  PrintText("a\n\nb");
  EXPECT_EQ(pc_.Text(8, 1, 1), "a");
  EXPECT_EQ(pc_.Text(10, 1, 1), "b");
  EXPECT_EQ(Cursor(), std::make_pair(10, 2));
}

TEST_F(ConsoleTest, TextWrapsAtColumn80) {
  SetTextPosition(3, 79);
  PrintText("abcd");
  EXPECT_EQ(pc_.Text(3, 79, 2), "ab");
  EXPECT_EQ(pc_.Text(4, 1, 2), "cd");
  EXPECT_EQ(Cursor(), std::make_pair(4, 3));
  // A text that fills the row exactly leaves the cursor at the start of the next.
  SetTextPosition(6, 1);
  PrintText("%s", std::string(80, 'r').c_str());
  EXPECT_EQ(Cursor(), std::make_pair(7, 1));
  EXPECT_EQ(pc_.Row(7), std::string(80, ' '));
}

// A print that would scroll the screen is cut instead: the screen stays put, whatever a line
// received from the device holds.
TEST_F(ConsoleTest, APrintNeverScrollsTheScreen) {
  for (int row = 1; row <= 25; ++row) {
    SetTextPosition(row, 1);
    PrintText("row %d", row);
  }
  SetTextPosition(2, 1);
  WriteCell('r', 0x70);
  SetTextPosition(25, 10);
  WriteCell('h', 0x70);
  SetTextPosition(25, 80);
  PrintText("xy");
  // The last cell is written and the cursor stays on it.
  EXPECT_EQ(pc_.Text(1, 1, 5), "row 1");
  EXPECT_EQ(pc_.Attribute(2, 1), 0x70);
  EXPECT_EQ(pc_.Text(25, 1, 6), "row 25");
  EXPECT_EQ(pc_.Text(25, 80, 1), "x");
  EXPECT_EQ(pc_.Attribute(25, 10), 0x70);
  EXPECT_EQ(Cursor(), std::make_pair(25, 80));

  // A line feed on the last row is dropped with what follows it.
  SetTextPosition(25, 20);
  PrintText("\nlost");
  EXPECT_EQ(pc_.Text(1, 1, 5), "row 1");
  EXPECT_EQ(pc_.Text(25, 1, 6), "row 25");
  EXPECT_EQ(Cursor(), std::make_pair(25, 20));

  // A reply of 300 characters at (24, 0) fills row 24 only; its line feed goes to row 25.
  const std::string reply = std::string(299, 'n') + "E";
  SetTextPosition(24, 0);
  PrintText("%s\n", reply.c_str());
  EXPECT_EQ(pc_.Text(1, 1, 5), "row 1");
  EXPECT_EQ(pc_.Row(24), std::string(80, 'n'));
  EXPECT_EQ(pc_.Text(25, 1, 6), "row 25");
  EXPECT_EQ(Cursor(), std::make_pair(25, 1));

  // A print that fits, wrapping over rows, is written as it is.
  SetTextPosition(20, 1);
  PrintText("%s", std::string(200, 'i').c_str());
  EXPECT_EQ(pc_.Row(21), std::string(80, 'i'));
  EXPECT_EQ(pc_.Text(22, 1, 40), std::string(40, 'i'));
  EXPECT_EQ(Cursor(), std::make_pair(22, 41));
  EXPECT_EQ(pc_.Text(1, 1, 5), "row 1");
}

TEST_F(ConsoleTest, BellRingsWithoutMovingTheCursorOrWriting) {
  SetTextPosition(9, 9);
  PrintText("k");
  const unsigned bells = pc_.screen().Bells();
  RingBell();
  EXPECT_EQ(pc_.screen().Bells(), bells + 1);
  EXPECT_EQ(Cursor(), std::make_pair(9, 10));
  EXPECT_EQ(pc_.Text(9, 9, 2), "k ");
  PrintText("\a\a");
  EXPECT_EQ(pc_.screen().Bells(), bells + 3);
  EXPECT_EQ(Cursor(), std::make_pair(9, 10));
}

TEST_F(ConsoleTest, ReadCellAndWriteCellAreTheBiosServices) {
  SetTextPosition(11, 33);
  PrintText("M");
  SetTextPosition(11, 33);
  EXPECT_EQ(ReadCell(), 0x074D);
  WriteCell(0xB3, 0x70);
  EXPECT_EQ(Cursor(), std::make_pair(11, 33));  // the cursor does not move
  EXPECT_EQ(ReadCell(), 0x70B3);
  EXPECT_EQ(pc_.Attribute(11, 33), 0x70);
  EXPECT_EQ(pc_.Attribute(11, 34), 0x07);
  WriteCell(0, 0);
  EXPECT_EQ(ReadCell(), 0x0000);
}

TEST_F(ConsoleTest, CursorShapeAndVisibility) {
  EXPECT_TRUE(pc_.screen().CursorVisible());
  ShowCursor(0);
  EXPECT_FALSE(pc_.screen().CursorVisible());
  // A shape set while hidden is kept for when the cursor is shown again.
  SetCursorShape(0x0707);
  EXPECT_FALSE(pc_.screen().CursorVisible());
  ShowCursor(1);
  EXPECT_TRUE(pc_.screen().CursorVisible());
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0707);
  SetCursorShape(0x0607);
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0607);
}

TEST_F(ConsoleTest, KeyWaitingLeavesTheKeyAndReportsACodeOfZeroAs0xFFFF) {
  EXPECT_EQ(KeyWaiting(), 0);
  pc_.TypeKey(0x1E61);
  EXPECT_EQ(KeyWaiting(), 0x1E61);
  EXPECT_EQ(KeyWaiting(), 0x1E61);  // still in the buffer
  EXPECT_EQ(ReadKey(), 0x1E61);
  EXPECT_EQ(KeyWaiting(), 0);

  pc_.TypeKey(0x0000);
  EXPECT_EQ(KeyWaiting(), 0xFFFF);
  EXPECT_EQ(ReadKey(), 0xFFFF);
  EXPECT_EQ(KeyWaiting(), 0);

  // Keys come out in the order they were typed.
  for (pc::KeyCode key : {pc::kKeyUp, pc::kKeyEscape, pc::kKeyDelete}) pc_.TypeKey(key);
  EXPECT_EQ(ReadKey(), kKeyUp);
  EXPECT_EQ(ReadKey(), kKeyEscape);
  EXPECT_EQ(ReadKey(), kKeyDelete);
}

TEST_F(ConsoleTest, ReadKeyWaitsForTheNextKey) {
  const pc::Nanos start = pc_.Now();
  pc_.TypeKeyAt(start + 3 * pc::kSecond, pc::kKeyRight);
  EXPECT_EQ(ReadKey(), kKeyRight);
  EXPECT_GE(pc_.Now(), start + 3 * pc::kSecond);
  EXPECT_LT(pc_.Now(), start + 4 * pc::kSecond);
}

TEST_F(ConsoleTest, ScriptedStandardInputGivesItsCharactersThenTheEnd) {
  pc_.SetStdin("y\nab");
  EXPECT_EQ(ReadInputChar(), 'y');
  EXPECT_EQ(ReadInputChar(), '\n');
  EXPECT_EQ(ReadInputChar(), 'a');
  EXPECT_EQ(ReadInputChar(), 'b');
  EXPECT_EQ(ReadInputChar(), kEndOfInput);
  EXPECT_EQ(ReadInputChar(), kEndOfInput);
  // Nothing is echoed from a pipe or a file.
  EXPECT_EQ(pc_.Row(1), std::string(80, ' '));
}

TEST_F(ConsoleTest, ConsoleInputIsEchoedAtTheCursorAndDeliveredALineAtATime) {
  UseConsoleStdin();
  SetTextPosition(12, 30);
  PrintText("  CREATE (Y/N) ? ");
  SetTextPosition(12, 47);
  WriteCell(' ', 0x70);  // the echo keeps the cell's attribute
  pc_.TypeText("yes");
  pc_.TypeKeyAt(pc_.Now() + pc::kSecond, pc::kKeyEnter);
  const pc::Nanos start = pc_.Now();
  EXPECT_EQ(ReadInputChar(), 'y');
  EXPECT_GE(pc_.Now(), start + pc::kSecond);  // the line was delivered at Enter
  EXPECT_EQ(pc_.Text(12, 47, 3), "yes");
  EXPECT_EQ(pc_.Attribute(12, 47), 0x70);
  EXPECT_EQ(Cursor(), std::make_pair(13, 1));
  // The rest of the line is pending: no key is needed for it.
  EXPECT_EQ(ReadInputChar(), 'e');
  EXPECT_EQ(ReadInputChar(), 's');
  EXPECT_EQ(ReadInputChar(), '\n');
}

TEST_F(ConsoleTest, ConsoleInputEditing) {
  struct Case {
    const char* what;
    std::vector<pc::KeyCode> keys;
    std::string line;    // what the program reads
    std::string screen;  // what stands from the start column on
  };
  const pc::KeyCode bs = pc::kKeyBackspace;
  const pc::KeyCode enter = pc::kKeyEnter;
  auto k = [](char c) { return pc::KeyCodeForAscii(static_cast<std::uint8_t>(c)); };
  const Case cases[] = {
      {"Backspace takes a character back", {k('a'), k('b'), bs, k('c'), enter}, "ac\n", "ac  "},
      {"Backspace erases the echo", {k('a'), k('b'), bs, enter}, "a\n", "a   "},
      {"Backspace at the start does nothing", {bs, bs, k('n'), enter}, "n\n", "n   "},
      {"keys without ASCII are not typed", {pc::kKeyUp, k('x'), pc::kKeyF1, enter}, "x\n", "x   "},
      {"an empty line", {enter}, "\n", "    "},
      {"Ctrl-Z inside a line is not typed", {k('a'), 0x2C1A, k('b'), enter}, "ab\n", "ab  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseConsoleStdin();
    ClearScreen();
    SetTextPosition(12, 47);
    for (pc::KeyCode key : c.keys) pc_.TypeKey(key);
    EXPECT_EQ(ReadLine(), c.line);
    EXPECT_EQ(pc_.Text(12, 47, 4), c.screen);
  }
}

TEST_F(ConsoleTest, CtrlZAtTheStartOfALineEndsConsoleInput) {
  UseConsoleStdin();
  pc_.TypeText("ok\r");
  pc_.TypeKey(0x2C1A);  // Ctrl-Z
  pc_.TypeText("late\r");
  EXPECT_EQ(ReadLine(), "ok\n");
  EXPECT_EQ(ReadInputChar(), kEndOfInput);
  EXPECT_EQ(ReadInputChar(), kEndOfInput);  // and it stays ended
}

}  // namespace
