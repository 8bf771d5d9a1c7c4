#include <cstring>

#include "core/run_events.h"
#include "core/run_state.h"
#include "pc/cpu.h"
#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "serial/port_profile.h"
#include "serial/tick_timer.h"
#include "srecord/srecord.h"

const char* const DeviceErrorTexts[7] = {
    "   FIRST COMAND ERRONEOUS    ", "   FORMAT ERROR   (S1, S9)   ",
    "  ERRONEOUS (S1) COMMAND CHK ", "   FLASH PROGRAMMING ERROR   ",
    "    CHK PROGRAMMING ERROR    ", "       USER BOOT ERROR       ",
    "       BOOT COPY ERROR       ",
};

namespace {

constexpr std::uint8_t kTransferLine = 0xFA;  // 9600 baud, even parity, 1 stop bit, 7 data bits
constexpr std::uint16_t kReplyTicks = 19;
constexpr char kImageEnded[] = "    IMAGE ENDED TOO EARLY    ";

void ShowTransferProgress(int line_number) {
  if (TransferProgress != nullptr) TransferProgress(line_number);
}

void ShowTransferLabels() {
  ShowBufferLabels();
  ShowPlaced(kFileLineNumberText);
  ShowCursor(0);
}

void ShowLine() {
  SetTextPosition(20, 0);
  // A line of 199 characters and its line feed fills the buffer and has no end mark.
  PrintChars(LineBuffer, strnlen(LineBuffer, sizeof LineBuffer));
}

bool ChecksumMatches() {
  if (strnlen(ReplyLine, sizeof ReplyLine) < kReplyRecordLength) return false;
  return ReplyLine[10] == ChecksumText[0] && ReplyLine[11] == ChecksumText[1];
}

void JudgeReply() {
  SetTextPosition(24, 0);
  PrintText("%s", ReplyLine);
  SetTextPosition(12, 27);
  ReplyChecksumText();
  if (!ChecksumMatches()) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kBadChecksum, 0, +ReplyLine);
    PrintText(" !! CHECKSUM ERRONEOUS !!");
    --RetryCount;
    RingBell();
  } else if (std::strncmp(ReplyLine, kErasingReply, kReplyPatternLength) == 0) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kErasing, 0, +ReplyLine);
    PrintText(" !! ERASING THE FLASH !! ");
    TimeoutTicks = kReplyTicks;
    while (TimeoutTicks != 0) pc::WaitForInterrupt();
  } else if (std::strncmp(ReplyLine, kAcceptedReply, kReplyPatternLength) == 0) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kAccepted, 0, +ReplyLine);
    PrintText("  !! SENDING THE FILE !! ");
    RetryCount = kAnswered;
  } else {
    PrintText("    !! WRONG FORMAT !!   ");
    const char code = ReplyLine[9];
    const bool known = code >= '1' && code <= '7';
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kDeviceError, known ? code - '0' : 0, +ReplyLine);
    // The run ends as a device error, told before its box waits for the key.
    Tell(&RunListener::TransferEnded, TransferEnding::kDeviceError);
    MessageBox(known ? DeviceErrorTexts[code - '1'] : kUnknownDeviceErrorText);
    AbortState = kDeviceError;
  }
}

void SendWithTries() {
  RetryCount = kTriesPerLine;
  do {
    SendLine(LineBuffer);
    Tell(&RunListener::LineSent);
    WaitTransmitIdle();
    TimeoutTicks = kReplyTicks;
    while (!PollLine(ReplyLine) && TimeoutTicks != 0) pc::WaitForInterrupt();
    if (TimeoutTicks == 0) {
      Tell(&RunListener::ReplyJudged, ReplyVerdict::kNoReply, 0, "");
      --RetryCount;
      RingBell();
    } else {
      JudgeReply();
    }
    // After an error record the run ends as a device error: an ESC that got past its box (a
    // user pressing it again and again) does not turn it into an abort.
    if (AbortState == 0) PollEscape();
  } while (RetryCount != 0 && AbortState == 0 && RetryCount != kAnswered);
  if (RetryCount == 0) {
    Tell(&RunListener::TransferEnded, TransferEnding::kTimeout);
    MessageBox("        TIMEOUT ERROR        ");
  }
}

}  // namespace

void ReadImageLine() {
  int i = 0;
  int character;
  do {
    character = pc::DosGetc(ImageStream);
    LineBuffer[i] = static_cast<char>(character);
    ++i;
    if (character == pc::kEndOfFile) EndOfImage = 1;
  } while (character != '\n' && EndOfImage != 1 && i < kLineBufferSize);
  LineBuffer[i - 1] = '\n';
  for (; i < kLineBufferSize; ++i) LineBuffer[i] = 0;
}

void TransferFile() {
  const std::uint16_t port = SetupPortIndex();
  pc::BiosSerialInit(port, kTransferLine);
  SetBaud38400();
  OpenPort(port, '\n');
  EnableUartInterrupts();
  RetryCount = kTriesPerLine;
  AbortState = 0;
  ShowTransferLabels();
  LineNumber = 0;
  while (EndOfImage == 0 && RetryCount != 0 && AbortState == 0) {
    ReadImageLine();
    if (srecord::IsEndRecord({LineBuffer, sizeof LineBuffer})) EndOfImage = -1;
    // The image was checked for its end record when it was opened: a file that ends before
    // it has changed since (cut short while it was being sent). What the read met is not sent.
    if (EndOfImage == 1) break;
    ++LineNumber;
    Tell(&RunListener::LineRead, LineNumber, +LineBuffer);
    SetTextPosition(9, 47);
    PrintText("%d", LineNumber);
    ShowTransferProgress(LineNumber);
    ShowLine();
    SendWithTries();
  }
  if (EndOfImage == 1) {
    Tell(&RunListener::TransferEnded, TransferEnding::kImageEnded);
    MessageBox(kImageEnded);
  } else if (AbortState == 0 && RetryCount != 0) {
    Tell(&RunListener::TransferEnded, TransferEnding::kComplete);
    MessageBox("    FILE TRANSFER COMPLETE   ");
  } else if (AbortState == kAbortedByUser) {
    Tell(&RunListener::TransferEnded, TransferEnding::kAborted);
    MessageBox("    PROGRAMMATION ABORTED    ");
  }
  ShowCursor(1);
  pc::DosCloseAll();
  ImageStream = nullptr;
  ClosePort();
}
