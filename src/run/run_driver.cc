#include "run/run_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/run_events.h"
#include "pc/machine.h"
#include "protocol/protocol.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "setup/setup_record.h"
#include "srecord/srecord.h"

RunDriverState RunDriver;

namespace {

constexpr char kWrongExtension[] = "       WRONG EXTENSION       ";
constexpr char kNameTooLong[] = "     FILE NAME TOO LONG      ";
constexpr char kFileMissing[] = "      FILE DON'T EXIST       ";
constexpr const char* kExtensions[] = {".ppr", ".a21"};

// Short names for the fields of RunDriver. They are references, so a reset of the structure shows
// through them.
bool& image_refused = RunDriver.image_refused;
int& image_lines = RunDriver.image_lines;
bool& image_has_end = RunDriver.image_has_end;

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Shows at most 18 characters: a name of 19 or more becomes two dots and its last 16, so one of 20
// loses its first 4.
void ShowImageName() {
  SetTextPosition(7, 28);
  PrintText("FILE NAME : ");
  const std::size_t length = std::strlen(ImageFileName);
  if (length >= 19) {
    PrintText("..%s \n", ImageFileName + length - 16);
  } else {
    PrintText("%s \n", ImageFileName);
  }
}

// The first match wins: an abort or a device error outranks tries that ran out, and those outrank
// EndOfImage.
int EndingOfTransfer() {
  if (AbortState == kAbortedByUser) return kExitAborted;
  if (AbortState == kDeviceError) return kExitDeviceError;
  if (RetryCount == 0) return kExitTimeout;
  if (EndOfImage == 1) return kExitImageEnded;
  return kExitComplete;
}

int Run(int argument_count, const char* const* arguments) {
  ClearScreen();
  const char* image = argument_count > 0 ? arguments[0] : "";
  // Must precede the strcpy, which has no bound of its own. The array also holds the end mark, so
  // a name of exactly kNameSize characters is already too long. A missing image argument passes
  // here as an empty name and fails the extension test instead.
  if (std::strlen(image) >= kNameSize) {
    ShowTitleScreen();
    MessageBox(kNameTooLong);
    return kExitWrongExtension;
  }
  std::strcpy(ImageFileName, image);
  DeriveSetupFileName(image, SetupFileName);
  const bool has_switch = argument_count > 1;
  if (has_switch) {
    // Only the first two characters of the switch matter; the rest is not kept.
    std::strncpy(SwitchArgument, arguments[1], kSwitchSize - 1);
    // strncpy writes no end mark when the switch has 19 or more characters.
    SwitchArgument[kSwitchSize - 1] = 0;
  }
  if (!HasAcceptedExtension(ImageFileName)) {
    ShowTitleScreen();
    MessageBox(kWrongExtension);
    return kExitWrongExtension;
  }
  // A second argument that is not the setup switch is ignored as if it were absent.
  if (has_switch && IsSetupSwitch(SwitchArgument)) {
    CheckSetupSwitch();
  } else {
    LoadSetup();
  }
  // Any nonzero value ends the run here, before the device is contacted.
  if (AbortState != 0) return kExitSetupDeclined;

  ShowTitleScreen();
  SetTextPosition(17, 18);
  PrintText("             PRESS ESC TO EXIT             ");
  // The text starts at column 18 with 13 blanks and "PRESS ", which puts the three letters of ESC
  // at columns 37 to 39.
  HighlightCells(17, 37, 3);

  ConnectDevice();
  if (AbortState != 0) return kExitAborted;
  if (OpenImageFile(ImageFileName) == -1) {
    // Both failures return -1; image_refused tells a file that was there from one that could not
    // be opened.
    return image_refused ? kExitImageRefused : kExitImageMissing;
  }
  ShowImageName();
  TransferFile();
  return EndingOfTransfer();
}

}  // namespace

// Works by position and does not look for a dot: "board.a21" gives "board.cfg". Run calls it
// before the extension test, so it must cope with any name; one under three characters is copied
// unchanged.
void DeriveSetupFileName(const char* image, char (&name)[kNameSize]) {
  std::snprintf(name, sizeof name, "%s", image);
  const std::size_t length = std::strlen(name);
  if (length < 3) return;
  name[length - 3] = 'c';
  name[length - 2] = 'f';
  name[length - 1] = 'g';
}

bool HasAcceptedExtension(const char* name) {
  const std::size_t length = std::strlen(name);
  // Without this, length - 4 would wrap round for a shorter name, as the type is unsigned.
  if (length < 4) return false;
  for (const char* extension : kExtensions) {
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && LowerAscii(name[length - 4 + i]) == extension[i];
    if (same) return true;
  }
  return false;
}

// Keeps only the first two characters and the length of each line, so the image is never held in
// memory. The stream is left wherever reading stopped; a caller that wants to read the image must
// rewind it.
bool ImageLinesFit(pc::DosStream* stream) {
  srecord::TransferLines lines;
  char start[2] = {};
  std::size_t length = 0;
  for (int c = pc::DosGetc(stream); c != pc::kEndOfFile; c = pc::DosGetc(stream)) {
    if (c == '\n') {
      // start is not cleared between lines; the view's length, at most 2, keeps the last line's
      // characters out of a shorter one.
      lines.Line({start, std::min<std::size_t>(length, 2)}, length);
      length = 0;
    } else {
      if (length < 2) start[length] = static_cast<char>(c);
      // A line too long is refused as soon as it is seen to be.
      if (!srecord::LineFits(++length)) lines.Line({start, 2}, length);
    }
    if (lines.done()) break;
  }
  // Hands over what followed the last line feed; length is 0 if nothing did.
  lines.End({start, std::min<std::size_t>(length, 2)}, length);
  image_lines = lines.lines();
  image_has_end = lines.has_end();
  return lines.fits();
}

int ExitStatusOf(TransferEnding ending) {
  switch (ending) {
    case TransferEnding::kComplete:
      return kExitComplete;
    case TransferEnding::kTimeout:
      return kExitTimeout;
    case TransferEnding::kDeviceError:
      return kExitDeviceError;
    case TransferEnding::kAborted:
      return kExitAborted;
    case TransferEnding::kImageEnded:
      return kExitImageEnded;
  }
  return kExitComplete;
}

int ProgressPercent(long line, long total) {
  if (total <= 0 || line >= total) return 100;
  return static_cast<int>(line * 100 / total);
}

bool IsSetupSwitch(const char* argument) {
  // The second character is read only after a slash, so an empty argument is not read past its end
  // mark.
  return argument[0] == '/' && (argument[1] == 's' || argument[1] == 'S');
}

int OpenImageFile(const char* name) {
  // Cleared first, so that a refusal from an earlier call is not reported for a file that is
  // missing now.
  image_refused = false;
  ImageStream = pc::DosOpen(name, "r");
  if (!ImageStream) {
    MessageBox(kFileMissing);
    pc::DosCloseAll();
    return -1;
  }
  if (!ImageLinesFit(ImageStream)) {
    image_refused = true;
    MessageBox(kLineTooLongText);
    pc::DosCloseAll();
    ImageStream = nullptr;
    return -1;
  }
  // Without an end record the device would never be told that the image is complete.
  if (!image_has_end) {
    image_refused = true;
    MessageBox(kNoEndRecordText);
    pc::DosCloseAll();
    ImageStream = nullptr;
    return -1;
  }
  // The check has read the stream up to the end record; without this the transfer would not start
  // at the first line.
  pc::DosRewind(ImageStream);
  Tell(&RunListener::ImageOpened, static_cast<long>(image_lines));
  return 0;
}

void ShowProgressInTitle(int line_number) {
  // LineNumber counts in 16 bits: line 32768 arrives as -32768. The step from the last one
  // it told is what counts.
  RunDriver.title_line += static_cast<std::int16_t>(
      static_cast<std::uint16_t>(line_number - RunDriver.title_line_number));
  RunDriver.title_line_number = line_number;
  const long line = RunDriver.title_line;
  const char* name = std::strrchr(ImageFileName, '/');
  name = name ? name + 1 : ImageFileName;
  const long total = image_lines > 0 ? image_lines : 1;
  const int percent = ProgressPercent(line, total);
  char title[kNameSize + 64];
  std::snprintf(title, sizeof title, "flashtx: %s - line %ld of %ld (%d%%)", name, line, total,
                percent);
  pc::Machine::Current().SetHostTitle(title);
}

void CheckSetupSwitch() {
  if (IsSetupSwitch(SwitchArgument)) RunSetup();
}

void RunSetup() {
  ClearScreen();
  // The editor opens only when LoadSetup returns 0.
  if (LoadSetup() == 0) EditSetup();
}

// The run's own listener: the progress in the title comes from the same event as the
// station's, one line read at a time.
class TitleProgress final : public RunListener {
 public:
  void LineRead(std::int16_t line_number, const char*, const EndRecordRead*) override {
    ShowProgressInTitle(line_number);
  }
};

int RunFlashTransmitter(int argument_count, const char* const* arguments) {
  static TitleProgress title_progress;
  SetSystemRunListener(&title_progress);
  // Gone with the run, also when it ends by an exception (a test's machine failing).
  struct Unset {
    ~Unset() { SetSystemRunListener(nullptr); }
  } unset;
  const int status = Run(argument_count, arguments);
  ClearScreen();
  pc::DosCloseAll();
  SetupStream = nullptr;
  ImageStream = nullptr;
  return status;
}

void ResetRunDriverState() {
  RunDriver = {};
}
