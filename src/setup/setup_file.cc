// The setup file: one line of six blank-separated fields, CR LF, then Ctrl-Z, read as a text
// file into the SetupRecord. A missing file is created with the defaults on the user's word.
#include <cerrno>
#include <cstring>

#include "core/run_events.h"
#include "core/run_state.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "setup/setup_record.h"

SetupState Setup;

namespace {

constexpr char kDefaultSetupLine[] = "00 03 00 00 00 0\n";
constexpr char kNotCreatedMessage[] = "  CANNOT CREATE SETUP FILE   ";
constexpr char kNotPlainMessage[] = " SETUP FILE NOT A PLAIN FILE ";
constexpr char kUnreadableMessage[] = "  SETUP FILE CANNOT BE READ  ";
constexpr char kFieldTooLongMessage[] = "  SETUP FILE FIELD TOO LONG  ";
static_assert(sizeof kNotCreatedMessage - 1 == 29, "message box lines are 29 characters");
static_assert(sizeof kNotPlainMessage - 1 == 29, "message box lines are 29 characters");
static_assert(sizeof kUnreadableMessage - 1 == 29, "message box lines are 29 characters");
static_assert(sizeof kFieldTooLongMessage - 1 == 29, "message box lines are 29 characters");

// DOS ignores the letter case of names: when the derived name does not exist, the one file
// whose name differs from it only in the case of the extension (BOOT.CFG) is the setup file.
void FindSetupFileOfAnyCase(char (&name)[kNameSize]) {
  if (pc::DosLookUp(name) != pc::DosEntry::kMissing) return;
  char found[kNameSize];
  if (pc::DosFindExtensionCase(name, found, sizeof found)) std::memcpy(name, found, sizeof found);
}

// Reads the first six tokens of the file into the fields. A token longer than a field keeps its
// first two characters; a file with fewer tokens leaves the other fields as they were. False
// for a token longer than any setup could hold: the file is damaged, and what it holds is not
// to be taken (nor saved over) as settings.
bool ReadSetupFields(pc::DosStream* stream, SetupField (&fields)[kSetupFieldCount]) {
  for (SetupField& field : fields) {
    const pc::TokenRead read = pc::DosReadToken(stream, field, kSetupFieldSize);
    if (read == pc::TokenRead::kTooLong) return false;
    if (read == pc::TokenRead::kEnd) break;
  }
  return true;
}

// Ends the setup phase as after a declined creation, with a box that says why.
std::int16_t SetupFails(SetupTrouble trouble, const char* message, int error) {
  Tell(&RunListener::SetupFailed, trouble, +SetupFileName, error);
  if (message != nullptr) MessageBox(message);
  pc::DosCloseAll();
  SetupStream = nullptr;
  AbortState = kSetupDeclined;
  return -1;
}

// Creates the file with the default settings and reads them back; false when the file could
// not be created or written.
bool CreateDefaultSetup() {
  SetupStream = pc::DosOpen(SetupFileName, "w+");
  if (SetupStream == nullptr) return false;
  const bool written = pc::DosWrite(SetupStream, kDefaultSetupLine, sizeof kDefaultSetupLine - 1) &&
                       pc::DosPutc(SetupStream, pc::kCtrlZ) && pc::DosFlush(SetupStream);
  if (!written) {
    // The file is made under a name of its own and takes the setup file's name only once it
    // is complete: closing it leaves no half-made file that would be read as a setup next time.
    pc::DosCloseAll();
    SetupStream = nullptr;
    return false;
  }
  pc::DosRewind(SetupStream);
  ReadSetupFields(SetupStream, SetupRecord);
  Tell(&RunListener::SetupLoaded, +SetupFileName, +SetupRecord);
  return true;
}

}  // namespace

const char* const SetupItemNames[6] = {"PERIPHERICAL NUMBER", "BAUD RATE", "PARITY",
                                       "DATA WORD LENGHT",    "STOP BITS", "SERIAL PORT"};

int InvalidSetupField(const std::string (&fields)[6], int& highest) {
  for (int item = 0; item < kSetupItemCount; ++item) {
    const std::string& field = fields[item];
    const bool numeric = SetupItems[item].kind == kNumericItem;
    highest = numeric ? kNoPeripheral - 1 : FieldValue(SetupItems[item].options[0]) - 1;
    const bool digits =
        !field.empty() && field.find_first_not_of("0123456789") == std::string::npos;
    if ((numeric && FieldIsNone(field.c_str()) && field.size() == 2) ||
        (digits && FieldValue(field.c_str()) <= highest)) {
      continue;
    }
    return item;
  }
  return -1;
}

std::string SetupFileText(const std::string (&fields)[6]) {
  std::string text;
  for (const std::string& field : fields) text += (text.empty() ? "" : " ") + field;
  return text + "\r\n" + static_cast<char>(pc::kCtrlZ);
}

bool PeekSetupFile(const char* name, char (&found)[kNameSize], SetupField (&fields)[6]) {
  if (std::strlen(name) >= sizeof found) return false;
  std::memcpy(found, name, std::strlen(name) + 1);
  FindSetupFileOfAnyCase(found);
  if (pc::DosLookUp(found) != pc::DosEntry::kPlainFile) return false;
  pc::DosStream* stream = pc::DosOpen(found, "r");
  if (stream == nullptr) return false;
  for (SetupField& field : fields) field[0] = '\0';
  const bool read = ReadSetupFields(stream, fields);
  pc::DosClose(stream);
  return read;
}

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
  FindSetupFileOfAnyCase(SetupFileName);
  const pc::DosEntry entry = pc::DosLookUp(SetupFileName);
  Setup.SetupEntry = entry;
  Setup.SetupOpenError = 0;
  if (entry == pc::DosEntry::kOther) {
    // A symbolic link, a folder, a FIFO or a device: neither read nor written through, nor
    // replaced by a new file. The run ends as after a declined creation.
    ShowSetupBanner();
    return SetupFails(SetupTrouble::kNotPlainFile, kNotPlainMessage, 0);
  }
  SetupStream = pc::DosOpen(SetupFileName, "r+");
  // A file that may be read but not written (a read-only medium or file) is loaded all the
  // same; a save then tells that it could not write it.
  if (SetupStream == nullptr && entry == pc::DosEntry::kPlainFile) {
    SetupStream = pc::DosOpen(SetupFileName, "r");
  }
  if (SetupStream == nullptr) Setup.SetupOpenError = errno;
  if (SetupStream != nullptr) {
    pc::DosRewind(SetupStream);
    if (!ReadSetupFields(SetupStream, SetupRecord)) {
      ShowSetupBanner();
      return SetupFails(SetupTrouble::kFieldTooLong, kFieldTooLongMessage, 0);
    }
    Tell(&RunListener::SetupLoaded, +SetupFileName, +SetupRecord);
    return 0;
  }
  if (entry == pc::DosEntry::kPlainFile || entry == pc::DosEntry::kUnreachable) {
    // The file is there but cannot be opened (no read permission, say), or its folder may not
    // be searched: asking whether to create it could only end in a failure.
    ShowSetupBanner();
    return SetupFails(SetupTrouble::kUnreadable, kUnreadableMessage, Setup.SetupOpenError);
  }

  ShowSetupBanner();
  ShowPlaced(kSetupNotFoundText);
  SetTextPosition(12, 30);
  PrintText("  CREATE (Y/N) ? ");
  Tell(&RunListener::SetupQuestionAsked, +SetupFileName);
  const int answer = ReadInputChar();
  const bool create = answer == 'Y' || answer == 'y';
  Tell(&RunListener::SetupQuestionAnswered, create);

  if (create) {
    // A file that exists but cannot be looked at is not replaced by a new one.
    errno = EEXIST;
    if (entry == pc::DosEntry::kMissing && CreateDefaultSetup()) {
      EditSetup();
      return 1;
    }
    // The run ends as after a refusal, but the user is told why.
    return SetupFails(SetupTrouble::kCreateFailed, kNotCreatedMessage, errno);
  }
  // Why the name was not found, where it is more than a missing file (a path through a file).
  const int error = Setup.SetupOpenError == ENOENT ? 0 : Setup.SetupOpenError;
  return SetupFails(SetupTrouble::kNotCreated, nullptr, error);
}

void ResetSetupState() {
  Setup = {};
}
