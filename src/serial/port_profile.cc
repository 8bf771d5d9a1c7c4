/*
 * Turns the SetupRecord's fields into a BIOS serial parameter byte and, where needed, a UART
 * divisor. The format codes occupy separate bits, so ORing them builds the byte. Each call takes
 * the port from the record, which must be loaded first.
 */
#include "serial/port_profile.h"

#include "pc/cpu.h"
#include "setup/setup_record.h"

const PortProfile PortProfiles[2] = {
    {0x3F8, 0x3F8, 0x3F8, 0x3F9, 0x3F9, 0x3FA, 0x3FB, 0x3FC, 0x3FD, 0x3FE, 0x0C, 0x10, 0x64},
    {0x2F8, 0x2F8, 0x2F8, 0x2F9, 0x2F9, 0x2FA, 0x2FB, 0x2FC, 0x2FD, 0x2FE, 0x0B, 0x08, 0x63},
};

const std::uint16_t BaudCodes[5] = {0x80, 0xA0, 0xC0, 0xE0, kBaud19200Marker};
const std::uint16_t ParityCodes[3] = {0x00, 0x18, 0x08};
const std::uint16_t WordLengthCodes[2] = {0x02, 0x03};
const std::uint16_t StopBitCodes[2] = {0x00, 0x04};

PortProfileState LineSetup;

namespace {

// The entries of the default setup "00 03 00 00 00 0", taken for an index outside its table
// (a hand-written setup file can hold any number).
constexpr int kDefaultBaudIndex = 3;

// Text without digits reads as 0 and picks entry 0, not the fallback; a baud field of 7 gets entry
// 3, 0xE0.
template <std::size_t N>
std::uint16_t Entry(const std::uint16_t (&table)[N], int field, int fallback) {
  const int index = FieldValue(SetupRecord[field]);
  return table[index >= 0 && index < static_cast<int>(N) ? index : fallback];
}

void SetDivisor(std::uint8_t divisor) {
  const PortProfile& port = PortProfiles[SetupPortIndex()];
  // While DLAB is set the divisor latch covers thr and ier, so it is cleared again before data can
  // flow.
  pc::PortOut(port.lcr, pc::PortIn(port.lcr) | pc::UART_LCR_DLAB);
  pc::PortOut(port.dlm, 0x00);
  pc::PortOut(port.dll, divisor);
  pc::PortOut(port.lcr, pc::PortIn(port.lcr) & ~pc::UART_LCR_DLAB);
}

}  // namespace

std::uint16_t SetupPortIndex() {
  return FieldValue(SetupRecord[kPortField]) == 0 ? 0 : 1;
}

void ConfigureLineFromSetup() {
  PeripheralNumber = static_cast<std::int16_t>(PeripheralFieldValue(SetupRecord[kPeripheralField]));
  const std::uint16_t format = Entry(ParityCodes, kParityField, 0) |
                               Entry(WordLengthCodes, kWordLengthField, 0) |
                               Entry(StopBitCodes, kStopBitsField, 0);
  const std::uint16_t baud = Entry(BaudCodes, kBaudField, kDefaultBaudIndex);
  // The marker's low bits would swamp the format, so 0xE0 goes in its place; the divisor comes
  // last because the BIOS call sets its own.
  if (baud == kBaud19200Marker) {
    pc::BiosSerialInit(SetupPortIndex(), static_cast<std::uint8_t>(0xE0 | format));
    SetBaud19200();
  } else {
    pc::BiosSerialInit(SetupPortIndex(), static_cast<std::uint8_t>(baud | format));
  }
}

void SetBaud38400() {
  SetDivisor(0x03);
}

void SetBaud19200() {
  SetDivisor(0x06);
}

void ResetPortProfileState() {
  LineSetup = {};
}
