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

extern PortProfile Port;  // the profile OpenPort loaded
extern pc::InterruptVector SavedUartVector;
extern pc::InterruptVector SavedTimerVector;
extern std::uint8_t ReceiveBuffers[2][kReceiveBufferSize];
extern std::uint16_t FillBuffer;
extern std::uint16_t FillPosition;
extern std::uint16_t ReadBuffer;
extern std::int16_t PendingLines;
extern std::uint8_t LineTerminator;
extern const char* TransmitPointer;
extern std::uint16_t TransmitCount;
extern std::uint8_t LastCharacterQueued;
// 255 while no transmission is in progress, 0 from SendLine until the line has left the wire.
extern std::uint8_t TransmitIdle;
extern std::uint16_t LineStatusEvents;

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
