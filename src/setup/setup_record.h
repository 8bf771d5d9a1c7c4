// The six settings of a run and the setup file that keeps them from one run to the next: the
// device's peripheral number and the serial line's baud rate, parity, word length, stop bits and
// port, each a text of at most two characters. LoadSetup reads the file (or creates it with the
// defaults); the full-screen editor changes the record and saves it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/run_state.h"
#include "pc/dos_stream.h"
#include "screen/screen_helpers.h"

inline constexpr int kSetupFieldCount = 6;
inline constexpr std::size_t kSetupFieldSize = 3;  // two characters and the end mark

// One field: "0" to "99" or "AA" for the peripheral number, a 0-based option index otherwise.
using SetupField = char[kSetupFieldSize];

// Positions of the fields in SetupRecord, in the order of the file.
inline constexpr int kPeripheralField = 0;
inline constexpr int kBaudField = 1;
inline constexpr int kParityField = 2;
inline constexpr int kWordLengthField = 3;
inline constexpr int kStopBitsField = 4;
inline constexpr int kPortField = 5;

// The question of a missing setup file, and the editor's prompt while it waits for DELETE or
// ESC, at their places on the screen.
inline constexpr PlacedText kSetupNotFoundText = {10, 30, "SETUP FILE NOT FOUND"};
inline constexpr PlacedText kEditorPromptText = {19, 24, "<DELETE> MODIFY     <ESC> EXIT"};

// The peripheral number that stands for "none" (the field text "AA").
inline constexpr int kNoPeripheral = 100;

// The setup's state in one place, so that putting it back as at program start is one
// assignment.
struct SetupState {
  // Six empty texts at the start of a run; filled by LoadSetup, changed by the editor.
  SetupField SetupRecord[kSetupFieldCount] = {};
  // The open setup file (read and update), or nullptr.
  pc::DosStream* SetupStream = nullptr;
  // What LoadSetup found under the file's name, and, when it could not open it, why (errno;
  // 0 when it opened or was not tried). The run tells the user no more than "SETUP FILE NOT
  // FOUND"; the host's outcome line names the reason.
  pc::DosEntry SetupEntry = pc::DosEntry::kMissing;
  int SetupOpenError = 0;
};

extern SetupState Setup;

inline SetupField (&SetupRecord)[kSetupFieldCount] = Setup.SetupRecord;
inline pc::DosStream*& SetupStream = Setup.SetupStream;
// The file's name is SetupFileName, which the run driver derives from the image file's name.

// A field's value: the number formed by its leading decimal digits, an optional sign allowed;
// 0 when it has none (the empty text too).
int FieldValue(const char* field);
// True when a peripheral-number field means "none": its first two characters are "AA".
bool FieldIsNone(const char* field);
// The peripheral-number field as a number: kNoPeripheral for "AA", else FieldValue.
int PeripheralFieldValue(const char* field);

// The setup items' names, as the setup's checks name them: "BAUD RATE".
extern const char* const SetupItemNames[6];

// The first of six fields that the editor could not have written (a damaged file, a port
// number 7 that selects COM2), with the highest value its item takes in `highest` (a numeric
// item takes "AA", none, too); -1 when each field is one of its item's values.
int InvalidSetupField(const std::string (&fields)[6], int& highest);

// The setup file's bytes for six fields: the fields blank-separated, CR LF, then Ctrl-Z.
std::string SetupFileText(const std::string (&fields)[6]);

// The setup file for `name` read as the setup phase reads it (the name itself, or the one file
// whose name differs from it in the letter case of the extension alone), without writing or
// keeping anything open: true with the name found and its fields when a plain file could be
// read and none of its fields is too long; false when the setup phase would not load it.
bool PeekSetupFile(const char* name, char (&found)[kNameSize], SetupField (&fields)[6]);

// Opens and reads the setup file. 0: read, SetupStream stays open. 1: the file was missing and
// was created with the defaults, and the editor has run. -1: missing and not created (declined,
// or the creation failed); AbortState is then 2.
std::int16_t LoadSetup();

// The setup editor: runs until ESC, saves the record through SetupStream, closes all streams.
void EditSetup();
// Draws the label and value of items first to first + count - 1.
void DrawSetupItems(int first, int count);
// Prints an item's value at the current text position; the cursor rests right after it.
void DrawSetupValue(int item);
// Selection mode over items first to first + count - 1; returns after ESC.
void ModifySetupItems(int first, int count);

// One item of the editor. The numbers are decimal texts, converted where they are used.
struct SetupItem {
  const char* row;
  const char* column;
  const char* value_offset;  // the value is drawn at column + value_offset
  const char* label;         // 22 characters
  char kind;                 // 'n' numeric, 't' table
  // Table items: the count of options as a decimal text, then the options, all one width.
  const char* const* options;
};

inline constexpr int kSetupItemCount = 6;
inline constexpr char kNumericItem = 'n';
inline constexpr char kTableItem = 't';

// Item k shows and edits SetupRecord[k].
extern const SetupItem SetupItems[kSetupItemCount];

// For tests: the record empty again, no stream.
void ResetSetupState();
