#include <cstring>

#include "core/run_events.h"
#include "core/run_state.h"
#include "pc/cpu.h"
#include "protocol/protocol.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "serial/port_profile.h"
#include "serial/tick_timer.h"
#include "setup/setup_record.h"

namespace {

constexpr char kResetTemplate[] = "$00GRA5E\n";
constexpr std::uint8_t kPowerCycleLine = 0xE2;  // 9600 baud, no parity, 1 stop bit, 7 data bits
constexpr std::uint16_t kAnswerTicks = 19;
constexpr std::uint16_t kPowerCycleAnswerTicks = 2;
constexpr std::uint16_t kConnectedPauseTicks = 57;

void PrintBlanks(int row, int column, int count) {
  SetTextPosition(row, column);
  PrintText("%*s", count, "");
}

// Reuses TimeoutTicks, so it may run only after a wait for an answer has been judged: it leaves 0
// there, which reads as a timeout.
void PauseTicks(std::uint16_t ticks) {
  TimeoutTicks = ticks;
  while (TimeoutTicks != 0) pc::WaitForInterrupt();
}

void BuildAddressedReset() {
  std::memcpy(ResetCommand, kResetTemplate, sizeof kResetTemplate);
  ResetCommand[1] = static_cast<char>('0' + PeripheralNumber / 10);
  ResetCommand[2] = static_cast<char>('0' + (PeripheralNumber - 10 * (PeripheralNumber / 10)));
  // The checksum covers the first six characters, so both digits must be in place first.
  // Peripheral 12 gives $12GRA: 24+31+32+47+52+41 in hex is 161, the low byte is 61, and the
  // command becomes $12GRA61.
  CommandChecksumText();
  ResetCommand[6] = ChecksumText[0];
  ResetCommand[7] = ChecksumText[1];
}

// One try of either reset: counts it and shows its number at the row given, shows the command
// in the transmission buffer, sends it whole and starts the wait for the answer.
void SendResetTry(ResetKind kind, int number_row, std::uint16_t answer_ticks) {
  ++TryNumber;
  SetTextPosition(number_row, 28);
  PrintText("TRANSMISSION NUMBER : %d ", TryNumber);
  SetTextPosition(20, 0);
  PrintText("%s", ResetCommand);
  SendLine(ResetCommand);
  Tell(&RunListener::ResetSent, kind, static_cast<int>(TryNumber), +ResetCommand,
       static_cast<int>(SetupPortIndex()));
  WaitTransmitIdle();
  TimeoutTicks = answer_ticks;
}

void AddressedReset() {
  SetTextPosition(10, 22);
  PrintText("  SENDING A RESET TO THE DEVICE   ");
  RetryCount = kTriesPerLine;
  BuildAddressedReset();
  TryNumber = 0;
  do {
    SendResetTry(ResetKind::kAddressed, 12, kAnswerTicks);
    while (!PollLine(ReplyLine) && TimeoutTicks != 0 && AbortState == 0) {
      PollEscape();
      pc::WaitForInterrupt();
    }
    // An abort also leaves the wait with ticks to spare, and would pass for an answer in the next
    // test.
    if (AbortState != 0) break;
    if (TimeoutTicks != 0) {
      Tell(&RunListener::DeviceConnected, +ReplyLine);
      ShowPlaced(kConnectedText);
      SetTextPosition(kReceptionRow, 0);
      PrintText("%s", ReplyLine);
      PauseTicks(kConnectedPauseTicks);
      PrintBlanks(kReceptionRow, 0, 14);
      RetryCount = kAnswered;
    } else {
      --RetryCount;
      RingBell();
    }
  } while (RetryCount != 0 && RetryCount != kAnswered && AbortState == 0);

  PrintBlanks(10, 22, 34);
  PrintBlanks(12, 28, 26);
  PrintBlanks(14, 28, 26);
  PrintBlanks(20, 0, 26);
  PrintBlanks(24, 0, 26);
  // RetryCount gets to 0 only when the last try has timed out too; an answer leaves kAnswered
  // instead.
  if (RetryCount == 0 && AbortState == 0) {
    MessageBox("  PERIPHERICAL NUMBER ERROR  ");
    NormalCells(14, 25, 29);
    NormalCells(15, 25, 29);
    PrintBlanks(14, 25, 29);
    PrintBlanks(15, 25, 29);
  }
}

void PowerCycleReset() {
  const std::uint16_t port = SetupPortIndex();
  pc::BiosSerialInit(port, kPowerCycleLine);
  OpenPort(port, '\n');
  EnableUartInterrupts();
  ShowPlaced(kSwitchOffText);
  SetTextPosition(8, 22);
  PrintText("      AND AFTER SWITCH IT ON      ");
  SetTextPosition(11, 22);
  PrintText("      !! SENDING A RESET !!       ");
  SetTextPosition(15, 22);
  PrintText("      PRESS A KEY TO FINISH       ");
  TryNumber = 0;
  // The general reset is the template itself: peripheral digits 00 and their checksum.
  std::memcpy(ResetCommand, kResetTemplate, sizeof kResetTemplate);
  ResetCommand[1] = '0';
  ResetCommand[2] = '0';
  ExitKey = 0;
  Tell(&RunListener::PowerCycleBegun);
  do {
    SendResetTry(ResetKind::kGeneral, 13, kPowerCycleAnswerTicks);
    while (!PollLine(ReplyLine) && TimeoutTicks != 0) pc::WaitForInterrupt();
    if (TimeoutTicks != 0) {
      Tell(&RunListener::DeviceConnected, +ReplyLine);
      SetTextPosition(kReceptionRow, 0);
      PrintText("%s", ReplyLine);
      PrintBlanks(13, 28, 27);
      PrintBlanks(15, 22, 34);
      ShowPlaced(kConnectedText);
      PauseTicks(kConnectedPauseTicks);
      PrintBlanks(kReceptionRow, 0, 13);
      // -1 ends the loop and equals no key, since keys are masked to 0 to 255.
      ExitKey = -1;
    }
    if (KeyWaiting()) ExitKey = static_cast<std::int16_t>(ReadKey() & 0xFF);
  } while (ExitKey == 0);
  for (int row : {7, 8, 11, 13, 14, 15}) PrintBlanks(row, 22, 34);
  // Only ESC counts as an abort; another key ends the loop and leaves AbortState alone.
  if (ExitKey == kAsciiEscape) AbortState = kAbortedByUser;
  ClosePort();
}

}  // namespace

void ShowBufferLabels() {
  SetTextPosition(19, 0);
  PrintText("TRANSMISSION BUFFER : ");
  HighlightCells(19, 0, 22);
  SetTextPosition(23, 0);
  PrintText("RECEPTION BUFFER :    ");
  HighlightCells(23, 0, 22);
}

void WaitTransmitIdle() {
  while (TransmitIdle == 0) pc::WaitForInterrupt();
}

void ConnectDevice() {
  ConfigureLineFromSetup();
  OpenPort(SetupPortIndex(), '\n');
  EnableUartInterrupts();
  ShowBufferLabels();
  // 0 reads as no answer, so a setup without a peripheral number passes the test below and goes on
  // to the power-cycle reset.
  RetryCount = 0;
  AbortState = 0;
  if (PeripheralNumber != kNoPeripheral) AddressedReset();
  ClosePort();
  if (RetryCount != 0 || AbortState != 0) return;
  PowerCycleReset();
}
