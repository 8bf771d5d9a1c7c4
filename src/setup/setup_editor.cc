// The setup editor: a full-screen form of the six settings, driven by the SetupItems table.
// Up and Down select an item, Left and Right step its value, ESC saves the record into the
// setup file and ends.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/run_events.h"
#include "core/run_state.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "setup/setup_record.h"

namespace {

const char* const BaudRateOptions[] = {"5", "1200 ", "2400 ", "4800 ", "9600 ", "19200"};
const char* const ParityOptions[] = {"3", "NO   ", "EVEN ", "ODD  "};
const char* const WordLengthOptions[] = {"2", "7", "8"};
const char* const StopBitsOptions[] = {"2", "1", "2"};
const char* const SerialPortOptions[] = {"2", "COM-1", "COM-2"};

constexpr std::uint16_t kSelectionCursor = 0x0607;  // scan lines 6 to 7
constexpr std::uint16_t kNormalCursor = 0x0707;     // scan line 7
constexpr int kPromptRow = 19;
static_assert(kEditorPromptText.row == kPromptRow && kEditorPromptText.column == 24,
              "the editor's first prompt stands on the prompt row");
constexpr char kUpDownArrow = 18;
constexpr char kLeftRightArrow = 29;
constexpr char kNotSavedMessage[] = "   CANNOT SAVE SETUP FILE    ";
static_assert(sizeof kNotSavedMessage - 1 == 29, "message box lines are 29 characters");

int Row(int item) {
  return FieldValue(SetupItems[item].row);
}
int ValueColumn(int item) {
  return FieldValue(SetupItems[item].column) + FieldValue(SetupItems[item].value_offset);
}
int OptionCount(int item) {
  return FieldValue(SetupItems[item].options[0]);
}

// The decimal text of a value without leading zero; the editor's values all fit a field.
void StoreNumber(char* field, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  std::snprintf(field, kSetupFieldSize, "%.2s", text);
}

// The numeric entry, started by Left or Right on the numeric item: steps 0 to 99 and none
// (100), stores the value when Up, Down or ESC ends it, and selects the next item.
int EnterNumber(int item, int first, int last, KeyCode* key) {
  char* field = SetupRecord[item];
  SetTextPosition(Row(item), ValueColumn(item));
  PrintText("            ");
  char value_text[16];
  std::snprintf(value_text, sizeof value_text, "%s", field);
  int value = PeripheralFieldValue(value_text);
  for (;;) {
    if (*key == kKeyRight && ++value > kNoPeripheral) value = 0;
    if (*key == kKeyLeft && --value < 0) value = kNoPeripheral;
    SetTextPosition(Row(item), ValueColumn(item));
    if (value == kNoPeripheral) {
      PrintText("--");
    } else {
      PrintText("%2d", value);
    }
    *key = WaitKey();
    if (*key == kKeyDown || *key == kKeyUp || *key == kKeyEscape) break;
  }
  if (value == kNoPeripheral) {
    std::snprintf(field, kSetupFieldSize, "AA");
  } else {
    StoreNumber(field, value);
  }
  SetCursorShape(kSelectionCursor);
  return item == last ? first : item + 1;
}

// Writes a field at least `width` characters wide, padded on the left with `pad`: the file's
// fields 1 to 5 are padded with the digit 0 ("3" is written "03"), field 6 with a blank.
bool WriteField(const char* field, std::size_t width, char pad) {
  bool ok = true;
  for (std::size_t length = std::strlen(field); length < width; ++length) {
    ok = pc::DosPutc(SetupStream, pad) && ok;
  }
  return pc::DosWrite(SetupStream, field, std::strlen(field)) && ok;
}

// Writes the record from the first byte of the file: "%02s %02s %02s %02s %02s %1s\n", the
// 0 flag padding a text with the digit 0, then the Ctrl-Z. False when it did not reach the
// file.
bool SaveSetup() {
  if (!pc::DosRewind(SetupStream)) return false;
  bool ok = true;
  for (int field = 0; field < kSetupFieldCount; ++field) {
    const bool last = field == kSetupFieldCount - 1;
    ok = WriteField(SetupRecord[field], last ? 1 : 2, last ? ' ' : '0') && ok;
    ok = pc::DosPutc(SetupStream, last ? '\n' : ' ') && ok;
  }
  const bool end_written = pc::DosPutc(SetupStream, pc::kCtrlZ);
  return ok && end_written && pc::DosFlush(SetupStream);
}

}  // namespace

const SetupItem SetupItems[kSetupItemCount] = {
    {"8", "25", "23", "PERIPHERICAL NUMBER.? ", kNumericItem, nullptr},
    {"10", "25", "23", "BAUD RATE...........? ", kTableItem, BaudRateOptions},
    {"11", "25", "23", "PARITY..............? ", kTableItem, ParityOptions},
    {"12", "25", "23", "DATA WORD LENGHT....? ", kTableItem, WordLengthOptions},
    {"13", "25", "23", "STOP BITS...........? ", kTableItem, StopBitsOptions},
    {"14", "25", "23", "SERIAL PORT.........? ", kTableItem, SerialPortOptions},
};

void DrawSetupValue(int item) {
  const char* field = SetupRecord[item];
  if (SetupItems[item].kind == kNumericItem) {
    if (FieldIsNone(field)) {
      PrintText("--");
    } else {
      PrintText("%2d", FieldValue(field));
    }
    return;
  }
  const char* const* options = SetupItems[item].options;
  const int index = FieldValue(field);
  if (index >= 0 && index < OptionCount(item)) {
    PrintText("%s", options[index + 1]);
  } else {
    // A hand-written file may hold an index beyond the list: blanks of the options' width.
    PrintText("%*s", static_cast<int>(std::strlen(options[1])), "");
  }
}

void DrawSetupItems(int first, int count) {
  for (int item = first; item < first + count; ++item) {
    SetTextPosition(Row(item), FieldValue(SetupItems[item].column));
    PrintText("%s           ", SetupItems[item].label);
    SetTextPosition(Row(item), ValueColumn(item));
    DrawSetupValue(item);
  }
}

void ModifySetupItems(int first, int count) {
  const int last = first + count - 1;
  int item = first;
  SetTextPosition(kPromptRow, 20);
  PrintText("<%c> SELECT    <%c> MODIFY    <ESC> SAVE", kUpDownArrow, kLeftRightArrow);
  HighlightCells(kPromptRow, 20, 3);
  HighlightCells(kPromptRow, 34, 3);
  HighlightCells(kPromptRow, 48, 5);
  ShowCursor(1);
  SetCursorShape(kSelectionCursor);
  for (;;) {
    SetTextPosition(Row(item), ValueColumn(item));
    DrawSetupValue(item);
    KeyCode key = WaitKey();
    if (key == kKeyUp) {
      item = item == first ? last : item - 1;
    } else if (key == kKeyDown) {
      item = item == last ? first : item + 1;
    } else if ((key == kKeyRight || key == kKeyLeft) && SetupItems[item].kind == kTableItem) {
      const int index = FieldValue(SetupRecord[item]);
      const int options = OptionCount(item);
      int next = 0;
      if (key == kKeyRight) {
        next = index < options - 1 ? index + 1 : 0;
      } else {
        next = index <= 0 ? options - 1 : index - 1;
      }
      StoreNumber(SetupRecord[item], next);
    } else if (key == kKeyRight || key == kKeyLeft) {
      item = EnterNumber(item, first, last, &key);
    }
    if (key == kKeyEscape) return;
  }
}

void EditSetup() {
  ShowSetupBanner();
  DrawSetupItems(0, kSetupItemCount);
  ShowPlaced(kEditorPromptText);
  HighlightCells(kPromptRow, 24, 8);
  HighlightCells(kPromptRow, 44, 5);
  ShowCursor(0);
  Tell(&RunListener::SetupEditorWaiting);
  for (;;) {
    const KeyCode key = WaitKey();
    if (key == kKeyDelete) {
      ModifySetupItems(0, kSetupItemCount);
      break;
    }
    if (key == kKeyEscape) break;
  }
  const bool saved = SaveSetup();
  const int save_error = saved ? 0 : errno;
  Tell(&RunListener::SetupEdited, +SetupRecord);
  if (!saved) {
    Tell(&RunListener::SetupFailed, SetupTrouble::kSaveFailed, +SetupFileName, save_error);
    MessageBox(kNotSavedMessage);
  }
  ShowCursor(1);
  SetCursorShape(kNormalCursor);
  pc::DosCloseAll();
  SetupStream = nullptr;
}
