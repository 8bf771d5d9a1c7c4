// The program's phases in their fixed order: the command line and the file names, the
// extension test, the setup phase, the transmitter screen, the connection, the image file and
// the transfer. Every run ends with a cleared screen and an exit status that tells the ending.
#pragma once

#include <cstdint>

#include "pc/dos_stream.h"

inline constexpr int kNameSize = 256;
inline constexpr int kSwitchSize = 20;

extern char ImageFileName[kNameSize];
extern char SetupFileName[kNameSize];
extern char SwitchArgument[kSwitchSize];
extern pc::DosStream* ImageStream;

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
  kExitImageEnded = 9,
  kExitUsage = 64,
  kExitDeviceUnavailable = 74,
};

// 0 when ImageStream holds the open image; -1 after the message box.
int OpenImageFile(const char* name);
void CheckSetupSwitch();
// Shows how far the transfer is in the host terminal's title: the image's name, line N of M
// and the percentage.
void ShowTransferProgress(int line_number);
void RunSetup();

// The whole run of the system, from the cleared screen to the cleared screen; arguments as the
// system sees them (the image name first). Returns the exit status.
int RunFlashTransmitter(int argument_count, const char* const* arguments);

void ResetRunDriverState();
