// The constants of the PC's two serial ports and the operations that set the line's speed and
// character format before the serial driver opens the port. The character format always goes
// through the BIOS serial service, which knows speeds up to 9600 baud; 19200 and 38400 baud
// are set afterwards by writing the divisor latch directly.
#pragma once

#include <cstdint>

#include "pc/uart_registers.h"

struct PortProfile {
  std::uint16_t thr;  // transmit holding register (write)
  std::uint16_t rbr;  // receive buffer register (read)
  std::uint16_t dll;  // divisor latch low byte, while LCR bit 7 is set
  std::uint16_t ier;
  std::uint16_t dlm;  // divisor latch high byte, while LCR bit 7 is set
  std::uint16_t iir;
  std::uint16_t lcr;
  std::uint16_t mcr;
  std::uint16_t lsr;
  std::uint16_t msr;
  std::uint8_t vector;    // the port's IRQ 4 or IRQ 3 vector
  std::uint8_t irq_mask;  // its bit in the 8259A's mask register
  std::uint8_t eoi;       // its specific end-of-interrupt command
};

// Index 0 is COM1, index 1 COM2.
extern const PortProfile PortProfiles[2];

inline constexpr std::uint16_t kPicCommandPort = 0x20;
inline constexpr std::uint16_t kPicMaskPort = 0x21;
inline constexpr std::uint8_t kTimerIrqMask = 0x01;
inline constexpr std::uint8_t kTimerVector = 8;
// OCW2 set-priority commands: 0xC2 makes IRQ 2 the lowest, so IRQ 3 and 4 outrank the timer;
// 0xC7 makes IRQ 7 the lowest again, the power-on order.
inline constexpr std::uint8_t kPriorityAtOpen = 0xC2;
inline constexpr std::uint8_t kPriorityAtClose = 0xC7;

// Parts of the BIOS serial parameter byte, indexed by the setup's indices.
extern const std::uint16_t BaudCodes[5];
extern const std::uint16_t ParityCodes[3];
extern const std::uint16_t WordLengthCodes[2];
extern const std::uint16_t StopBitCodes[2];
// The BaudCodes entry that stands for 19200 baud: 9600 through the BIOS, then the divisor.
inline constexpr std::uint16_t kBaud19200Marker = 0xFF;

// The line set-up's state, one word: kept as a struct like every module's state, so that
// putting it back as at program start is one assignment.
struct PortProfileState {
  // The device's peripheral number from the setup, 0 to 99, or 100 for none.
  std::int16_t PeripheralNumber = 0;
};

extern PortProfileState LineSetup;

inline std::int16_t& PeripheralNumber = LineSetup.PeripheralNumber;

// The port index the setup names: 0 for COM1, and COM2 for any other value.
std::uint16_t SetupPortIndex();
// Reads the SetupRecord; sets PeripheralNumber; initialises the record's port at its line.
void ConfigureLineFromSetup();
// Divisor 3 (38400 baud) and 6 (19200 baud) on the record's port; the format stays.
void SetBaud38400();
void SetBaud19200();

void ResetPortProfileState();
