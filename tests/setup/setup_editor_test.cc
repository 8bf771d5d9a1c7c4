// The setup editor through the headless console and scripted keys: its first screen, the
// selection mode with its wrap, table stepping, the numeric entry, the save and its failure.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "screen/console.h"
#include "setup_fixture.h"

namespace {

// Drives the setup editor on the virtual PC and compares the setup file's bytes, the record in
// memory and the screen's text, attributes and cursor. Tests that type keys load a setup file,
// queue the keys at virtual times and only then start the editor, which reads them until an ESC
// ends it. ExpectKeyCase and Edit wrap that order; other tests call ModifySetupItems,
// DrawSetupItems or DrawSetupValue directly to see one part alone. SetupRecord, SetupStream and
// SetupFileName are globals shared with the code under test, and the fixture prepares them anew
// for each test.
constexpr std::uint8_t kReverse = 0x70;
constexpr std::uint8_t kNormal = 0x07;

// The bytes a save leaves for one line of fields: the line, CR LF and the DOS end-of-file mark
// 0x1A. The 16 characters of "05 03 00 00 00 0" thus give a file of 19 bytes.
std::string Saved(const std::string& line) {
  return line + "\r\n\x1a";
}

// Keys typed in the selection mode (after Delete, before the ESC that saves) and what they
// leave in the file and on screen.
struct KeyCase {
  // Names the row in the failure output, since all rows of a table run inside one test.
  const char* what;
  std::string on_disk;
  std::vector<pc::KeyCode> keys;
  // Without the line end and the Ctrl-Z, which Saved adds for the comparison.
  std::string saved_line;
  int row;  // a value on the final screen, at column 48
  // Its length sets how many cells are compared, so trailing blanks count: "1200 " also checks
  // that the last digit of an earlier "19200" is gone.
  std::string shown;
};

// Loads the file as the run driver's setup switch does, then runs the editor.
class SetupEditorTest : public SetupTest {
 protected:
  // Runs one row of a table. The rows share one virtual PC, so its clock and screen carry over,
  // while the record is reset and the file rewritten. A failed ASSERT_EQ leaves only this method,
  // and the caller goes on with the next row.
  void ExpectKeyCase(const KeyCase& c) {
    SCOPED_TRACE(c.what);
    ResetSetupState();
    WriteSetup(c.on_disk);
    ASSERT_EQ(LoadSetup(), 0);
    // The times count from the present virtual time, since earlier rows have moved the clock. With
    // two keys in the row, Delete comes after 1 ms, the keys after 2 and 3 ms and ESC after 4 ms.
    pc_.TypeKeyAt(pc_.Now() + pc::kMillisecond, kKeyDelete);
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      pc_.TypeKeyAt(pc_.Now() + static_cast<pc::Nanos>(i + 2) * pc::kMillisecond, c.keys[i]);
    }
    // One ESC is enough even when the last key left the numeric entry open: it stores the number,
    // ends the selection mode and saves.
    pc_.TypeKeyAt(pc_.Now() + static_cast<pc::Nanos>(c.keys.size() + 2) * pc::kMillisecond,
                  kKeyEscape);
    EditSetup();
    EXPECT_EQ(SetupBytes(), Saved(c.saved_line));
    EXPECT_EQ(pc_.Text(c.row, 48, static_cast<int>(c.shown.size())), c.shown);
  }
  // The keys are queued before EditSetup because that call returns only after its ESC. Each list
  // must therefore end with kKeyEscape; without it the run goes on to the fixture's virtual time
  // limit.
  void Edit(const std::string& on_disk, std::initializer_list<pc::KeyCode> keys) {
    WriteSetup(on_disk);
    ASSERT_EQ(LoadSetup(), 0);
    Keys(keys);
    EditSetup();
  }
  // The attributes of a run of cells as a text: R for reverse video, . for normal.
  std::string Attributes(int row, int column, int count) const {
    std::string marks;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t attribute = pc_.Attribute(row, column + i);
      // Any other attribute becomes a question mark, which no expected pattern contains, so the
      // comparison fails and shows the cell.
      marks += attribute == kReverse ? 'R' : (attribute == kNormal ? '.' : '?');
    }
    return marks;
  }
};

// ESC alone writes the file although nothing was edited: the 13 bytes on disk come back as 19,
// with each of the first five fields padded to two digits.
TEST_F(SetupEditorTest, FirstScreenShowsEveryItemAndEscSavesAtOnce) {
  Edit("5 3 0 0 0 0\r\n", {kKeyEscape});
  EXPECT_EQ(SetupBytes(), Saved("05 03 00 00 00 0"));
  EXPECT_EQ(SetupBytes().size(), 19u);

  EXPECT_EQ(pc_.Text(2, 18, 43), "                   SETUP                   ");
  EXPECT_EQ(pc_.Text(3, 18, 43), "         VERSION 1.00   (19-01-95)         ");
  EXPECT_TRUE(pc_.AllAttributes(2, 18, 43, kReverse));
  struct Line {
    int row;
    const char* label;
    const char* value;
  };
  const Line lines[] = {
      {8, "PERIPHERICAL NUMBER.? ", " 5"},     {10, "BAUD RATE...........? ", "9600 "},
      {11, "PARITY..............? ", "NO   "}, {12, "DATA WORD LENGHT....? ", "7"},
      {13, "STOP BITS...........? ", "1"},     {14, "SERIAL PORT.........? ", "COM-1"},
  };
  for (const Line& line : lines) {
    // Columns 25 to 57: the label, a blank, the value at column 48, blanks.
    std::string expected = std::string(line.label) + " " + line.value;
    // The label takes 22 cells and the blank one more, so the value starts at 25 + 23 = 48.
    // Padding to 33 makes the comparison cover the cells behind the value up to column 57.
    expected.resize(33, ' ');
    EXPECT_EQ(pc_.Text(line.row, 25, 33), expected) << "row " << line.row;
    EXPECT_TRUE(pc_.AllAttributes(line.row, 25, 33, kNormal)) << "row " << line.row;
  }
  EXPECT_EQ(pc_.Text(19, 24, 30), "<DELETE> MODIFY     <ESC> EXIT");
  // The range takes one cell more than the prompt on each side, 23 and 54, to show that the
  // highlight does not spill over. <DELETE> fills columns 24 to 31 and <ESC> columns 44 to 48.
  EXPECT_EQ(Attributes(19, 23, 32), ".RRRRRRRR............RRRRR......");
  // After the save the cursor is back as the single scan line 7, and every stream is closed.
  EXPECT_TRUE(pc_.screen().CursorVisible());
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0707);
  EXPECT_EQ(SetupStream, nullptr);
  EXPECT_EQ(pc::DosCloseAll(), 0);
}

// The file is already in the saved form, so loading and saving must give back the same bytes, the
// Ctrl-Z included, which the load cuts off and the save writes again.
TEST_F(SetupEditorTest, FirstScreenShowsNoneAsDashesAndTheLastOptions) {
  Edit("AA 04 02 01 01 1\r\n\x1a", {kKeyEscape});
  EXPECT_EQ(pc_.Text(8, 48, 2), "--");
  EXPECT_EQ(pc_.Text(10, 48, 5), "19200");
  EXPECT_EQ(pc_.Text(11, 48, 5), "ODD  ");
  EXPECT_EQ(pc_.Text(12, 48, 1), "8");
  EXPECT_EQ(pc_.Text(13, 48, 1), "2");
  EXPECT_EQ(pc_.Text(14, 48, 5), "COM-2");
  EXPECT_EQ(SetupBytes(), Saved("AA 04 02 01 01 1"));
}

// The unchanged first prompt at the end shows that none of the six keys before ESC opened the
// selection mode.
TEST_F(SetupEditorTest, FirstScreenIgnoresEveryKeyButDeleteAndEsc) {
  Edit("05 03 00 00 00 0", {kKeyUp, kKeyDown, kKeyLeft, kKeyRight, pc::kKeyEnter,
                            pc::KeyCodeForAscii('a'), kKeyEscape});
  EXPECT_EQ(SetupBytes(), Saved("05 03 00 00 00 0"));
  EXPECT_EQ(pc_.Text(19, 24, 30), "<DELETE> MODIFY     <ESC> EXIT");
  EXPECT_EQ(pc_.Text(8, 48, 2), " 5");
}

TEST_F(SetupEditorTest, SelectionModeShowsItsPromptOverTheFirst) {
  Edit("05 03 00 00 00 0", {kKeyDelete, kKeyEscape});
  EXPECT_EQ(SetupBytes(), Saved("05 03 00 00 00 0"));
  // 0x12 and 0x1D are the up-down and left-right arrows of the PC character set. This prompt fills
  // columns 20 to 57 and so covers the text of the first one at 24 to 53, but not its reverse
  // video: the old <DELETE> still marks 24 to 31, and the old <ESC> at 44 to 48 runs into the new
  // one at 48 to 52.
  EXPECT_EQ(pc_.Text(19, 20, 38), "<\x12> SELECT    <\x1d> MODIFY    <ESC> SAVE");
  // The new prompt's highlights, and those of the first prompt that stay under it.
  EXPECT_EQ(Attributes(19, 19, 40), ".RRR.RRRRRRRR..RRR.......RRRRRRRRR......");
  EXPECT_EQ(pc_.Text(8, 48, 2), " 5");
  EXPECT_TRUE(pc_.screen().CursorVisible());
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0707);
  // The selected item's value was drawn last: the cursor rests right after it.
  EXPECT_EQ(pc_.screen().CursorRow(), 8 - 1);
  // The screen counts the cursor from 0, while Text counts cells from 1. The value fills columns
  // 48 and 49, so the cursor is at column 50, which reads as 49.
  EXPECT_EQ(pc_.screen().CursorColumn(), 50 - 1);
}

TEST_F(SetupEditorTest, KeysSelectAndStepTheItems) {
  const pc::KeyCode other = pc::KeyCodeForAscii('a');
  // An option steps round its list: baud rate 4 goes to 0 on Right and back on Left. A value
  // beyond the list behaves differently by direction: from 7, Right gives 0 at once, but Left
  // needs three keys to reach 4. The peripheral number in item 0 opens the numeric entry instead,
  // so in the second row Left makes 5 into 4 and the final Down ends that entry.
  const KeyCase cases[] = {
      {"Up on the first item selects the last",
       "05 03 00 00 00 0",
       {kKeyUp, kKeyRight},
       "05 03 00 00 00 1",
       14,
       "COM-2"},
      {"Down on the last item selects the first",
       "05 03 00 00 00 0",
       {kKeyUp, kKeyDown, kKeyLeft, kKeyDown},
       "04 03 00 00 00 0",
       8,
       " 4"},
      {"Down walks the items",
       "05 03 00 00 00 0",
       {kKeyDown, kKeyDown, kKeyDown, kKeyRight},
       "05 03 00 01 00 0",
       12,
       "8"},
      {"Up walks back",
       "05 03 00 00 00 0",
       {kKeyUp, kKeyUp, kKeyLeft},
       "05 03 00 00 01 0",
       13,
       "2"},
      {"Right on 19200 gives 1200",
       "05 04 00 00 00 0",
       {kKeyDown, kKeyRight},
       "05 00 00 00 00 0",
       10,
       "1200 "},
      {"Left on 1200 gives 19200",
       "05 00 00 00 00 0",
       {kKeyDown, kKeyLeft},
       "05 04 00 00 00 0",
       10,
       "19200"},
      {"Right steps the parity",
       "05 03 00 00 00 0",
       {kKeyDown, kKeyDown, kKeyRight, kKeyRight},
       "05 03 02 00 00 0",
       11,
       "ODD  "},
      {"Right on COM-2 gives COM-1",
       "05 03 00 00 00 1",
       {kKeyUp, kKeyRight},
       "05 03 00 00 00 0",
       14,
       "COM-1"},
      {"other keys change nothing",
       "05 03 01 00 00 0",
       {kKeyDown, kKeyDown, other, kKeyDelete, pc::kKeyEnter},
       "05 03 01 00 00 0",
       11,
       "EVEN "},
      {"a value beyond the list is drawn blank",
       "05 07 00 00 00 0",
       {kKeyDown},
       "05 07 00 00 00 0",
       10,
       "     "},
      {"Right on a value beyond the list gives the first",
       "05 07 00 00 00 0",
       {kKeyDown, kKeyRight},
       "05 00 00 00 00 0",
       10,
       "1200 "},
      {"Left on a value beyond the list steps down",
       "05 07 00 00 00 0",
       {kKeyDown, kKeyLeft, kKeyLeft, kKeyLeft},
       "05 04 00 00 00 0",
       10,
       "19200"},
      {"Left on a negative value gives the last",
       "05 -3 00 00 00 0",
       {kKeyDown, kKeyLeft},
       "05 04 00 00 00 0",
       10,
       "19200"},
      {"a one-character option beyond the list",
       "05 03 00 09 00 0",
       {kKeyDown, kKeyDown, kKeyDown},
       "05 03 00 09 00 0",
       12,
       " "},
  };
  for (const KeyCase& c : cases) ExpectKeyCase(c);
}

TEST_F(SetupEditorTest, NumericEntryStepsThroughNoneAndStoresWhenItEnds) {
  const pc::KeyCode other = pc::KeyCodeForAscii('7');
  // None lies between 99 and 0 in both directions and is stored as AA. The key that opens the
  // entry already steps the value, so one Right on 5 shows 6. Up and Down both store the number
  // and go to the baud rate: in the row with Right, Up, Right the 5 becomes 6 and the last Right
  // takes the baud rate from 3 to 4.
  const KeyCase cases[] = {
      {"Right on 5 shows 6", "05 03 00 00 00 0", {kKeyRight}, "06 03 00 00 00 0", 8, " 6"},
      {"Left on 0 shows none", "00 03 00 00 00 0", {kKeyLeft}, "AA 03 00 00 00 0", 8, "--"},
      {"Left on none shows 99", "AA 03 00 00 00 0", {kKeyLeft}, "99 03 00 00 00 0", 8, "99"},
      {"Right on 99 shows none", "99 03 00 00 00 0", {kKeyRight}, "AA 03 00 00 00 0", 8, "--"},
      {"Right on none shows 0", "AA 03 00 00 00 0", {kKeyRight}, "00 03 00 00 00 0", 8, " 0"},
      {"ESC stores 7 as 07",
       "05 03 00 00 00 0",
       {kKeyRight, kKeyRight},
       "07 03 00 00 00 0",
       8,
       " 7"},
      {"Delete and other keys redraw the value unchanged",
       "05 03 00 00 00 0",
       {kKeyRight, kKeyDelete, other, pc::kKeyEnter, kKeyRight},
       "07 03 00 00 00 0",
       8,
       " 7"},
      {"Up ends the entry and selects the item below",
       "05 03 00 00 00 0",
       {kKeyRight, kKeyUp, kKeyRight},
       "06 04 00 00 00 0",
       10,
       "19200"},
      {"Down ends the entry and selects the item below",
       "05 03 00 00 00 0",
       {kKeyLeft, kKeyDown, kKeyLeft},
       "04 02 00 00 00 0",
       10,
       "4800 "},
      {"a new entry starts from the stored value",
       "05 03 00 00 00 0",
       {kKeyRight, kKeyDown, kKeyUp, kKeyRight},
       "07 03 00 00 00 0",
       8,
       " 7"},
      {"the entry clears twelve columns",
       "05 03 00 00 00 0",
       {kKeyRight},
       "06 03 00 00 00 0",
       8,
       " 6          "},
  };
  for (const KeyCase& c : cases) ExpectKeyCase(c);
}

// Left takes 0 to none, and the single ESC both stores it as AA in the record and writes the file.
TEST_F(SetupEditorTest, EscInTheNumericEntryStoresSelectsTheNextItemAndSaves) {
  Edit("00 03 00 00 00 0", {kKeyDelete, kKeyLeft, kKeyEscape});
  EXPECT_EQ(SetupBytes(), Saved("AA 03 00 00 00 0"));
  EXPECT_EQ(std::string(SetupRecord[kPeripheralField]), "AA");
  EXPECT_EQ(pc_.Text(8, 48, 2), "--");
  // The numeric entry's last value stays where it was drawn; no pass of the selection mode ran.
  EXPECT_EQ(pc_.screen().CursorRow(), 8 - 1);
  EXPECT_EQ(pc_.screen().CursorColumn(), 50 - 1);
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0707);
}

TEST_F(SetupEditorTest, NumericEntryClearsTwelveColumnsBeforeItDraws) {
  WriteSetup("05 03 00 00 00 0");
  ASSERT_EQ(LoadSetup(), 0);
  SetTextPosition(8, 48);
  // Fourteen marks fill columns 48 to 61. The entry blanks twelve, 48 to 59, so the last two must
  // survive.
  PrintText("XXXXXXXXXXXXXX");
  Keys({kKeyRight, kKeyEscape});
  ModifySetupItems(0, kSetupItemCount);
  EXPECT_EQ(pc_.Text(8, 48, 14), " 6          XX");
}

TEST_F(SetupEditorTest, SelectionWrapsWithinTheGivenItems) {
  WriteSetup("05 03 00 00 00 0");
  ASSERT_EQ(LoadSetup(), 0);
  // Items 1 to 3: Up on the first selects item 3, Down on item 3 selects item 1 again.
  Keys({kKeyUp, kKeyRight, kKeyDown, kKeyRight, kKeyEscape});
  // The arguments are the first item and a count. Up from item 1 wraps to item 3, where Right
  // makes the word length 1; Down wraps back to item 1, where Right takes the baud rate from 3 to
  // 4.
  ModifySetupItems(1, 3);
  EXPECT_EQ(std::string(SetupRecord[kBaudField]), "4");
  EXPECT_EQ(std::string(SetupRecord[kWordLengthField]), "1");
  EXPECT_EQ(std::string(SetupRecord[kPeripheralField]), "05");
  EXPECT_EQ(pc_.screen().CursorShape(), 0x0607);
  EXPECT_TRUE(pc_.screen().CursorVisible());
  // The file changes only in the editor's save.
  EXPECT_EQ(SetupBytes(), "05 03 00 00 00 0");
}

TEST_F(SetupEditorTest, DrawSetupItemsDrawsOnlyItsRange) {
  WriteSetup("05 03 00 00 00 0");
  ASSERT_EQ(LoadSetup(), 0);
  // Two items from item 2 on: rows 11 and 12 are drawn, and the rows next to them must stay blank.
  DrawSetupItems(2, 2);
  EXPECT_EQ(pc_.Text(11, 25, 33), "PARITY..............?  NO        ");
  EXPECT_EQ(pc_.Text(12, 25, 33), "DATA WORD LENGHT....?  7         ");
  EXPECT_EQ(pc_.Text(10, 25, 33), std::string(33, ' '));
  EXPECT_EQ(pc_.Text(13, 25, 33), std::string(33, ' '));
  // DrawSetupValue prints at the text position and leaves the cursor after the value.
  SetTextPosition(1, 1);
  DrawSetupValue(kBaudField);
  EXPECT_EQ(pc_.Text(1, 1, 5), "9600 ");
  // Five cells from column 1 put the cursor in column 6, which is 5 counted from zero; the blank
  // that ends "9600 " is printed too.
  EXPECT_EQ(pc_.screen().CursorColumn(), 5);
}

TEST_F(SetupEditorTest, EditedFieldsHoldTheEditorsTexts) {
  Edit("05 03 00 00 00 0", {kKeyDelete, kKeyRight, kKeyDown, kKeyRight, kKeyEscape});
  // The editor stores its numbers without a leading zero; the save adds it in the file and leaves
  // the record alone.
  EXPECT_EQ(std::string(SetupRecord[kPeripheralField]), "6");
  EXPECT_EQ(std::string(SetupRecord[kBaudField]), "4");
  EXPECT_EQ(std::string(SetupRecord[kParityField]), "00");  // untouched since the load
  EXPECT_EQ(SetupBytes(), Saved("06 04 00 00 00 0"));
}

// The save pads fields 1 to 5 on the left with the digit 0 to two characters and field 6 with a
// blank to one; a longer text is written whole.
TEST_F(SetupEditorTest, SavePadsEachFieldAsTheFileFormatHasIt) {
  // Padding goes by length and not by content: "x" becomes "0x" and "+1" stays. With all fields
  // empty the line ends in two blanks, the separator and the padded sixth field.
  const struct {
    std::array<const char*, kSetupFieldCount> fields;
    std::string line;
  } cases[] = {
      {{"5", "3", "0", "0", "0", "0"}, "05 03 00 00 00 0"},
      {{"", "", "", "", "", ""}, "00 00 00 00 00  "},
      {{"AA", "12", "1", "", "99", "1"}, "AA 12 01 00 99 1"},
      {{"-3", "7", "+1", "00", "x", "12"}, "-3 07 +1 00 0x 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteSetup("");
    // An empty file loads without error. The texts then go straight into SetupRecord, so the save
    // gets them without the loader or the editor in between.
    ASSERT_EQ(LoadSetup(), 0);
    for (int field = 0; field < kSetupFieldCount; ++field) {
      std::snprintf(SetupRecord[field], kSetupFieldSize, "%s", c.fields[field]);
    }
    Keys({kKeyEscape});
    EditSetup();
    EXPECT_EQ(SetupBytes(), Saved(c.line));
  }
}

TEST_F(SetupEditorTest, SaveOverALongerFileKeepsItsTail) {
  const std::string on_disk = "5 3 0 0 0 0 and a comment that was here\r\n";
  Edit(on_disk, {kKeyEscape});
  const std::string saved = Saved("05 03 00 00 00 0");
  // The save overwrites the first 19 bytes and does not shorten the file. The old tail stays
  // behind the new Ctrl-Z, where a load stops reading.
  EXPECT_EQ(SetupBytes(), saved + on_disk.substr(saved.size()));
}

// A file-size limit stops the save part-way, as a full disk does.
TEST_F(SetupEditorTest, FailedSaveKeepsTheOldFileAndSaysSo) {
  const std::string on_disk = "5 3 0 0 0 0\r\n";
  WriteSetup(on_disk);
  ASSERT_EQ(LoadSetup(), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // The save needs 19 bytes, so it fails after the 16 characters of the line. Only the soft limit
  // is lowered, which lets the process raise it again without privileges.
  limit.rlim_cur = 16;
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
  // program can handle.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  Keys({kKeyDelete, kKeyRight, kKeyEscape});
  // The box that reports the failure waits for a key, and this one comes late enough not to be
  // dropped with the typed-ahead keys.
  LateKey(pc::kKeyEnter);
  EditSetup();
  // The limit holds for the whole test process, so it is lifted before the checks, whose output
  // may itself go to a file.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  // The old bytes are whole, neither cut nor mixed with the part of the new line that fitted under
  // the limit.
  EXPECT_EQ(SetupBytes(), on_disk);
  EXPECT_EQ(pc_.Text(14, 25, 29), "   CANNOT SAVE SETUP FILE    ");
  EXPECT_EQ(pc_.Text(15, 25, 29), "      !! PRESS A KEY !!      ");
  EXPECT_TRUE(pc_.AllAttributes(14, 25, 29, kReverse));
  EXPECT_EQ(pc_.screen().Bells(), 1u);
  EXPECT_EQ(SetupStream, nullptr);
  EXPECT_EQ(pc::DosCloseAll(), 0);
}

}  // namespace
