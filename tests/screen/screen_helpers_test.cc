// The screen helpers on the headless virtual PC: reverse-video runs and their clamp at the
// screen's edges, the frame with its degenerate sizes, the two banners, the message box's key
// rules and bell, and the Esc poll.
#include "screen/screen_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "pc/key_codes.h"
#include "screen/console.h"
#include "support/virtual_pc.h"

namespace {

constexpr std::uint8_t kReverse = 0x70;
constexpr std::uint8_t kNormal = 0x07;
constexpr char kPressAKey[] = "      !! PRESS A KEY !!      ";
constexpr char kMessage[] = "       WRONG EXTENSION       ";

class ScreenHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { pc_.machine().SetVirtualTimeLimit(3600 * pc::kSecond); }

  // The attributes of a run as marks: R reverse, . normal, ? another.
  std::string Marks(int row, int column, int count) const {
    std::string marks;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t attribute = pc_.Attribute(row, column + i);
      marks += attribute == kReverse ? 'R' : attribute == kNormal ? '.' : '?';
    }
    return marks;
  }
  // Every cell as (character, attribute), to compare a whole screen.
  std::vector<pc::Cell> Cells() {
    std::vector<pc::Cell> cells;
    for (int row = 0; row < pc::kScreenRows; ++row) {
      for (int column = 0; column < pc::kScreenColumns; ++column) {
        cells.push_back(pc_.screen().At(row, column));
      }
    }
    return cells;
  }
  void Fill(std::uint8_t character, std::uint8_t attribute) {
    for (int row = 0; row < pc::kScreenRows; ++row) {
      for (int column = 0; column < pc::kScreenColumns; ++column) {
        pc_.screen().At(row, column) = pc::Cell{character, attribute};
      }
    }
  }
  // 1-based cursor position.
  std::pair<int, int> Cursor() {
    return {pc_.screen().CursorRow() + 1, pc_.screen().CursorColumn() + 1};
  }

  VirtualPc pc_;
};

TEST_F(ScreenHelpersTest, HighlightKeepsTheTextAndChangesOnlyTheAttribute) {
  SetTextPosition(4, 10);
  PrintText("HELLO WORLD");
  HighlightCells(4, 12, 5);
  EXPECT_EQ(pc_.Text(4, 10, 11), "HELLO WORLD");
  EXPECT_EQ(Marks(4, 9, 9), "...RRRRR.");
  EXPECT_EQ(Cursor(), std::make_pair(4, 16));  // left on the last cell of the run

  const std::vector<pc::Cell> once = Cells();
  HighlightCells(4, 12, 5);
  EXPECT_EQ(Cells(), once);

  // Text printed later over highlighted cells stays highlighted.
  SetTextPosition(4, 12);
  PrintText("abc");
  EXPECT_EQ(pc_.Text(4, 10, 11), "HEabc WORLD");
  EXPECT_EQ(Marks(4, 12, 3), "RRR");

  NormalCells(4, 13, 2);
  EXPECT_EQ(Marks(4, 11, 7), ".R..RR.");
  EXPECT_EQ(pc_.Text(4, 10, 11), "HEabc WORLD");
}

TEST_F(ScreenHelpersTest, CountOfZeroOrLessDoesNothing) {
  SetTextPosition(9, 9);
  PrintText("X");
  const std::vector<pc::Cell> before = Cells();
  const auto cursor = Cursor();
  for (int count : {0, -1, -80}) {
    HighlightCells(3, 3, count);
    NormalCells(9, 9, count);
    EXPECT_EQ(Cells(), before) << count;
    EXPECT_EQ(Cursor(), cursor) << count;
  }
}

TEST_F(ScreenHelpersTest, RunsAreClampedAtTheScreenEdges) {
  struct Case {
    int row, column, count;
    int shown_row, first, last;  // the cells that end up highlighted
  };
  const Case cases[] = {
      // The first two positions of a run from column 0 fall on column 1.
      {19, 0, 22, 19, 1, 21},
      {5, 0, 1, 5, 1, 1},
      {5, -3, 5, 5, 1, 1},
      {0, 10, 3, 1, 10, 12},
      {40, 10, 3, 25, 10, 12},
      // Past the right edge every position lands on column 80.
      {7, 78, 6, 7, 78, 80},
      {7, 100, 2, 7, 80, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << ", " << c.column << ", " << c.count);
    ClearScreen();
    HighlightCells(c.row, c.column, c.count);
    for (int row = 1; row <= pc::kScreenRows; ++row) {
      std::string expected(pc::kScreenColumns, '.');
      if (row == c.shown_row) {
        for (int column = c.first; column <= c.last; ++column) expected[column - 1] = 'R';
      }
      EXPECT_EQ(Marks(row, 1, pc::kScreenColumns), expected) << "row " << row;
    }
  }
}

TEST_F(ScreenHelpersTest, DrawBoxDrawsEdgesThenCornersAndLeavesTheInsideAlone) {
  struct Case {
    int left, top, right, bottom;
  };
  const Case cases[] = {
      {18, 5, 60, 16},  // the title frame
      {18, 5, 60, 18},  // the setup frame
      {10, 3, 11, 9},   // right = left + 1: no horizontal edge characters
      {10, 3, 20, 4},   // bottom = top + 1: no vertical edge characters
      {30, 8, 31, 9},   // both: the four corners alone
      {1, 1, 80, 24},   // to the right edge: each character printed there wraps the cursor
      {2, 20, 79, 25},  // to the last row
      // (A corner printed at (25, 80) would scroll the screen up, as the PC's teletype does.)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.left << ", " << c.top << ", " << c.right << ", " << c.bottom);
    // A screen of dots in a colour: the frame keeps the attributes, the inside stays.
    Fill('.', 0x1E);
    DrawBox(c.left, c.top, c.right, c.bottom);
    int horizontal = 0;
    int vertical = 0;
    for (int row = 1; row <= pc::kScreenRows; ++row) {
      for (int column = 1; column <= pc::kScreenColumns; ++column) {
        const std::uint8_t character = pc_.screen().At(row - 1, column - 1).character;
        EXPECT_EQ(pc_.Attribute(row, column), 0x1E);
        const bool on_top = row == c.top, on_bottom = row == c.bottom;
        const bool on_left = column == c.left, on_right = column == c.right;
        const bool inside_columns = column > c.left && column < c.right;
        const bool inside_rows = row > c.top && row < c.bottom;
        std::uint8_t expected = '.';
        if (on_top && on_left)
          expected = 0xDA;
        else if (on_top && on_right)
          expected = 0xBF;
        else if (on_bottom && on_left)
          expected = 0xC0;
        else if (on_bottom && on_right)
          expected = 0xD9;
        else if ((on_top || on_bottom) && inside_columns)
          expected = 0xC4;
        else if ((on_left || on_right) && inside_rows)
          expected = 0xB3;
        EXPECT_EQ(character, expected) << "(" << row << ", " << column << ")";
        horizontal += character == 0xC4;
        vertical += character == 0xB3;
      }
    }
    EXPECT_EQ(horizontal, 2 * (c.right - c.left - 1));
    EXPECT_EQ(vertical, 2 * (c.bottom - c.top - 1));
  }
}

TEST_F(ScreenHelpersTest, DrawBoxOfOneColumnEndsWithTheRightCorners) {
  // Left and right on the same column: the corners are drawn last, right after left.
  Fill(' ', kNormal);
  DrawBox(40, 10, 40, 13);
  EXPECT_EQ(pc_.Text(10, 40, 1), "\xBF");
  EXPECT_EQ(pc_.Text(11, 40, 1), "\xB3");
  EXPECT_EQ(pc_.Text(12, 40, 1), "\xB3");
  EXPECT_EQ(pc_.Text(13, 40, 1), "\xD9");
  EXPECT_EQ(pc_.Text(10, 39, 3), " \xBF ");
}

TEST_F(ScreenHelpersTest, BannersSpanTheFrameColumnsInReverseVideo) {
  struct Case {
    void (*show)();
    const char* first;
    const char* second;
    int bottom;
  };
  const Case cases[] = {
      {&ShowTitleScreen, "        ZELT FLASH FILE TRANSMITTER        ",
       "         VERSION 1.02   (19-01-95)         ", 16},
      {&ShowSetupBanner, "                   SETUP                   ",
       "         VERSION 1.00   (19-01-95)         ", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // Whatever stood on the screen goes.
    Fill('#', kReverse);
    c.show();
    EXPECT_EQ(pc_.Text(2, 18, 43), c.first);
    EXPECT_EQ(pc_.Text(3, 18, 43), c.second);
    const std::string banner_marks =
        std::string(17, '.') + std::string(43, 'R') + std::string(20, '.');
    EXPECT_EQ(Marks(2, 1, 80), banner_marks);
    EXPECT_EQ(Marks(3, 1, 80), banner_marks);
    EXPECT_EQ(pc_.Text(5, 18, 43), "\xDA" + std::string(41, '\xC4') + "\xBF");
    EXPECT_EQ(pc_.Text(c.bottom, 18, 43), "\xC0" + std::string(41, '\xC4') + "\xD9");
    for (int row = 1; row <= pc::kScreenRows; ++row) {
      if (row != 2 && row != 3) {
        EXPECT_EQ(Marks(row, 1, 80), std::string(80, '.')) << "row " << row;
      }
      if (row < 5 || row > c.bottom) {
        if (row != 2 && row != 3) {
          EXPECT_EQ(pc_.Row(row), std::string(80, ' ')) << row;
        }
      } else if (row > 5 && row < c.bottom) {
        EXPECT_EQ(pc_.Row(row), std::string(17, ' ') + "\xB3" + std::string(41, ' ') + "\xB3" +
                                    std::string(20, ' '))
            << "row " << row;
      }
    }
  }
}

TEST_F(ScreenHelpersTest, MessageBoxLiesInsideTheTitleFrame) {
  ShowTitleScreen();
  pc_.TypeKeyAt(pc_.Now() + pc::kSecond, pc::KeyCodeForAscii('x'));
  MessageBox(kMessage);
  EXPECT_EQ(pc_.Text(14, 25, 29), kMessage);
  EXPECT_EQ(pc_.Text(15, 25, 29), kPressAKey);
  EXPECT_EQ(pc_.Text(14, 18, 43), "\xB3      " + std::string(kMessage) + "      \xB3");
  EXPECT_EQ(pc_.Text(15, 18, 43), "\xB3      " + std::string(kPressAKey) + "      \xB3");
  const std::string box_marks = std::string(24, '.') + std::string(29, 'R') + std::string(27, '.');
  EXPECT_EQ(Marks(14, 1, 80), box_marks);
  EXPECT_EQ(Marks(15, 1, 80), box_marks);
  EXPECT_EQ(pc_.Text(16, 18, 1), "\xC0");
}

// Keys as (seconds after the box appears, key code); the box returns when the key it waits
// for has been read.
struct KeyAt {
  double seconds;  // 0: typed before the box is shown
  pc::KeyCode key;
};

struct BoxCase {
  const char* what;
  std::vector<KeyAt> keys;
  double returns_at;              // seconds after the box appeared
  std::vector<pc::KeyCode> left;  // keys still in the buffer after it returned
};

TEST_F(ScreenHelpersTest, MessageBoxKeyRules) {
  const pc::KeyCode a = pc::KeyCodeForAscii('a');
  const pc::KeyCode b = pc::KeyCodeForAscii('b');
  const pc::KeyCode c = pc::KeyCodeForAscii('c');
  const BoxCase cases[] = {
      {"a key ends the wait", {{2, a}}, 2, {}},
      {"one key typed ahead is dropped", {{0, a}, {3, b}}, 3, {}},
      {"of two typed ahead the second ends it at once", {{0, a}, {0, b}, {5, c}}, 0, {}},
      {"a third typed-ahead key stays", {{0, a}, {0, b}, {0, c}}, 0, {c}},
      {"Esc ends it", {{1, pc::kKeyEscape}}, 1, {}},
      {"Enter ends it", {{1, pc::kKeyEnter}}, 1, {}},
      {"keys without an ASCII code do not end it",
       {{1, pc::kKeyUp}, {2, pc::kKeyF1}, {3, pc::kKeyDelete}, {4, pc::kKeyLeft}, {6, b}},
       6,
       {}},
      {"a typed-ahead arrow is the dropped key; the next one waits on",
       {{0, pc::kKeyDown}, {0, pc::kKeyRight}, {2, a}},
       2,
       {}},
      {"the dropped key may be an ASCII one; an arrow after it does not end the wait",
       {{0, a}, {0, pc::kKeyUp}, {4, b}},
       4,
       {}},
  };
  for (const BoxCase& box : cases) {
    SCOPED_TRACE(box.what);
    while (KeyWaiting()) ReadKey();
    const pc::Nanos start = pc_.Now();
    for (const KeyAt& key : box.keys) {
      pc_.TypeKeyAt(start + static_cast<pc::Nanos>(key.seconds * pc::kSecond), key.key);
    }
    const unsigned bells = pc_.screen().Bells();
    MessageBox(kMessage);
    const double returned = static_cast<double>(pc_.Now() - start) / pc::kSecond;
    EXPECT_GE(returned, box.returns_at);
    EXPECT_LT(returned, box.returns_at + 0.2);
    EXPECT_EQ(pc_.screen().Bells(), bells + 1);  // one bell per box, whatever the keys
    std::vector<pc::KeyCode> left;
    while (KeyWaiting()) left.push_back(ReadKey());
    EXPECT_EQ(left, box.left);
    // Keys scripted for later than the return are still to come.
    pc_.machine().SetVirtualTimeLimit(3600 * pc::kSecond);
    while (pc_.Now() < start + 10 * pc::kSecond) pc::WaitForInterrupt();
    while (KeyWaiting()) ReadKey();
  }
}

TEST_F(ScreenHelpersTest, PollEscapeNeverWaitsAndOnlyEscAborts) {
  const pc::Nanos start = pc_.Now();
  PollEscape();
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(pc_.Now(), start);

  // A key other than Esc is consumed and dropped.
  pc_.TypeKey(pc::KeyCodeForAscii('q'));
  PollEscape();
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(KeyWaiting(), 0);

  pc_.TypeKey(pc::kKeyUp);
  PollEscape();
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(KeyWaiting(), 0);

  // One key per call: Esc behind another key is seen by the next call.
  pc_.TypeKey(pc::KeyCodeForAscii('q'));
  pc_.TypeKey(pc::kKeyEscape);
  PollEscape();
  EXPECT_EQ(AbortState, 0);
  PollEscape();
  EXPECT_EQ(AbortState, 1);
  EXPECT_EQ(KeyWaiting(), 0);

  // It never clears AbortState.
  PollEscape();
  EXPECT_EQ(AbortState, 1);
  pc_.TypeKey(pc::KeyCodeForAscii('q'));
  PollEscape();
  EXPECT_EQ(AbortState, 1);
  // Only the keyboard service's own port accesses took time: it never waited.
  EXPECT_LT(pc_.Now() - start, pc::kMillisecond);

  // Any key whose ASCII code is 0x1B counts as Esc (Ctrl-[ has another scan code).
  AbortState = 0;
  pc_.TypeKey(0x1A1B);
  PollEscape();
  EXPECT_EQ(AbortState, 1);
  AbortState = 0;
}

}  // namespace
