// The 8250 model through its ports, as a driver sees it: register writes in; register reads,
// the IRQ line and what reaches the line's far end out. Each test builds its own bus, UART and
// scripted line on a clock of its own.
#include "pc/uart8250.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pc/clock.h"
#include "pc/port_bus.h"
#include "support/recording_backend.h"
#include "support/register_value.h"

namespace pc {
namespace {

// Tests write and read registers through a port bus, while a scripted line supplies characters,
// modem inputs and readiness to send, and records what the UART pushes to it. Events on the line
// take effect when the UART is updated or a register read looks for them, so many tests call
// Settle() or Advance() between an event and its check. The interrupt callback keeps the current
// level and counts rising edges. Parameterized tables cover the interrupt priorities, line errors,
// line formats and word lengths, and a closing random run checks rules that must hold after each
// step.
constexpr std::uint16_t kBase = 0x3F8;

// Wires a UART, a scripted line and a bus together. In() and Out() go straight to the bus and pass
// no virtual time, so the clock moves only in Advance(). Members are built in the order of
// declaration: the clock comes before the line that refers to it, and the interrupt state before
// the UART whose callback writes it.
class UartTest : public ::testing::Test {
 protected:
  // Eight data bits, as most tests want; power-on LCR 0 would mean five.
  UartTest() {
    bus_.Map(kBase, 8, &uart_);
    uart_.SetBackend(&line_);
    Out(UART_LCR, 0x03);
    // Setting eight data bits pushes a line setting; dropping that record lets tests count pushes
    // from zero.
    line_.ClearRecords();
  }
  std::uint8_t In(std::uint16_t offset) { return bus_.Read(kBase + offset); }
  void Out(std::uint16_t offset, std::uint8_t value) { bus_.Write(kBase + offset, value); }
  // Lets time pass and gives the UART the window the machine would.
  void Advance(Nanos time) {
    // Time has to move before the update, or the UART would miss what falls due in the interval.
    clock_.AdvanceTo(clock_.Now() + time);
    uart_.Update();
  }
  // Lets the UART take in line events that are already due, without moving the clock.
  void Settle() { uart_.Update(); }

  VirtualClock clock_;
  RecordingBackend line_{clock_};
  bool irq_ = false;
  int irq_edges_ = 0;
  Uart8250 uart_{[this](bool level) {
    // Counts a change from low to high only; a repeated report of a high level is no new edge.
    if (level && !irq_) ++irq_edges_;
    irq_ = level;
  }};
  PortBus bus_;
};

// Builds its own parts because the fixture's constructor already writes LCR, which would hide the
// power-on value and push a line setting.
TEST(UartPowerOnTest, RegistersAtPowerOn) {
  VirtualClock clock;
  RecordingBackend line{clock};
  bool irq = false;
  Uart8250 uart{[&irq](bool level) { irq = level; }};
  uart.SetBackend(&line);
  PortBus bus;
  bus.Map(kBase, 8, &uart);
  EXPECT_EQ(Iir(bus.Read(kBase + UART_IIR)), Iir(UART_IIR_NO_INT));
  EXPECT_EQ(Lsr(bus.Read(kBase + UART_LSR)), Lsr(UART_LSR_THRE | UART_LSR_TEMT));
  EXPECT_EQ(Ier(bus.Read(kBase + UART_IER)), Ier(0x00));
  EXPECT_EQ(Lcr(bus.Read(kBase + UART_LCR)), Lcr(0x00));
  EXPECT_EQ(Mcr(bus.Read(kBase + UART_MCR)), Mcr(0x00));
  EXPECT_FALSE(irq);
  EXPECT_TRUE(line.lines().empty()) << "nothing is pushed before the driver sets the line";
  EXPECT_TRUE(line.modem_changes().empty());
}

TEST_F(UartTest, NothingEnabledMeansNothingPendingWhateverHappens) {
  // OUT2 is on, so the quiet interrupt line must come from the empty enables and not from a closed
  // gate.
  Out(UART_MCR, UART_MCR_OUT2);
  line_.ReceiveNow("A");
  line_.ReceiveAt(0, 'B', kRxParityError);
  Settle();
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_DR), Lsr(UART_LSR_DR));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_NO_INT));
  EXPECT_FALSE(irq_);
}

// What the UART holds when IIR is read, and which enables are on.
struct IdentifyCase {
  const char* name;
  bool error;         // a character with a parity error has arrived
  bool data;          // a character has arrived
  bool thre;          // the holding register has become empty (THRI edge)
  bool modem_change;  // CTS has changed since MSR was read
  std::uint8_t ier;   // has THRI exactly when thre is set
  std::uint8_t expected;
};

void PrintTo(const IdentifyCase& c, std::ostream* out) {
  *out << c.name << ": IER " << Describe(Ier(c.ier)) << ", IIR " << Describe(Iir(c.expected));
}

// Runs the table below, in which each row combines pending conditions with a set of enables.
class UartIdentifyTest : public UartTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(UartIdentifyTest, NamesTheHighestPriorityEnabledCondition) {
  const IdentifyCase& c = GetParam();
  In(UART_MSR);  // settle the modem deltas of power-on
  // Holds THRI back, because the condition is raised by the change of that enable from 0 to 1
  // while the holding register is empty. The full value is written once the other conditions
  // stand.
  Out(UART_IER, c.ier & ~UART_IER_THRI);
  // A character with an error is also received data, so rows with error set arrive as one
  // character and need no second one.
  if (c.error) {
    line_.ReceiveAt(0, 'E', kRxParityError);
  } else if (c.data) {
    line_.ReceiveNow("D");
  }
  // Leaves CTS out, which drops it and sets its delta bit.
  if (c.modem_change) line_.SetModemInputs(kModemDsr | kModemDcd);
  Settle();
  if (c.thre) Out(UART_IER, c.ier);  // enabling THRI with THR empty raises it
  Settle();
  // IIR is read just once, since a read that names THRE clears that condition.
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(c.expected));
}

// The enable bits are 1 for received data, 2 for THRE, 4 for line status and 8 for modem status.
// Most rows leave out the enable of a condition or the condition itself: 0x0B lacks line status,
// so the bad character is reported as plain data, and 0x0A lacks data too, so THRE is named
// although a character waits.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartIdentifyTest,
    ::testing::Values(
        IdentifyCase{"LineStatusFirst", true, true, true, true, 0x0F, UART_IIR_RLSI},
        IdentifyCase{"LineStatusWithoutRdi", true, true, false, false, 0x04, UART_IIR_RLSI},
        IdentifyCase{"DataWhenLineStatusOff", true, true, true, true, 0x0B, UART_IIR_RDI},
        IdentifyCase{"DataBeforeThre", false, true, true, true, 0x0F, UART_IIR_RDI},
        IdentifyCase{"ThreBeforeModem", false, false, true, true, 0x0F, UART_IIR_THRI},
        IdentifyCase{"ThreWhenDataOff", false, true, true, true, 0x0A, UART_IIR_THRI},
        IdentifyCase{"ModemLast", false, false, false, true, 0x0D, UART_IIR_MSI},
        IdentifyCase{"ModemOnlyWhenEnabled", false, false, false, true, 0x05, UART_IIR_NO_INT},
        IdentifyCase{"DataOnlyWhenEnabled", false, true, false, false, 0x0C, UART_IIR_NO_INT},
        IdentifyCase{"NothingPending", false, false, false, false, 0x0D, UART_IIR_NO_INT}),
    [](const auto& info) { return info.param.name; });

// Sets up all four conditions and serves them one by one. Each has its own way to be cleared:
// reading LSR, reading RBR, the IIR read that names THRE, and reading MSR.
TEST_F(UartTest, ServingEachConditionUncoversTheNextInPriorityOrder) {
  In(UART_MSR);
  Out(UART_MCR, UART_MCR_OUT2);
  line_.ReceiveAt(0, 'E', kRxFramingError);
  line_.SetModemInputs(kModemDsr | kModemDcd);
  Settle();
  // Enabling everything after the events also raises THRE, as the holding register is empty.
  Out(UART_IER, 0x0F);
  Settle();
  EXPECT_TRUE(irq_);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RLSI));
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_FE), Lsr(UART_LSR_FE));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RDI));
  EXPECT_EQ(Byte(In(UART_RX)), Byte('E'));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_THRI));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_MSI)) << "the IIR read that named THRE cleared it";
  EXPECT_EQ(Msr(In(UART_MSR) & UART_MSR_DCTS), Msr(UART_MSR_DCTS));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_NO_INT));
  EXPECT_FALSE(irq_);
  // The interrupt controller latches rising edges, so a line that stays high makes no further
  // request. A handler therefore has to go on serving until IIR names nothing.
  EXPECT_EQ(irq_edges_, 1) << "the line stayed high until everything was served";
}

TEST_F(UartTest, ThreIsRaisedByEnablingThriWithTheHoldingRegisterEmpty) {
  Out(UART_MCR, UART_MCR_OUT2);
  Out(UART_IER, UART_IER_THRI);
  EXPECT_TRUE(irq_);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_THRI));
  EXPECT_FALSE(irq_) << "the IIR read that names THRE clears it";
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_NO_INT));
  Out(UART_IER, UART_IER_THRI);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_NO_INT)) << "rewriting the same enables raises nothing";
  // The enable has to go to 0 first, as only a fresh change to 1 raises the condition.
  Out(UART_IER, 0x00);
  Out(UART_IER, UART_IER_THRI);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_THRI)) << "a new enable raises it again";
}

TEST_F(UartTest, ThreIsClearedByATransmitWriteAndRaisedWhenTheByteMovesOn) {
  Out(UART_MCR, UART_MCR_OUT2);
  // Keeps the written byte in the holding register, so the state between the write and the
  // transfer can be seen.
  line_.SetReadyToSend(false);
  Out(UART_IER, UART_IER_THRI);
  ASSERT_TRUE(irq_);
  Out(UART_TX, 'x');
  EXPECT_FALSE(irq_);
  EXPECT_EQ(Lsr(In(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)), Lsr(0));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_NO_INT));
  EXPECT_TRUE(line_.sent().empty());
  // Being ready is not enough by itself: the byte moves on at the update that follows, and that
  // raises THRE again.
  line_.SetReadyToSend(true);
  Settle();
  EXPECT_TRUE(irq_);
  EXPECT_EQ(line_.SentText(), "x");
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_THRI));
}

TEST_F(UartTest, ThreSurvivesAnIirReadThatNamesAHigherCondition) {
  Out(UART_IER, UART_IER_RDI);
  line_.ReceiveNow("a");
  Settle();
  // Adds THRI while a character waits, so both conditions stand and received data hides THRE. The
  // two IIR reads below name the data, so neither may clear THRE; it shows once RBR has been read.
  Out(UART_IER, UART_IER_RDI | UART_IER_THRI);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RDI));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RDI));
  EXPECT_EQ(Byte(In(UART_RX)), Byte('a'));
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_THRI));
}

// THRE says that the holding register can take another byte, TEMT that the last one has left the
// line as well. With a drain time of 500 microseconds TEMT must be clear at 499 and set at 500.
TEST_F(UartTest, TransmitterEmptyWaitsForTheLineToDrain) {
  line_.SetDrainTime(500 * kMicrosecond);
  Out(UART_TX, 'q');
  EXPECT_EQ(Lsr(In(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)), Lsr(UART_LSR_THRE))
      << "the byte left THR for the shift register";
  Advance(499 * kMicrosecond);
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_TEMT), Lsr(0));
  Advance(1 * kMicrosecond);
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_TEMT), Lsr(UART_LSR_TEMT));
}

// The same bits are given to the line as the character's errors and expected back in LSR, so both
// sides have to use the same bit positions.
struct ErrorCase {
  const char* name;
  std::uint8_t errors;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.name << ": " << Describe(Lsr(c.errors));
}

class UartLineStatusTest : public UartTest, public ::testing::WithParamInterface<ErrorCase> {};

// The first LSR read must show the errors together with DR, and the second must show DR alone
// beside the transmitter bits. Only reading RBR takes the character away.
TEST_P(UartLineStatusTest, ErrorBitsComeWithTheCharacterAndClearOnLsrRead) {
  const std::uint8_t errors = GetParam().errors;
  line_.ReceiveAt(0, 'z', errors);
  Settle();
  EXPECT_EQ(Lsr(In(UART_LSR)), Lsr(UART_LSR_DR | errors | UART_LSR_THRE | UART_LSR_TEMT));
  EXPECT_EQ(Lsr(In(UART_LSR)), Lsr(UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT))
      << "reading LSR clears the error bits but not DR";
  EXPECT_EQ(Byte(In(UART_RX)), Byte('z'));
  EXPECT_EQ(Lsr(In(UART_LSR)), Lsr(UART_LSR_THRE | UART_LSR_TEMT));
}

// A break comes with a framing error, since a line held low has no valid stop bit.
INSTANTIATE_TEST_SUITE_P(Cases, UartLineStatusTest,
                         ::testing::Values(ErrorCase{"Overrun", UART_LSR_OE},
                                           ErrorCase{"Parity", UART_LSR_PE},
                                           ErrorCase{"Framing", UART_LSR_FE},
                                           ErrorCase{"Break", UART_LSR_BI | UART_LSR_FE},
                                           ErrorCase{"All", UART_LSR_ERRORS}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartTest, ReceivedCharactersAreTakenOneAtATimeOldestFirst) {
  // Two characters are there at once and a third is due 10 microseconds later.
  line_.ReceiveNow("12");
  line_.ReceiveAt(10 * kMicrosecond, '3');
  Settle();
  EXPECT_EQ(line_.waiting(), 2u) << "one character in RBR, the rest kept by the line";
  EXPECT_EQ(Byte(In(UART_RX)), Byte('1'));
  // No update was asked for since RBR was read: the next character that has arrived is already
  // there.
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_DR), Lsr(UART_LSR_DR));
  EXPECT_EQ(Byte(In(UART_RX)), Byte('2'));
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_DR), Lsr(0)) << "'3' has not arrived yet";
  EXPECT_EQ(Byte(In(UART_RX)), Byte('2')) << "RBR keeps the last character";
  Advance(10 * kMicrosecond);
  EXPECT_EQ(Byte(In(UART_RX)), Byte('3'));
}

TEST_F(UartTest, DivisorLatchSharesTheFirstTwoOffsets) {
  // An enable value unlike the divisor bytes written below, so a write to DLM that reached IER
  // would show.
  Out(UART_IER, 0x05);
  line_.ReceiveNow("r");
  Settle();
  // Opens the latch but keeps eight data bits. Offsets 0 and 1 now reach the divisor instead of
  // RBR, THR and IER.
  Out(UART_LCR, UART_LCR_DLAB | 0x03);
  Out(UART_DLL, 0x34);
  Out(UART_DLM, 0x12);
  EXPECT_EQ(Byte(In(UART_DLL)), Byte(0x34));
  EXPECT_EQ(Byte(In(UART_DLM)), Byte(0x12));
  EXPECT_EQ(Lsr(In(UART_LSR) & UART_LSR_DR), Lsr(UART_LSR_DR)) << "reading DLL takes no character";
  EXPECT_TRUE(line_.sent().empty()) << "writing DLL sends nothing";
  Out(UART_LCR, 0x03);
  EXPECT_EQ(Ier(In(UART_IER)), Ier(0x05)) << "writing DLM left IER alone";
  EXPECT_EQ(Byte(In(UART_RX)), Byte('r'));
  // DLM is the high byte and DLL the low one: 0x12 and 0x34 make 0x1234.
  EXPECT_EQ(uart_.line().divisor, 0x1234);
}

TEST_F(UartTest, LineSettingsArePushedWholeWhenTheLatchClosesOrTheFormatChanges) {
  // The BIOS's way: latch open, both divisor bytes, then the format closes the latch.
  Out(UART_LCR, UART_LCR_DLAB);
  Out(UART_DLL, 0x0C);
  Out(UART_DLM, 0x00);
  EXPECT_TRUE(line_.lines().empty()) << "nothing is pushed while the latch is open";
  // Closes the latch and sets the format in one write. 0x1A means seven data bits, even parity and
  // one stop bit, and the divisor 12 gives 115200 / 12 = 9600 baud.
  Out(UART_LCR, 0x1A);
  ASSERT_EQ(line_.lines().size(), 1u);
  EXPECT_EQ(line_.lines()[0].Describe(), "9600 7E1");
  EXPECT_EQ(line_.lines()[0].divisor, 12);

  // The driver's way: set bit 7, DLM, DLL, clear bit 7. Between the two bytes the divisor is
  // 0x000C with DLM 0 written, then 3: the half-way value must never reach the line.
  Out(UART_LCR, 0x9A);
  Out(UART_DLM, 0x00);
  Out(UART_DLL, 0x03);
  EXPECT_EQ(line_.lines().size(), 1u);
  // Now the pair counts as a whole: divisor 3 gives 115200 / 3 = 38400 baud, in the unchanged
  // format.
  Out(UART_LCR, 0x1A);
  ASSERT_EQ(line_.lines().size(), 2u);
  EXPECT_EQ(line_.lines()[1].Describe(), "38400 7E1");

  Out(UART_LCR, 0x1A);
  EXPECT_EQ(line_.lines().size(), 2u) << "the same format again pushes nothing";
  // The latch is closed before and after this write, so the change of format alone causes the
  // push.
  Out(UART_LCR, 0x07);
  ASSERT_EQ(line_.lines().size(), 3u);
  EXPECT_EQ(line_.lines()[2].Describe(), "38400 8N2");
  // 0x87 is 0x07 with the latch bit added, so neither the format nor the divisor differs once it
  // is closed again.
  Out(UART_LCR, 0x87);
  Out(UART_LCR, 0x07);
  EXPECT_EQ(line_.lines().size(), 3u) << "opening and closing the latch alone changes nothing";
}

struct FormatCase {
  std::uint8_t lcr;
  const char* line;  // with divisor 12
  bool break_on;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << "LCR " << Describe(Lcr(c.lcr)) << ": " << c.line << (c.break_on ? " with break" : "");
}

// Runs the LCR values below against the line description they must give.
class UartFormatTest : public UartTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(UartFormatTest, LcrDecodesToTheLine) {
  const FormatCase& c = GetParam();
  Out(UART_LCR, UART_LCR_DLAB);
  Out(UART_DLL, 12);
  Out(UART_DLM, 0);
  // Closes the latch with the value under test, so divisor and format are pushed together; the
  // last record is the one to compare.
  Out(UART_LCR, c.lcr);
  ASSERT_FALSE(line_.lines().empty());
  EXPECT_EQ(line_.lines().back().Describe(), c.line);
  EXPECT_EQ(line_.lines().back().break_on, c.break_on);
}

// Bits 0 and 1 give the word length less five, bit 2 the second stop bit, bit 3 turns parity on,
// bit 4 makes it even, bit 5 fixes it and bit 6 sends a break. So 0x12 has no parity, because bit
// 4 means nothing without bit 3. 0x2B fixes an odd parity bit to mark, 0x3B an even one to space,
// and 0x5A is 0x1A plus the break bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartFormatTest,
    ::testing::Values(FormatCase{0x00, "9600 5N1", false}, FormatCase{0x01, "9600 6N1", false},
                      FormatCase{0x02, "9600 7N1", false}, FormatCase{0x03, "9600 8N1", false},
                      FormatCase{0x07, "9600 8N2", false}, FormatCase{0x0A, "9600 7O1", false},
                      FormatCase{0x1A, "9600 7E1", false}, FormatCase{0x12, "9600 7N1", false},
                      FormatCase{0x2B, "9600 8M1", false}, FormatCase{0x3B, "9600 8S1", false},
                      FormatCase{0x5A, "9600 7E1", true}),
    [](const auto& info) { return "Lcr" + HexName(info.param.lcr); });

// Holds a byte and what must be left of it under the given LCR, for sending and receiving alike.
struct MaskCase {
  std::uint8_t lcr;
  std::uint8_t in;
  std::uint8_t out;
};

void PrintTo(const MaskCase& c, std::ostream* out) {
  *out << "LCR " << Describe(Lcr(c.lcr)) << ": " << Describe(Byte(c.in)) << " as "
       << Describe(Byte(c.out));
}

class UartMaskTest : public UartTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(UartMaskTest, DataIsMaskedToTheWordLengthBothWays) {
  const MaskCase& c = GetParam();
  Out(UART_LCR, c.lcr);
  Out(UART_TX, c.in);
  // The line is ready, so the byte reaches it during the write itself, without an update.
  ASSERT_EQ(line_.sent().size(), 1u);
  EXPECT_EQ(Byte(line_.sent()[0].byte), Byte(c.out));
  line_.ReceiveAt(0, c.in);
  Settle();
  EXPECT_EQ(Byte(In(UART_RX)), Byte(c.out));
}

// Five data bits keep 0x1F of 0xFF and six keep 0x3F. With seven, 0xC1 loses its top bit and
// becomes 0x41, while eight bits leave it whole.
INSTANTIATE_TEST_SUITE_P(Cases, UartMaskTest,
                         ::testing::Values(MaskCase{0x00, 0xFF, 0x1F}, MaskCase{0x01, 0xFF, 0x3F},
                                           MaskCase{0x1A, 0xC1, 0x41}, MaskCase{0x03, 0xC1, 0xC1},
                                           MaskCase{0x02, 0x8A, 0x0A}),
                         [](const auto& info) {
                           // GoogleTest wants unique names within a suite, made of letters and
                           // digits, so the values are spelled in hex.
                           return "Lcr" + HexName(info.param.lcr) + "Byte" + HexName(info.param.in);
                         });

TEST_F(UartTest, Out2GatesTheInterruptLineButNotIir) {
  Out(UART_IER, UART_IER_RDI);
  line_.ReceiveNow("g");
  Settle();
  EXPECT_FALSE(irq_);
  // DTR and RTS do not open the gate; only OUT2 does.
  Out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  EXPECT_FALSE(irq_);
  Out(UART_MCR, UART_MCR_OUT2);
  EXPECT_TRUE(irq_);
  Out(UART_MCR, 0x00);
  EXPECT_FALSE(irq_);
  EXPECT_EQ(Iir(In(UART_IIR)), Iir(UART_IIR_RDI)) << "IIR still names the condition";
  // Opening the gate again with the character still waiting makes a second rising edge, hence the
  // count of two below.
  Out(UART_MCR, UART_MCR_OUT2);
  EXPECT_TRUE(irq_);
  In(UART_RX);
  EXPECT_FALSE(irq_);
  EXPECT_EQ(irq_edges_, 2);
}

// Five writes must give four records, because the third one touches OUT2 alone. The records run
// DTR, DTR with RTS, RTS, then neither.
TEST_F(UartTest, DtrAndRtsReachTheLineOnlyWhenTheyChange) {
  Out(UART_MCR, 0x09);  // DTR, OUT2
  Out(UART_MCR, 0x0B);  // + RTS
  Out(UART_MCR, 0x03);  // OUT2 off only: no change of the lines
  Out(UART_MCR, 0x02);  // DTR off
  Out(UART_MCR, 0x00);
  const auto& changes = line_.modem_changes();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].dtr && !changes[0].rts);
  EXPECT_TRUE(changes[1].dtr && changes[1].rts);
  EXPECT_TRUE(!changes[2].dtr && changes[2].rts);
  EXPECT_TRUE(!changes[3].dtr && !changes[3].rts);
  EXPECT_EQ(Mcr(In(UART_MCR)), Mcr(0x00));
  Out(UART_MCR, 0xFF);
  EXPECT_EQ(Mcr(In(UART_MCR)), Mcr(0x1F)) << "MCR has five bits";
}

TEST_F(UartTest, ModemStatusShowsInputsAndDeltasUntilRead) {
  line_.SetModemInputs(kModemCts | kModemDsr | kModemDcd | kModemRi);
  // Takes the deltas left by setting the inputs, so the next read shows the four levels alone, as
  // 0xF0.
  In(UART_MSR);
  EXPECT_EQ(Msr(In(UART_MSR)), Msr(0xF0));
  // DSR stays high and gets no delta bit. RI reports only its trailing edge, which this drop is.
  // There is no Settle() before the next read, so reading MSR has to look at the inputs itself.
  line_.SetModemInputs(kModemDsr);  // CTS, DCD and RI drop
  EXPECT_EQ(Msr(In(UART_MSR)), Msr(kModemDsr | UART_MSR_DCTS | UART_MSR_DDCD | UART_MSR_TERI));
  EXPECT_EQ(Msr(In(UART_MSR)), Msr(kModemDsr));
}

TEST_F(UartTest, ScratchRegisterKeepsItsByte) {
  Out(UART_SCR, 0xA5);
  EXPECT_EQ(Byte(In(UART_SCR)), Byte(0xA5));
}

TEST_F(UartTest, WorksWithoutABackend) {
  // The interrupt callback is empty as well as the backend. The writes below go through the
  // actions that would reach a line: a new setting, a byte sent and a change of DTR and RTS.
  Uart8250 bare{nullptr};
  PortBus bus;
  bus.Map(kBase, 8, &bare);
  bus.Write(kBase + UART_LCR, 0x83);
  bus.Write(kBase + UART_DLL, 1);
  bus.Write(kBase + UART_LCR, 0x03);
  bus.Write(kBase + UART_TX, 'n');
  bus.Write(kBase + UART_MCR, 0x0B);
  bare.Update();
  // With no line to wait for, the byte counts as sent at once.
  EXPECT_EQ(Lsr(bus.Read(kBase + UART_LSR)), Lsr(UART_LSR_THRE | UART_LSR_TEMT));
  EXPECT_EQ(Iir(bus.Read(kBase + UART_IIR)), Iir(UART_IIR_NO_INT));
}

// Random register traffic with random line events: the model must never crash and must keep
// its invariants (the IRQ line is OUT2 AND "IIR names something", IIR holds one of the 8250's
// five values, what reaches the line is masked to the word length, and no line setting is
// pushed while the divisor latch is open).
TEST_F(UartTest, RegisterFuzzKeepsTheInvariants) {
  // A fixed seed makes a failing step repeat on the same standard library; another library may map
  // the same numbers to other values in its distributions.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> offset(0, 7);
  // Out of ten values, 0 to 3 write a register, 4 to 6 read one, 7 sends a character, 8 changes
  // the modem inputs and readiness, and 9 lets time pass.
  std::uniform_int_distribution<int> action(0, 9);
  line_.SetDrainTime(3 * kMicrosecond);
  for (int step = 0; step < 50000; ++step) {
    // The counts are taken before the step, so that a growth afterwards can be put down to this
    // step.
    const std::size_t sent_before = line_.sent().size();
    const std::size_t lines_before = line_.lines().size();
    const std::uint8_t lcr = uart_.lcr();
    const int what = action(random);
    const std::uint8_t value = static_cast<std::uint8_t>(byte(random));
    if (what < 4) {
      const int reg = offset(random);
      Out(static_cast<std::uint16_t>(reg), value);
      // With the latch open offset 0 is the divisor's low byte, and a line that isn't ready takes
      // nothing, so the byte is checked only when one was sent.
      if (reg == UART_TX && !(lcr & UART_LCR_DLAB) && line_.sent().size() > sent_before) {
        // Builds the mask from the word length: LCR bits of 2 mean seven data bits, and (1 << 7) -
        // 1 is 0x7F.
        const std::uint8_t mask = static_cast<std::uint8_t>((1u << (5 + (lcr & 3))) - 1);
        ASSERT_EQ(Byte(line_.sent().back().byte), Byte(value & mask)) << "step " << step;
      }
    } else if (what < 7) {
      const int reg = offset(random);
      if (reg == UART_IIR) Settle();  // the window before the read
      // Has to be taken before the read, since an IIR read that names THRE clears it and may drop
      // the line. The update just before keeps the read from finding an event that the level
      // doesn't show yet.
      const bool level_before = irq_;
      const std::uint8_t read = In(static_cast<std::uint16_t>(reg));
      if (reg == UART_IIR) {
        ASSERT_TRUE(read == 0x01 || read == 0x00 || read == 0x02 || read == 0x04 || read == 0x06)
            << "step " << step << " IIR " << int{read};
        // With OUT2 off IIR can name a condition while the line is low, so the two are compared
        // only with the gate open.
        if (uart_.mcr() & UART_MCR_OUT2) {
          ASSERT_EQ(level_before, read != UART_IIR_NO_INT) << "step " << step;
        }
      }
      if (reg == UART_LSR) {
        ASSERT_EQ(read & 0x80, 0) << "step " << step;
      }
    } else if (what == 7) {
      // Only values below 32 carry errors, about one character in eight, so clean ones stay the
      // common case.
      const std::uint8_t errors = value < 32 ? (value & UART_LSR_ERRORS) : 0;
      // Due up to 255 ns ahead, so some characters are still to come when the next registers are
      // read.
      line_.ReceiveAt(clock_.Now() + byte(random), value, errors);
    } else if (what == 8) {
      // The modem inputs sit in the upper four bits, as they do in MSR, which leaves bit 0 free to
      // choose readiness.
      line_.SetModemInputs(value & 0xF0);
      line_.SetReadyToSend(value & 1);
    } else {
      // Passes at most 255 ns, against a drain time of 3000 ns, so it takes at least twelve such
      // steps to empty the transmitter and many accesses fall while it is busy.
      Advance(value);
    }
    // Holds after each action: the level last reported through the callback must match the UART's
    // own, so no change may go unreported.
    ASSERT_EQ(irq_, uart_.irq_level());
    if (!(uart_.mcr() & UART_MCR_OUT2)) {
      ASSERT_FALSE(irq_) << "step " << step;
    }
    // The latch is checked after the step because the write that closes it is also the one that
    // pushes.
    if (line_.lines().size() > lines_before) {
      ASSERT_FALSE(uart_.lcr() & UART_LCR_DLAB) << "pushed while the latch is open, step " << step;
      const LineSettings& pushed = line_.lines().back();
      ASSERT_GE(pushed.data_bits, 5);
      ASSERT_LE(pushed.data_bits, 8);
      ASSERT_TRUE(pushed.stop_bits == 1 || pushed.stop_bits == 2);
    }
  }
}

}  // namespace
}  // namespace pc
