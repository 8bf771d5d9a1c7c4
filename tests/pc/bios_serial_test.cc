// The BIOS serial-port service, INT 14h function 0: the parameter byte by its published layout
// (bits 7-5 speed, 4-3 parity, 2 stop bits, 1-0 word length) programs the UART's divisor latch
// and line control register.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "support/port_trace.h"
#include "support/recording_backend.h"
#include "support/register_value.h"
#include "support/virtual_pc.h"

namespace {

// One parameter byte and what it must leave behind. The low five bits go to the line control
// register unchanged, and the top three select a divisor of 115200 over the speed: 0xFA gives 9600
// baud, so divisor 12, and 0x1A, which is 7E1.
struct BiosCase {
  std::uint8_t parameters;
  std::uint16_t divisor;
  std::uint8_t lcr;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BiosCase.
void PrintTo(const BiosCase& c, std::ostream* out) {
  *out << "parameters " << Describe(Byte(c.parameters)) << ": divisor " << c.divisor << ", LCR "
       << Describe(Lcr(c.lcr)) << ", " << c.line;
}

class BiosSerialInitTest : public ::testing::TestWithParam<BiosCase> {
 protected:
  BiosSerialInitTest() {
    for (int port = 0; port < 2; ++port) {
      auto backend = std::make_unique<RecordingBackend>(pc_.machine().clock());
      // Taken before the move, because the machine owns the backend afterwards.
      lines_[port] = backend.get();
      pc_.machine().AttachSerial(port, std::move(backend));
    }
  }
  VirtualPc pc_;
  RecordingBackend* lines_[2] = {};
};

TEST_P(BiosSerialInitTest, ProgramsDivisorAndLineControlOnEitherPort) {
  const BiosCase& c = GetParam();
  for (int port = 0; port < 2; ++port) {
    SCOPED_TRACE(port);
    pc::BiosSerialInit(static_cast<std::uint16_t>(port), c.parameters);
    pc::Uart8250& uart = pc_.machine().uart(port);
    EXPECT_EQ(Lcr(uart.lcr()), Lcr(c.lcr));
    EXPECT_EQ(uart.line().divisor, c.divisor);
    // Divisor and format take several port writes, yet the backend gets one setting; the ASSERT
    // also guards the element read below.
    ASSERT_EQ(lines_[port]->lines().size(), 1u) << "one whole setting, pushed once";
    EXPECT_EQ(lines_[port]->lines()[0].Describe(), c.line);
  }
}

// The byte names each case, so no byte may appear twice. In 0xF2 the parity bits are 10: even is
// selected but parity is not enabled, hence 7N1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BiosSerialInitTest,
    ::testing::Values(BiosCase{0x00, 1047, 0x00, "110 5N1"}, BiosCase{0x23, 768, 0x03, "150 8N1"},
                      BiosCase{0x43, 384, 0x03, "300 8N1"}, BiosCase{0x63, 192, 0x03, "600 8N1"},
                      BiosCase{0x83, 96, 0x03, "1200 8N1"}, BiosCase{0xA3, 48, 0x03, "2400 8N1"},
                      BiosCase{0xC3, 24, 0x03, "4800 8N1"}, BiosCase{0xE3, 12, 0x03, "9600 8N1"},
                      BiosCase{0xE2, 12, 0x02, "9600 7N1"}, BiosCase{0xFA, 12, 0x1A, "9600 7E1"},
                      BiosCase{0xEA, 12, 0x0A, "9600 7O1"}, BiosCase{0xF2, 12, 0x12, "9600 7N1"},
                      BiosCase{0xE6, 12, 0x06, "9600 7N2"}, BiosCase{0xE1, 12, 0x01, "9600 6N1"},
                      BiosCase{0x8B, 96, 0x0B, "1200 8O1"}, BiosCase{0xFF, 12, 0x1F, "9600 8E2"}),
    [](const auto& info) { return "Parameters" + HexName(info.param.parameters); });

TEST(BiosSerialInitSequenceTest, LatchDivisorFormatThenStatus) {
  VirtualPc pc;
  PortTrace trace(pc.machine().bus());
  pc::BiosSerialInit(1, 0xFF);
  // Writing 80 to 2FB opens the divisor latch, so 2F8 and 2F9 take the low and high byte of 12; 1F
  // then closes it and sets 8E2 in one write. The status reads come last.
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"W 2FB 80", "W 2F8 0C", "W 2F9 00", "W 2FB 1F",
                                                     "R 2FD", "R 2FE"}));
}

TEST(BiosSerialInitSequenceTest, APortTheMachineDoesNotHaveIsLeftAlone) {
  VirtualPc pc;
  PortTrace trace(pc.machine().bus());
  pc::BiosSerialInit(2, 0xE3);
  // Port index 2 must cause no port access at all, not even a status read.
  EXPECT_TRUE(trace.steps().empty());
  EXPECT_EQ(Lcr(pc.machine().uart(0).lcr()), Lcr(0x00));
  EXPECT_EQ(Lcr(pc.machine().uart(1).lcr()), Lcr(0x00));
}

}  // namespace
