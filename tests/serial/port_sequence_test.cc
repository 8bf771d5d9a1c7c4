// The exact port accesses of the line set-up and of opening, enabling and closing the port,
// watched on the machine's bus. The BIOS serial service's own accesses are part of what is
// watched, since it programs the same UART through the same ports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "serial/port_profile.h"
#include "serial/serial_driver.h"
#include "serial/tick_timer.h"
#include "setup/setup_record.h"
#include "support/port_trace.h"
#include "support/register_value.h"
#include "support/virtual_pc.h"

namespace {

using Steps = std::vector<std::string>;

// W and R build one bus step each. A write step holds port and value, a read step the port alone,
// so the values read from a register are not compared.
std::string W(std::uint16_t port, std::uint8_t value) {
  return PortTrace::WriteStep(port, value);
}
std::string R(std::uint16_t port) {
  return PortTrace::ReadStep(port);
}
// The left list is taken by value, so the append changes a copy and both operands stay as they
// were.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// INT 14h function 0 on a port: latch, divisor low and high, format, then the status it returns.
Steps BiosSteps(std::uint16_t base, std::uint16_t divisor, std::uint8_t parameters) {
  // With bit 7 of the LCR set, base + 0 and base + 1 are the divisor latch instead of the data and
  // interrupt enable registers. The format write clears that bit again, because & 0x1F drops the
  // three baud bits: parameters 0xE2 give LCR 0x02, and divisor 12 goes out as 0x0C, then 0x00.
  return {W(base + 3, 0x80),
          W(base + 0, static_cast<std::uint8_t>(divisor & 0xFF)),
          W(base + 1, static_cast<std::uint8_t>(divisor >> 8)),
          W(base + 3, parameters & 0x1F),
          R(base + 5),
          R(base + 6)};
}
// SetBaud19200 / SetBaud38400 with LCR holding lcr.
Steps DivisorSteps(std::uint16_t base, std::uint8_t lcr, std::uint8_t divisor) {
  // Here the high byte goes before the low one, the reverse of the BIOS order, and the LCR is read
  // before each of its two writes. With lcr 0x1A the writes are 0x9A, 0x00, the divisor and 0x1A,
  // so the format survives.
  return {R(base + 3), W(base + 3, lcr | 0x80), W(base + 1, 0x00), W(base + 0, divisor),
          R(base + 3), W(base + 3, lcr & 0x7F)};
}

// The fields are stored as text, as the setup holds them. strcpy checks no length, so each string
// must fit its field with its terminating zero. The record is global and keeps these values after
// the test.
void SetSetup(const char* peripheral, const char* baud, const char* parity, const char* word_length,
              const char* stop_bits, const char* port) {
  std::strcpy(SetupRecord[kPeripheralField], peripheral);
  std::strcpy(SetupRecord[kBaudField], baud);
  std::strcpy(SetupRecord[kParityField], parity);
  std::strcpy(SetupRecord[kWordLengthField], word_length);
  std::strcpy(SetupRecord[kStopBitsField], stop_bits);
  std::strcpy(SetupRecord[kPortField], port);
}

class PortSequenceTest : public ::testing::Test {
 protected:
  VirtualPc pc_;
  // Declared after pc_ because it is built from that machine's bus; it is also destroyed first,
  // while the bus still exists.
  PortTrace trace_{pc_.machine().bus()};
};

const std::uint16_t kCom1 = 0x3F8;
const std::uint16_t kCom2 = 0x2F8;

// One setup and what the line set-up makes of it: the BIOS service's parameter byte on the
// named port, the LCR and divisor the UART is left with. 19200 baud goes through the BIOS at
// 9600 and then sets divisor 6 directly.
struct ConfigureCase {
  const char* name;
  // In the order of SetSetup's parameters: peripheral, baud, parity, word length, stop bits, port.
  const char* fields[6];
  std::int16_t peripheral;
  // Baud in bits 7-5, parity in 4-3, stop bits in 2, word length in 1-0. 0xE2 is 111 00 0 10: 9600
  // baud, no parity, one stop bit, 7 bits.
  std::uint8_t parameters;
  std::uint8_t lcr;
  // 115200 divided by the speed: 96 for 1200 baud, 12 for 9600, 6 for 19200.
  std::uint16_t divisor;
  int port;  // the UART that was programmed
};

// GoogleTest finds this overload by the argument's type and uses it to show the case when a test
// fails.
void PrintTo(const ConfigureCase& c, std::ostream* out) {
  *out << c.name << ": setup \"";
  for (int i = 0; i < 6; ++i) *out << (i ? " " : "") << c.fields[i];
  *out << "\", BIOS " << Describe(Byte(c.parameters)) << " on COM" << c.port + 1 << ", LCR "
       << Describe(Lcr(c.lcr)) << ", divisor " << c.divisor;
}

class ConfigureLineTest : public PortSequenceTest,
                          public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureLineTest, BuildsTheParameterByteAndSetsTheSpeed) {
  const ConfigureCase& c = GetParam();
  const std::uint16_t base = c.port == 0 ? kCom1 : kCom2;
  // The speed is inferred from the divisor, so a case with divisor 6 expects twelve steps: six
  // from the BIOS with divisor 12, then six that replace it with 6.
  const bool baud19200 = c.divisor == 6;
  Steps expected = BiosSteps(base, baud19200 ? 12 : c.divisor, c.parameters);
  if (baud19200) expected = expected + DivisorSteps(base, c.lcr, 6);
  SetSetup(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4], c.fields[5]);
  // A value that no case expects, so a peripheral number that was never stored cannot pass for a
  // result.
  PeripheralNumber = -7;
  ConfigureLineFromSetup();
  EXPECT_EQ(PeripheralNumber, c.peripheral);
  EXPECT_EQ(trace_.steps(), expected);
  EXPECT_EQ(Lcr(pc_.machine().uart(c.port).lcr()), Lcr(c.lcr));
  EXPECT_EQ(pc_.machine().uart(c.port).line().divisor, c.divisor);
  EXPECT_EQ(Lcr(pc_.machine().uart(1 - c.port).lcr()), Lcr(0x00)) << "the other port is left alone";
}

// The baud field is an index: 0 to 4 stand for 1200, 2400, 4800, 9600 and 19200. Parity 0, 1, 2 is
// none, even, odd; word length 0 is 7 bits and 1 is 8. Each index falls back on its own: in
// BaudOutsideOthersInside baud 5 becomes 9600, while odd parity, 8 bits and two stop bits stay,
// which makes 0xEF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureLineTest,
    ::testing::Values(
        // name, setup fields, peripheral, BIOS parameters, LCR, divisor, port
        ConfigureCase{"DefaultSetup", {"00", "03", "00", "00", "00", "0"}, 0, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "Baud19200Even8Bits2StopsCom2", {"12", "4", "1", "1", "1", "1"}, 12, 0xFF, 0x1F, 6, 1},
        ConfigureCase{"Baud19200OthersZero", {"5", "4", "0", "0", "0", "0"}, 5, 0xE2, 0x02, 6, 0},
        ConfigureCase{"Baud1200Odd8Bits", {"99", "0", "2", "1", "0", "0"}, 99, 0x8B, 0x0B, 96, 0},
        ConfigureCase{"EvenParityIsTheTransferByte",
                      {"00", "03", "01", "00", "00", "0"},
                      0,
                      0xFA,
                      0x1A,
                      12,
                      0},
        ConfigureCase{"Baud2400Com2", {"1", "1", "0", "0", "0", "1"}, 1, 0xA2, 0x02, 48, 1},
        ConfigureCase{"Baud4800", {"1", "2", "0", "0", "0", "0"}, 1, 0xC2, 0x02, 24, 0},
        ConfigureCase{"NoPeripheral", {"AA", "03", "00", "00", "00", "0"}, 100, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "AaComesBeforeDigits", {"AA", "3", "0", "0", "0", "0"}, 100, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "LetterFieldIsZero", {"AB", "03", "00", "00", "00", "0"}, 0, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "LowerCaseAaIsZero", {"aa", "03", "00", "00", "00", "0"}, 0, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "LeadingDigitsOnly", {"7x", "03", "00", "00", "00", "0"}, 7, 0xE2, 0x02, 12, 0},
        // Indices outside their tables take the default setup's entry.
        ConfigureCase{
            "IndicesOutsideTheTables", {"00", "9", "5", "7", "3", "0"}, 0, 0xE2, 0x02, 12, 0},
        ConfigureCase{"NegativeIndices", {"00", "-1", "-1", "-1", "-1", "0"}, 0, 0xE2, 0x02, 12, 0},
        ConfigureCase{
            "BaudOutsideOthersInside", {"00", "5", "2", "1", "1", "0"}, 0, 0xEF, 0x0F, 12, 0},
        // A port value other than 0 and 1 is COM2, for the BIOS and the divisor alike.
        ConfigureCase{"Port2IsCom2", {"00", "4", "0", "0", "0", "2"}, 0, 0xE2, 0x02, 6, 1},
        ConfigureCase{"Port99IsCom2", {"00", "3", "0", "0", "0", "99"}, 0, 0xE2, 0x02, 12, 1},
        ConfigureCase{"EmptyFieldsAreZero", {"", "", "", "", "", ""}, 0, 0x82, 0x02, 96, 0}),
    [](const auto& info) { return info.param.name; });

struct DivisorCase {
  const char* name;
  // Text that is read as a number, so "00" selects COM1 just as "0" does, and "3" selects COM2.
  const char* port_field;
  bool baud38400;
  std::uint16_t base;
  std::uint8_t divisor;
};

void PrintTo(const DivisorCase& c, std::ostream* out) {
  *out << c.name << ": port field \"" << c.port_field << "\", divisor " << int{c.divisor};
}

class DivisorTest : public PortSequenceTest, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(DivisorTest, SetsTheLatchAndKeepsTheFormat) {
  const DivisorCase& c = GetParam();
  SetSetup("00", "03", "01", "00", "00", c.port_field);
  const int uart = c.base == kCom1 ? 0 : 1;
  // Leaves LCR 0x1A and divisor 12, so both a lost format and an unchanged divisor would show. The
  // BIOS steps are then cleared from the trace.
  pc::BiosSerialInit(static_cast<std::uint16_t>(uart), 0xFA);
  trace_.Clear();
  if (c.baud38400) {
    SetBaud38400();
  } else {
    SetBaud19200();
  }
  EXPECT_EQ(trace_.steps(), DivisorSteps(c.base, 0x1A, c.divisor));
  EXPECT_EQ(Lcr(pc_.machine().uart(uart).lcr()), Lcr(0x1A));
  EXPECT_EQ(pc_.machine().uart(uart).line().divisor, c.divisor);
}

INSTANTIATE_TEST_SUITE_P(Cases, DivisorTest,
                         ::testing::Values(DivisorCase{"Com1At38400", "0", true, kCom1, 3},
                                           DivisorCase{"Com1At19200", "0", false, kCom1, 6},
                                           DivisorCase{"Com2At38400", "1", true, kCom2, 3},
                                           DivisorCase{"Com2At19200", "1", false, kCom2, 6},
                                           DivisorCase{"Port3At38400", "3", true, kCom2, 3},
                                           DivisorCase{"Port00At38400", "00", true, kCom1, 3}),
                         [](const auto& info) { return info.param.name; });

struct PortCase {
  const char* name;
  std::uint16_t index;
  std::uint16_t base;
  // The IRQ number plus 8: IRQ 4 of COM1 has vector 0x0C, IRQ 3 of COM2 has 0x0B.
  std::uint8_t vector;
  std::uint8_t mask_after_uart;  // 0x21 once the UART's IRQ is unmasked (timer still masked)
  // A specific end of interrupt, 0x60 plus the IRQ number: 0x64 for IRQ 4, 0x63 for IRQ 3.
  std::uint8_t eoi;
};

void PrintTo(const PortCase& c, std::ostream* out) {
  *out << c.name << ": index " << c.index << ", base 0x" << HexName(c.base >> 8) << HexName(c.base)
       << ", vector " << Describe(Byte(c.vector)) << ", EOI " << Describe(Byte(c.eoi));
}

class OpenCloseTest : public PortSequenceTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(OpenCloseTest, OpenEnableAndCloseInTheirExactOrder) {
  const PortCase& c = GetParam();
  const std::uint16_t b = c.base;
  const pc::InterruptVector uart_before = pc::GetInterruptVector(c.vector);
  const pc::InterruptVector timer_before = pc::GetInterruptVector(8);
  // The masks expected below start from 0xFC, with the timer and keyboard lines open. This read is
  // itself a bus access, so the trace is cleared after it.
  ASSERT_EQ(IrqLines(pc::PortIn(0x21)), IrqLines(0xFC));
  trace_.Clear();

  OpenPort(c.index, 10);
  // Bit 0 is the timer's line: 0xED becomes 0xEC for COM1, 0xF5 becomes 0xF4 for COM2.
  const std::uint8_t all_open = c.mask_after_uart & 0xFE;
  // The modem lines drop, the timer is masked and the UART's interrupts are disabled before the
  // four reads, which clear conditions still pending in the UART. 0xC2 makes IRQ 2 the lowest
  // priority, which puts IRQ 3 and 4 ahead of the timer. The UART's line is opened before the
  // timer's, and the last write raises DTR and OUT2 with RTS still off.
  EXPECT_EQ(trace_.steps(),
            (Steps{W(b + 4, 0x00), R(0x21), W(0x21, 0xFD), W(b + 1, 0x00), R(b + 5), R(b + 6),
                   R(b + 2), R(b + 0), W(0x20, 0xC2), R(0x21), W(0x21, c.mask_after_uart), R(0x21),
                   W(0x21, all_open), W(b + 4, 0x09)}));
  EXPECT_EQ(pc::GetInterruptVector(c.vector), &UartInterruptService);
  EXPECT_EQ(pc::GetInterruptVector(8), &TimerTickService);
  EXPECT_EQ(SavedUartVector, uart_before);
  EXPECT_EQ(SavedTimerVector, timer_before);
  EXPECT_EQ(Byte(Port.eoi), Byte(c.eoi));
  EXPECT_EQ(Byte(Port.vector), Byte(c.vector));
  EXPECT_EQ(pc_.machine().pic().lowest_priority(), 2);
  EXPECT_EQ(Byte(LineTerminator), Byte('\n'));

  trace_.Clear();
  EnableUartInterrupts();
  // 0x0B adds RTS to the DTR and OUT2 set by OpenPort. The interrupt enable register is zeroed
  // first and then gets 0x05, received data and line status, so the transmitter's interrupt stays
  // off.
  EXPECT_EQ(trace_.steps(),
            (Steps{R(b + 1), W(b + 1, 0x00), W(b + 4, 0x0B), R(b + 1), W(b + 1, 0x05)}));

  trace_.Clear();
  ClosePort();
  // The same shutdown and four reads as on opening. 0xC7 then brings back the usual order with IRQ
  // 0 highest, and the final 0x03 keeps DTR and RTS but drops OUT2, which on a PC gates the UART's
  // interrupt line.
  EXPECT_EQ(trace_.steps(), (Steps{W(b + 4, 0x00), R(0x21), W(0x21, all_open | 0x01),
                                   W(b + 1, 0x00), R(b + 5), R(b + 6), R(b + 2), R(b + 0),
                                   W(0x20, 0xC7), R(0x21), W(0x21, all_open), W(b + 4, 0x03)}));
  EXPECT_EQ(pc::GetInterruptVector(c.vector), uart_before);
  EXPECT_EQ(pc::GetInterruptVector(8), timer_before);
  EXPECT_EQ(pc_.machine().pic().lowest_priority(), 7);
  EXPECT_EQ(Mcr(pc::PortIn(b + 4)), Mcr(0x03));
  EXPECT_EQ(IrqLines(pc::PortIn(0x21)), IrqLines(all_open)) << "the UART's IRQ stays unmasked";
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenCloseTest,
                         ::testing::Values(PortCase{"Com1", 0, 0x3F8, 0x0C, 0xED, 0x64},
                                           PortCase{"Com2", 1, 0x2F8, 0x0B, 0xF5, 0x63},
                                           PortCase{"OtherIndexIsCom2", 5, 0x2F8, 0x0B, 0xF5,
                                                    0x63}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PortSequenceTest, OpenPortTakesTheTerminatorsLowByteAndResetsTheState) {
  // Every variable gets a value other than the one a reset would leave, so an assignment missing
  // from OpenPort would show.
  FillBuffer = 1;
  ReadBuffer = 1;
  FillPosition = 17;
  PendingLines = 2;
  TransmitIdle = 0;
  TimeoutTicks = 9;
  DelayTicks = 9;
  CountdownTicks = 9;
  CountdownExpired = 255;
  TickCount = 1234;
  LineStatusEvents = 3;
  // The terminator is passed as a 16-bit value and its high byte 0x12 is dropped, leaving 0x0D.
  OpenPort(0, 0x120D);
  EXPECT_EQ(Byte(LineTerminator), Byte(0x0D));
  EXPECT_EQ(FillBuffer, 0);
  EXPECT_EQ(ReadBuffer, 0);
  EXPECT_EQ(FillPosition, 0);
  EXPECT_EQ(PendingLines, 0);
  EXPECT_EQ(Byte(TransmitIdle), Byte(255));
  EXPECT_EQ(TimeoutTicks, 0);
  EXPECT_EQ(DelayTicks, 0);
  EXPECT_EQ(CountdownTicks, 0);
  EXPECT_EQ(LineStatusEvents, 0);
  EXPECT_EQ(Byte(CountdownExpired), Byte(255)) << "left alone";
  EXPECT_EQ(TickCount, 1234) << "left alone";
  ClosePort();
}

TEST_F(PortSequenceTest, RtsOperationsChangeBitOneAlone) {
  OpenPort(1, 10);
  // OpenPort alone leaves the modem control register at 0x09; this raises RTS to make it 0x0B, so
  // that ClearRts has a bit to clear.
  EnableUartInterrupts();
  trace_.Clear();
  ClearRts();
  SetRts();
  // 0x0B goes to 0x09 and back: DTR and OUT2 keep their state because each operation reads the
  // register before writing it.
  EXPECT_EQ(trace_.steps(), (Steps{R(0x2FC), W(0x2FC, 0x09), R(0x2FC), W(0x2FC, 0x0B)}));
  ClosePort();
}

}  // namespace
