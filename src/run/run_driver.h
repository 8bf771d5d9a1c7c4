// The program's phases in their fixed order: the command line and the file names, the
// extension test, the setup phase, the transmitter screen, the connection, the image file and
// the transfer. Every run ends with a cleared screen and an exit status that tells the ending.
#pragma once

#include <cstdint>

#include "core/run_events.h"
#include "core/run_state.h"
#include "pc/dos_stream.h"
#include "pc/machine.h"

inline constexpr int kSwitchSize = 20;

// The run driver's state in one place, so that putting it back as at program start is one
// assignment. The setup file's name and the image stream are run-wide (core/run_state.h).
struct RunDriverState {
  char ImageFileName[kNameSize] = {};
  char SwitchArgument[kSwitchSize] = {};
  // Why OpenImageFile gave -1: the image was there but refused.
  bool image_refused = false;
  // The lines the transfer will send, counted when the image was opened.
  int image_lines = 0;
  // The image holds an end record (a line whose second character is '9').
  bool image_has_end = false;
  // The lines the title has been told of, counted on past the 16-bit LineNumber, which
  // wraps after 32767 lines; and the last LineNumber it was told.
  long title_line = 0;
  int title_line_number = 0;
};

extern RunDriverState RunDriver;

inline char (&ImageFileName)[kNameSize] = RunDriver.ImageFileName;
inline char (&SwitchArgument)[kSwitchSize] = RunDriver.SwitchArgument;

// How the run ended, as the exit status tells it.
enum ExitStatus : int {
  kExitComplete = 0,
  kExitTimeout = 1,
  kExitDeviceError = 2,
  kExitAborted = 3,
  kExitImageMissing = 4,
  kExitWrongExtension = 5,
  kExitSetupDeclined = 6,
  kExitImageRefused = 7,
  kExitPowerCycleTimeout = 8,  // a batch run whose power-cycle reset got no answer in time
  kExitImageEnded = 9,
  kExitImageChanged = 10,  // the image file changed after it was checked or while it was sent
  kExitMaxTime = 11,       // a batch run took longer than --max-time
  kExitUsage = 64,
  kExitDeviceUnavailable = pc::kDeviceUnavailableStatus,
};

// The exit status that tells how the transfer ended.
int ExitStatusOf(TransferEnding ending);

// Why an image is refused when it is opened.
inline constexpr char kLineTooLongText[] = "     IMAGE LINE TOO LONG     ";
inline constexpr char kNoEndRecordText[] = "    NO END RECORD IN IMAGE   ";

// The setup file's name for an image's (shorter than kNameSize): its last three characters
// replaced by "cfg".
void DeriveSetupFileName(const char* image, char (&name)[kNameSize]);
// A name that ends in .ppr or .a21, in any letter case.
bool HasAcceptedExtension(const char* name);
// Reads the image through once, up to its end record or the end of the file: false at a line
// with 200 or more characters before its line feed, which could not be sent whole. Counts the
// lines the transfer will send on the way into RunDriver.image_lines (every line up to the end
// record, and the lone line feed sent at the end of a file that has none) and tells whether
// there is an end record in RunDriver.image_has_end.
bool ImageLinesFit(pc::DosStream* stream);
// 0 when ImageStream holds the open image; -1 after the message box.
int OpenImageFile(const char* name);
// How far line `line` of `total` is through the image, in whole percent: 100 at the last line
// (and for an image whose length is not known).
int ProgressPercent(long line, long total);
// A second argument whose first two characters are a slash and an s or S.
bool IsSetupSwitch(const char* argument);
void CheckSetupSwitch();
// Shows how far the transfer is in the host terminal's title: the image's name, line N of M
// and the percentage. The run listens for it to the transfer's LineRead, with LineNumber; N
// is the run driver's own count, which goes on where the 16-bit LineNumber wraps.
void ShowProgressInTitle(int line_number);
void RunSetup();

// The whole run of the system, from the cleared screen to the cleared screen; arguments as the
// system sees them (the image name first). Returns the exit status.
int RunFlashTransmitter(int argument_count, const char* const* arguments);

void ResetRunDriverState();
