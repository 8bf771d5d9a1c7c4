// Register values as a failing test shows them: the byte in hexadecimal with the names of its
// bits for the register it came from, so that a wrong IIR reads "0x02 (THRI)" and not '\x2'.
// Compare through the wrappers: EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RDI)).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

enum class Register {
  kIer,       // 8250 interrupt enable
  kIir,       // 8250 interrupt identification: a code, not bits
  kLcr,       // 8250 line control
  kMcr,       // 8250 modem control
  kLsr,       // 8250 line status
  kMsr,       // 8250 modem status
  kIrqLines,  // an 8259A mask, request or in-service register: one bit per IRQ
  kByte,      // any other byte: hexadecimal, and the character when it is printable
};

struct RegisterValue {
  Register reg;
  std::uint8_t value;

  friend bool operator==(const RegisterValue& a, const RegisterValue& b) {
    return a.reg == b.reg && a.value == b.value;
  }
};

// "0x1A (WLEN7|PARITY|EPAR)", "0x04 (RDI)", "0xED (IRQ0|IRQ2|IRQ3|IRQ5|IRQ6|IRQ7)".
std::string Describe(const RegisterValue& value);

inline void PrintTo(const RegisterValue& value, std::ostream* out) {
  *out << Describe(value);
}

// The wrappers take an int, so that a masked read (In(UART_LSR) & UART_LSR_DR) needs no cast.
inline RegisterValue Ier(int value) {
  return {Register::kIer, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Iir(int value) {
  return {Register::kIir, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Lcr(int value) {
  return {Register::kLcr, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Mcr(int value) {
  return {Register::kMcr, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Lsr(int value) {
  return {Register::kLsr, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Msr(int value) {
  return {Register::kMsr, static_cast<std::uint8_t>(value)};
}
inline RegisterValue IrqLines(int value) {
  return {Register::kIrqLines, static_cast<std::uint8_t>(value)};
}
inline RegisterValue Byte(int value) {
  return {Register::kByte, static_cast<std::uint8_t>(value)};
}

// A byte as two hexadecimal digits for a test's name ("1A").
std::string HexName(int value);
