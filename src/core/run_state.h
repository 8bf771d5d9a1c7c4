// The run-wide words that every phase of the system reports through, and the two things of the
// run that the lower modules share with the run driver: the setup file's name and the open
// image. The run driver sets the names and opens the image; the setup file and the transfer
// only read them. Below the screen, the setup, the serial link and the protocol, so that each
// of them can see these words without looking up at the run driver.
#pragma once

#include <cstdint>

#include "pc/dos_stream.h"

inline constexpr int kNameSize = 256;

// The values of AbortState besides 0, go on.
inline constexpr std::int16_t kAbortedByUser = 1;  // Esc
inline constexpr std::int16_t kSetupDeclined = 2;  // the setup file was not created
inline constexpr std::int16_t kDeviceError = -1;   // the device sent an error record

// RetryCount: the tries of one command or line, and the mark of an answer. It counts down
// from kTriesPerLine; 0 means the tries ran out.
inline constexpr std::int16_t kTriesPerLine = 5;
inline constexpr std::int16_t kAnswered = -1;

// The words in one place, so that putting them back as at program start is one assignment.
struct RunWideState {
  // 0 go on; 1 aborted with Esc; 2 creation of the setup file declined (or failed); -1 the
  // device sent an error record.
  std::int16_t AbortState = 0;
  // 5 at the start of the tries of one command or line, one less per missing or rejected
  // reply, -1 once answered or accepted, 0 when the tries ran out.
  std::int16_t RetryCount = 0;
  // The setup file's name, derived by the run driver from the image file's name.
  char SetupFileName[kNameSize] = {};
  // The image file, open for reading as text while the transfer runs, else nullptr.
  pc::DosStream* ImageStream = nullptr;
};

extern RunWideState RunWide;

// The names the system's modules use.
inline std::int16_t& AbortState = RunWide.AbortState;
inline std::int16_t& RetryCount = RunWide.RetryCount;
inline char (&SetupFileName)[kNameSize] = RunWide.SetupFileName;
inline pc::DosStream*& ImageStream = RunWide.ImageStream;

// For tests: the words as at program start.
void ResetRunWideState();
