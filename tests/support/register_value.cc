/*
 * Turns a register's byte into the text a failing test prints: the hexadecimal value, then names
 * in parentheses when there are any. Describe asks Names, which picks a bit table or a decoder by
 * the value's register. BitNames walks a table, while IirName decodes the one register that holds
 * a code.
 */
#include "support/register_value.h"

#include <cstdio>

#include "pc/uart_registers.h"

namespace {

struct BitName {
  std::uint8_t mask;
  const char* name;
};

// The longest text is four characters and the terminator, so the buffer has room to spare.
std::string Hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// The names of the bits that are set, joined by '|' after the text given, and whatever is left
// in hexadecimal; empty when no bit has a name.
template <std::size_t N>
std::string BitNames(std::uint8_t value, const BitName (&names)[N], std::string text = "") {
  // Each named bit found is cleared here, so what stays is what no name covers: 0x15 with kIerBits
  // gives "RDI|RLSI|0x10".
  std::uint8_t rest = value;
  for (const BitName& bit : names) {
    if (!(value & bit.mask)) continue;
    if (!text.empty()) text += '|';
    text += bit.name;
    rest = static_cast<std::uint8_t>(rest & ~bit.mask);
  }
  // Unnamed bits alone give no text, so that Describe prints "0x80" for such a byte and not "0x80
  // (0x80)".
  if (text.empty()) return "";
  if (rest != 0) text += "|" + Hex(rest);
  return text;
}

// In this and the tables below, the order of the entries is the order of the names in the text,
// which tests compare exactly.
constexpr BitName kIerBits[] = {{pc::UART_IER_RDI, "RDI"},
                                {pc::UART_IER_THRI, "THRI"},
                                {pc::UART_IER_RLSI, "RLSI"},
                                {pc::UART_IER_MSI, "MSI"}};
// The word length bits have no entry because they form a number; Names passes them as the starting
// text.
constexpr BitName kLcrBits[] = {{pc::UART_LCR_STOP, "STOP"}, {pc::UART_LCR_PARITY, "PARITY"},
                                {pc::UART_LCR_EPAR, "EPAR"}, {pc::UART_LCR_SPAR, "SPAR"},
                                {pc::UART_LCR_SBC, "SBC"},   {pc::UART_LCR_DLAB, "DLAB"}};
constexpr BitName kMcrBits[] = {{pc::UART_MCR_DTR, "DTR"},
                                {pc::UART_MCR_RTS, "RTS"},
                                {pc::UART_MCR_OUT1, "OUT1"},
                                {pc::UART_MCR_OUT2, "OUT2"},
                                {pc::UART_MCR_LOOP, "LOOP"}};
constexpr BitName kLsrBits[] = {{pc::UART_LSR_DR, "DR"},    {pc::UART_LSR_OE, "OE"},
                                {pc::UART_LSR_PE, "PE"},    {pc::UART_LSR_FE, "FE"},
                                {pc::UART_LSR_BI, "BI"},    {pc::UART_LSR_THRE, "THRE"},
                                {pc::UART_LSR_TEMT, "TEMT"}};
constexpr BitName kMsrBits[] = {{pc::UART_MSR_DCTS, "DCTS"}, {pc::UART_MSR_DDSR, "DDSR"},
                                {pc::UART_MSR_TERI, "TERI"}, {pc::UART_MSR_DDCD, "DDCD"},
                                {pc::UART_MSR_CTS, "CTS"},   {pc::UART_MSR_DSR, "DSR"},
                                {pc::UART_MSR_RI, "RI"},     {pc::UART_MSR_DCD, "DCD"}};
constexpr BitName kIrqBits[] = {{0x01, "IRQ0"}, {0x02, "IRQ1"}, {0x04, "IRQ2"}, {0x08, "IRQ3"},
                                {0x10, "IRQ4"}, {0x20, "IRQ5"}, {0x40, "IRQ6"}, {0x80, "IRQ7"}};

std::string IirName(std::uint8_t value) {
  const char* code = "?";
  // Bits outside the mask must not hide the code: 0xC4 is matched as 0x04, RDI, and its 0xC0 is
  // appended in hexadecimal below. A combination that matches no case, such as 0x03, keeps the
  // "?".
  switch (value & (pc::UART_IIR_ID | pc::UART_IIR_NO_INT)) {
    case pc::UART_IIR_NO_INT:
      code = "NO_INT";
      break;
    case pc::UART_IIR_MSI:
      code = "MSI";
      break;
    case pc::UART_IIR_THRI:
      code = "THRI";
      break;
    case pc::UART_IIR_RDI:
      code = "RDI";
      break;
    case pc::UART_IIR_RLSI:
      code = "RLSI";
      break;
  }
  const std::uint8_t rest = value & ~(pc::UART_IIR_ID | pc::UART_IIR_NO_INT);
  return rest ? std::string(code) + "|" + Hex(rest) : std::string(code);
}

std::string Names(const RegisterValue& value) {
  const std::uint8_t v = value.value;
  switch (value.reg) {
    case Register::kIer:
      return BitNames(v, kIerBits);
    case Register::kIir:
      return IirName(v);
    case Register::kLcr:
      // The length bits are masked out so that they don't turn up again as a hexadecimal rest.
      // 0x1A has 2 in them, hence WLEN7, and 0x18 goes on to the table. With a starting text the
      // result is never empty: 0x00 reads "WLEN5".
      return BitNames(static_cast<std::uint8_t>(v & ~pc::UART_LCR_WLEN), kLcrBits,
                      "WLEN" + std::to_string(5 + (v & pc::UART_LCR_WLEN)));
    case Register::kMcr:
      return BitNames(v, kMcrBits);
    case Register::kLsr:
      return BitNames(v, kLsrBits);
    case Register::kMsr:
      return BitNames(v, kMsrBits);
    case Register::kIrqLines:
      return BitNames(v, kIrqBits);
    case Register::kByte:
      return v >= 0x20 && v < 0x7F ? std::string("'") + static_cast<char>(v) + "'" : "";
  }
  return "";
}

}  // namespace

std::string Describe(const RegisterValue& value) {
  const std::string names = Names(value);
  return names.empty() ? Hex(value.value) : Hex(value.value) + " (" + names + ")";
}

std::string HexName(int value) {
  char text[8];
  // Only the low byte is kept, so two digits come out for any int: 0x11A gives "1A" and -1 gives
  // "FF".
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value) & 0xFF);
  return text;
}
