// The setup file: one line of six blank-separated fields, CR LF, then Ctrl-Z, read as a text
// file into the SetupRecord. A missing file is created with the defaults on the user's word.
#include <cstdio>
#include <cstring>

#include "core/run_state.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "setup/setup_record.h"

SetupState Setup;

namespace {

constexpr char kDefaultSetupLine[] = "00 03 00 00 00 0\n";
constexpr char kNotCreatedMessage[] = "  CANNOT CREATE SETUP FILE   ";
static_assert(sizeof kNotCreatedMessage - 1 == 29, "message box lines are 29 characters");

// Reads the first six tokens of the file into the fields. A token longer than a field keeps its
// first two characters; a file with fewer tokens leaves the other fields as they were.
void ReadSetupFields() {
  for (SetupField& field : SetupRecord) {
    if (!pc::DosReadToken(SetupStream, field, kSetupFieldSize)) break;
  }
}

// Creates the file with the default settings and reads them back; false when the file could
// not be created or written.
bool CreateDefaultSetup() {
  SetupStream = pc::DosOpen(SetupFileName, "w+");
  if (SetupStream == nullptr) return false;
  const bool written = pc::DosWrite(SetupStream, kDefaultSetupLine, sizeof kDefaultSetupLine - 1) &&
                       pc::DosPutc(SetupStream, pc::kCtrlZ) && pc::DosFlush(SetupStream);
  if (!written) {
    // A half-made file would be read as a setup next time; better none, and the question again.
    pc::DosCloseAll();
    SetupStream = nullptr;
    std::remove(SetupFileName);
    return false;
  }
  pc::DosRewind(SetupStream);
  ReadSetupFields();
  return true;
}

}  // namespace

int FieldValue(const char* field) {
  const char* p = field;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int value = 0;
  // Capped so that no text can overflow; fields hold two characters anyway.
  for (; *p >= '0' && *p <= '9' && value < 100000000; ++p) value = value * 10 + (*p - '0');
  return negative ? -value : value;
}

bool FieldIsNone(const char* field) {
  return field[0] == 'A' && field[1] == 'A';
}

int PeripheralFieldValue(const char* field) {
  return FieldIsNone(field) ? kNoPeripheral : FieldValue(field);
}

std::int16_t LoadSetup() {
  AbortState = 0;
  SetupStream = pc::DosOpen(SetupFileName, "r+");
  if (SetupStream != nullptr) {
    pc::DosRewind(SetupStream);
    ReadSetupFields();
    return 0;
  }

  ShowSetupBanner();
  SetTextPosition(10, 30);
  PrintText("SETUP FILE NOT FOUND");
  SetTextPosition(12, 30);
  PrintText("  CREATE (Y/N) ? ");
  const int answer = ReadInputChar();

  if (answer == 'Y' || answer == 'y') {
    if (CreateDefaultSetup()) {
      EditSetup();
      return 1;
    }
    // The run ends as after a refusal, but the user is told why.
    MessageBox(kNotCreatedMessage);
  }
  pc::DosCloseAll();
  SetupStream = nullptr;
  AbortState = kSetupDeclined;
  return -1;
}

void ResetSetupState() {
  Setup = {};
}
