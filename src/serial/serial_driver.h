// Whole text lines between the main thread and one UART port under interrupts. SendLine hands
// the driver a line and returns; the service sends it a byte per transmitter-empty interrupt
// with RTS off while it is on the wire, and sets TransmitIdle once the last stop bit has left.
// Received characters are collected into two alternating 1024-byte line buffers, and PollLine
// copies out the oldest complete line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/machine.h"
#include "serial/port_profile.h"

inline constexpr int kReceiveBufferSize = 1024;
inline constexpr std::uint8_t kFlagSet = 255;

// The driver's state in one place, so that putting it back as at program start is one
// assignment. OpenPort initialises its own part of it at every open.
struct SerialDriverState {
  PortProfile Port = PortProfiles[0];  // the profile OpenPort loaded
  pc::InterruptVector SavedUartVector = nullptr;
  pc::InterruptVector SavedTimerVector = nullptr;
  std::uint8_t ReceiveBuffers[2][kReceiveBufferSize] = {};
  std::uint16_t FillBuffer = 0;
  std::uint16_t FillPosition = 0;
  std::uint16_t ReadBuffer = 0;
  std::int16_t PendingLines = 0;
  std::uint8_t LineTerminator = '\n';
  const char* TransmitPointer = nullptr;
  std::uint16_t TransmitCount = 0;
  std::uint8_t LastCharacterQueued = 0;
  // 255 while no transmission is in progress, 0 from SendLine until the line has left the
  // wire.
  std::uint8_t TransmitIdle = kFlagSet;
  std::uint16_t LineStatusEvents = 0;
  // 255 when what came in before the line being sent had left the wire is no answer to it (an
  // answer to an earlier line, or a second copy of one): the service drops it once the line's
  // last stop bit has left, and the rest of a line begun before then with it. 0 keeps it (the
  // answer to an earlier send of the same text counts). SendLine's caller sets it.
  std::uint8_t DropEarlyReplies = 0;
  // 255 while the rest of a dropped line is discarded, up to its line feed.
  std::uint8_t SkipToLineEnd = 0;
  std::uint16_t SkippedBytes = 0;
  // Of the lines PollLine delivers next, how many began before the line last sent had left the
  // wire (kept because the caller said they may answer it): none of them is its own answer.
  std::uint16_t EarlyLines = 0;
  // True between OpenPort and ClosePort.
  bool port_open = false;
};

extern SerialDriverState SerialDriver;

inline PortProfile& Port = SerialDriver.Port;
inline pc::InterruptVector& SavedUartVector = SerialDriver.SavedUartVector;
inline pc::InterruptVector& SavedTimerVector = SerialDriver.SavedTimerVector;
inline std::uint8_t (&ReceiveBuffers)[2][kReceiveBufferSize] = SerialDriver.ReceiveBuffers;
inline std::uint16_t& FillBuffer = SerialDriver.FillBuffer;
inline std::uint16_t& FillPosition = SerialDriver.FillPosition;
inline std::uint16_t& ReadBuffer = SerialDriver.ReadBuffer;
inline std::int16_t& PendingLines = SerialDriver.PendingLines;
inline std::uint8_t& LineTerminator = SerialDriver.LineTerminator;
inline const char*& TransmitPointer = SerialDriver.TransmitPointer;
inline std::uint16_t& TransmitCount = SerialDriver.TransmitCount;
inline std::uint8_t& LastCharacterQueued = SerialDriver.LastCharacterQueued;
inline std::uint8_t& TransmitIdle = SerialDriver.TransmitIdle;
inline std::uint16_t& LineStatusEvents = SerialDriver.LineStatusEvents;
inline std::uint8_t& DropEarlyReplies = SerialDriver.DropEarlyReplies;
inline std::uint8_t& SkipToLineEnd = SerialDriver.SkipToLineEnd;
inline std::uint16_t& SkippedBytes = SerialDriver.SkippedBytes;
inline std::uint16_t& EarlyLines = SerialDriver.EarlyLines;

// Port index 0 is COM1; any other is COM2.
void OpenPort(std::uint16_t port_index, std::uint16_t terminator);
void EnableUartInterrupts();
// Sends text up to and including its first LineTerminator, looking at most at the number of
// characters the caller names; a text without the terminator in that span sends nothing.
void SendLine(const char* text, std::uint16_t capacity);
template <std::size_t N>
void SendLine(const char (&text)[N]) {
  SendLine(text, static_cast<std::uint16_t>(N));
}
void StartTransmit(const char* pointer, std::uint16_t count);
// -1 when a line was delivered into destination (1024 bytes of room), else 0.
std::int16_t PollLine(char* destination);
void ClosePort();
void SetRts();
void ClearRts();
void ResetReceive();
void UartInterruptService();

// True between OpenPort and ClosePort.
bool PortIsOpen();

void ResetSerialDriverState();
