// The PC operations the system's modules call, on the current machine: port input and output,
// the interrupt flag, the vector table (DOS INT 21h functions 35h and 25h), chaining to a
// previous handler, HLT, and the BIOS services the system uses. The system's code reads like
// the PC program it runs as; nothing here is Linux.
#pragma once

#include <cstdint>

#include "pc/key_codes.h"
#include "pc/machine.h"

namespace pc {

inline std::uint8_t PortIn(std::uint16_t port) {
  return Machine::Current().In(port);
}
inline void PortOut(std::uint16_t port, std::uint8_t value) {
  Machine::Current().Out(port, value);
}
inline void DisableInterrupts() {
  Machine::Current().DisableInterrupts();
}
inline void EnableInterrupts() {
  Machine::Current().EnableInterrupts();
}
inline InterruptVector GetInterruptVector(std::uint8_t number) {
  return Machine::Current().GetVector(number);
}
inline void SetInterruptVector(std::uint8_t number, InterruptVector handler) {
  Machine::Current().SetVector(number, handler);
}
inline void ChainInterrupt(InterruptVector handler) {
  Machine::Current().ChainTo(handler);
}
// Tells the machine how many ticks from now a wait counter of the timer's service runs out
// (see Machine::SetTickDemand); null when the service is not installed.
inline void SetTickDemand(Machine::TickDemand demand) {
  Machine::Current().SetTickDemand(demand);
}
inline void WaitForInterrupt() {
  Machine::Current().WaitForInterrupt();
}

// INT 14h, function 0.
inline void BiosSerialInit(std::uint16_t port, std::uint8_t parameters) {
  Machine::Current().BiosSerialInit(port, parameters);
}

// INT 10h.
void BiosSetCursorPosition(int row, int column);  // function 02h, 0-based, clamped
void BiosSetCursorShape(std::uint16_t shape);     // function 01h
void BiosShowCursor(bool visible);
std::uint16_t BiosReadCell();  // function 08h: AH attribute, AL character
void BiosWriteCell(std::uint8_t character, std::uint8_t attribute);  // function 09h, CX = 1
void BiosClearScreen();  // blanks with 0x07, cursor home

// DOS standard output: characters at the cursor through the teletype, keeping attributes.
void StdoutWrite(const char* text, std::size_t length);

// INT 16h.
KeyCode BiosKeyWaiting();  // function 01h: 0 when none; a waiting code of 0 reads as 0xFFFF
KeyCode BiosReadKey();     // function 00h: waits

// DOS standard input, one character; kEndOfInput at the end.
int StdinReadChar();

}  // namespace pc
