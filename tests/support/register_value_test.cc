// The register printer that the device tests compare through: a failure must name the bits.
#include "support/register_value.h"

#include <gtest/gtest.h>

#include "pc/uart_registers.h"

namespace {

TEST(RegisterValueTest, NamesTheBitsOfEachRegister) {
  struct Case {
    RegisterValue value;
    const char* text;
  };
  // Some rows are edges: 0xC4 has bits beside its code, Lsr(0x80) has no named bit, Lcr(0x80)
  // names a length though its low bits are zero, and 0x0A is not printable.
  const Case cases[] = {
      {Iir(pc::UART_IIR_THRI), "0x02 (THRI)"},
      {Iir(pc::UART_IIR_NO_INT), "0x01 (NO_INT)"},
      {Iir(0xC4), "0xC4 (RDI|0xC0)"},
      {Ier(pc::UART_IER_RDI | pc::UART_IER_RLSI), "0x05 (RDI|RLSI)"},
      {Ier(0x00), "0x00"},
      {Lcr(0x1A), "0x1A (WLEN7|PARITY|EPAR)"},
      {Lcr(0x80), "0x80 (WLEN5|DLAB)"},
      {Mcr(0x09), "0x09 (DTR|OUT2)"},
      {Lsr(0x61), "0x61 (DR|THRE|TEMT)"},
      {Lsr(0x80), "0x80"},
      {Msr(0x31), "0x31 (DCTS|CTS|DSR)"},
      {IrqLines(0xFC), "0xFC (IRQ2|IRQ3|IRQ4|IRQ5|IRQ6|IRQ7)"},
      {Byte('A'), "0x41 ('A')"},
      {Byte(0x0A), "0x0A"},
  };
  // EXPECT_EQ lets the loop go on, so one wrong row doesn't hide the others.
  for (const Case& c : cases) EXPECT_EQ(Describe(c.value), c.text);
}

TEST(RegisterValueTest, EqualOnlyForTheSameRegisterAndValue) {
  EXPECT_EQ(Iir(2), Iir(2));
  EXPECT_FALSE(Iir(2) == Iir(4));
  // The same byte from another register must differ, or a mixed-up wrapper would pass.
  EXPECT_FALSE(Iir(2) == Ier(2));
}

}  // namespace
