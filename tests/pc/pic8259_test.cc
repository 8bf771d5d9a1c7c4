// The master 8259A through its ports: OCW1 to OCW3 written at 0x20/0x21, the request lines
// driven as the devices drive them, and what the controller presents to the CPU read back.
// Each test builds its own bus and controller.
#include "pc/pic8259.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pc/port_bus.h"
#include "support/register_value.h"

namespace pc {
namespace {

constexpr std::uint8_t kReadRequests = 0x0A;   // OCW3: read IRR
constexpr std::uint8_t kReadInService = 0x0B;  // OCW3: read ISR
constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint8_t kLowestIsIrq2 = 0xC2;
constexpr std::uint8_t kLowestIsIrq7 = 0xC7;

class PicTest : public ::testing::Test {
 protected:
  PicTest() { bus_.Map(0x20, 2, &pic_); }
  void Command(std::uint8_t value) { bus_.Write(0x20, value); }
  void Mask(std::uint8_t value) { bus_.Write(0x21, value); }
  std::uint8_t ReadCommandPort() { return bus_.Read(0x20); }
  // What the CPU's INTA cycle would take now, or -1; takes it.
  int Take() {
    const int irq = pic_.Pending();
    if (irq >= 0) pic_.Acknowledge(irq);
    return irq;
  }

  PortBus bus_;
  Pic8259 pic_;
};

TEST_F(PicTest, MaskHoldsRequestsBackUntilUnmaskedAndReadsBack) {
  Mask(0xFF);
  EXPECT_EQ(IrqLines(bus_.Read(0x21)), IrqLines(0xFF));
  pic_.Pulse(4);
  EXPECT_EQ(pic_.Pending(), -1);
  EXPECT_EQ(IrqLines(pic_.requests()), IrqLines(0x10)) << "a masked request is still latched";
  Mask(0xEF);
  EXPECT_EQ(IrqLines(bus_.Read(0x21)), IrqLines(0xEF));
  EXPECT_EQ(Take(), 4);
  EXPECT_EQ(IrqLines(pic_.requests()), IrqLines(0x00));
  EXPECT_EQ(IrqLines(pic_.in_service()), IrqLines(0x10));
}

TEST_F(PicTest, RisingEdgesLatchAndCollapseIntoOneRequest) {
  // A line held high makes one request, however often it is reported high.
  pic_.SetLine(3, true);
  pic_.SetLine(3, true);
  EXPECT_EQ(Take(), 3);
  EXPECT_EQ(Take(), -1) << "a level held high is no new edge";
  Command(0x63);
  EXPECT_EQ(Take(), -1);

  // Edges that fall before the request is taken collapse into it.
  pic_.SetLine(3, false);
  pic_.Pulse(0);
  pic_.Pulse(0);
  pic_.Pulse(0);
  EXPECT_EQ(Take(), 0);
  Command(0x60);
  EXPECT_EQ(Take(), -1);

  // An edge while the level is in service is kept and presented after the end of interrupt.
  pic_.Pulse(0);
  EXPECT_EQ(Take(), 0);
  pic_.Pulse(0);
  pic_.Pulse(0);
  EXPECT_EQ(Take(), -1);
  Command(0x60);
  EXPECT_EQ(Take(), 0);
  Command(0x60);
  EXPECT_EQ(Take(), -1);
}

struct PriorityCase {
  const char* name;
  std::vector<std::uint8_t> commands;  // written to 0x20 first
  std::uint8_t requests;               // IRQ lines pulsed
  std::uint8_t in_service;             // levels taken beforehand (pulsed and acknowledged)
  int expected;                        // what the controller presents
};

void PrintTo(const PriorityCase& c, std::ostream* out) {
  *out << c.name << ": requests " << Describe(IrqLines(c.requests)) << ", in service "
       << Describe(IrqLines(c.in_service)) << ", presents " << c.expected;
}

class PicPriorityTest : public PicTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PicPriorityTest, PresentsTheHighestRankingUnblockedRequest) {
  const PriorityCase& c = GetParam();
  Mask(0x00);
  for (std::uint8_t command : c.commands) Command(command);
  for (int irq = 0; irq < 8; ++irq) {
    if (c.in_service & (1 << irq)) {
      pic_.Pulse(irq);
      pic_.Acknowledge(irq);
    }
  }
  for (int irq = 0; irq < 8; ++irq) {
    if (c.requests & (1 << irq)) pic_.Pulse(irq);
  }
  EXPECT_EQ(pic_.Pending(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicPriorityTest,
    ::testing::Values(
        PriorityCase{"PowerOnTimerFirst", {}, 0x19, 0x00, 0},
        PriorityCase{"PowerOnLowestNumberFirst", {}, 0x18, 0x00, 3},
        PriorityCase{"LowestIrq2SerialBeforeTimer", {kLowestIsIrq2}, 0x19, 0x00, 3},
        PriorityCase{"LowestIrq2Com1BeforeTimer", {kLowestIsIrq2}, 0x11, 0x00, 4},
        PriorityCase{"LowestIrq2KeyboardAfterTimer", {kLowestIsIrq2}, 0x06, 0x00, 1},
        PriorityCase{"LowestIrq2Irq2Last", {kLowestIsIrq2}, 0x84, 0x00, 7},
        PriorityCase{"RestoredOrderTimerFirst", {kLowestIsIrq2, kLowestIsIrq7}, 0x19, 0x00, 0},
        PriorityCase{"PowerOnTimerInServiceBlocksSerial", {}, 0x10, 0x01, -1},
        PriorityCase{"LowestIrq2SerialInterruptsTimer", {kLowestIsIrq2}, 0x10, 0x01, 4},
        PriorityCase{"LowestIrq2SerialBlocksTimer", {kLowestIsIrq2}, 0x01, 0x10, -1},
        PriorityCase{"Com2InterruptsCom1", {kLowestIsIrq2}, 0x08, 0x10, 3},
        PriorityCase{"Com1WaitsForCom2", {kLowestIsIrq2}, 0x10, 0x08, -1},
        PriorityCase{"SameLevelInServiceBlocksItself", {}, 0x10, 0x10, -1},
        PriorityCase{"HigherInServiceBlocksAll", {}, 0xFE, 0x01, -1}),
    [](const auto& info) { return info.param.name; });

TEST_F(PicTest, MaskedRequestDoesNotHideALowerOne) {
  Mask(0x08);
  pic_.Pulse(3);
  pic_.Pulse(4);
  EXPECT_EQ(Take(), 4);
}

struct EoiCase {
  const char* name;
  std::vector<std::uint8_t> setup;  // commands before the levels are taken
  std::uint8_t in_service;
  std::uint8_t eoi;
  std::uint8_t remaining;
};

void PrintTo(const EoiCase& c, std::ostream* out) {
  *out << c.name << ": in service " << Describe(IrqLines(c.in_service)) << ", EOI "
       << Describe(Byte(c.eoi)) << ", left " << Describe(IrqLines(c.remaining));
}

class PicEoiTest : public PicTest, public ::testing::WithParamInterface<EoiCase> {};

TEST_P(PicEoiTest, EndsTheNamedOrTheHighestLevel) {
  const EoiCase& c = GetParam();
  for (std::uint8_t command : c.setup) Command(command);
  for (int irq = 0; irq < 8; ++irq) {
    if (c.in_service & (1 << irq)) {
      pic_.Pulse(irq);
      pic_.Acknowledge(irq);
    }
  }
  Command(c.eoi);
  EXPECT_EQ(IrqLines(pic_.in_service()), IrqLines(c.remaining));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicEoiTest,
    ::testing::Values(
        EoiCase{"SpecificCom1", {}, 0x19, 0x64, 0x09},
        EoiCase{"SpecificCom2", {}, 0x19, 0x63, 0x11},
        EoiCase{"SpecificTimer", {}, 0x19, 0x60, 0x18},
        EoiCase{"SpecificNotInServiceChangesNothing", {}, 0x01, 0x64, 0x01},
        EoiCase{"NonSpecificPowerOnEndsTimer", {}, 0x11, kNonSpecificEoi, 0x10},
        EoiCase{"NonSpecificAfterC2EndsSerial", {kLowestIsIrq2}, 0x11, kNonSpecificEoi, 0x01},
        EoiCase{"NonSpecificNothingInService", {}, 0x00, kNonSpecificEoi, 0x00}),
    [](const auto& info) { return info.param.name; });

TEST_F(PicTest, SpecificEoiDoesNotChangePriority) {
  Command(kLowestIsIrq2);
  pic_.Pulse(4);
  pic_.Acknowledge(4);
  Command(0x64);
  EXPECT_EQ(pic_.lowest_priority(), 2);
  Command(kLowestIsIrq7);
  EXPECT_EQ(pic_.lowest_priority(), 7);
}

TEST_F(PicTest, RotatingEoiMakesTheEndedLevelTheLowest) {
  Mask(0x00);
  pic_.Pulse(4);
  ASSERT_EQ(Take(), 4);
  Command(0xA0);  // rotate on non-specific EOI
  EXPECT_EQ(IrqLines(pic_.in_service()), IrqLines(0x00));
  EXPECT_EQ(pic_.lowest_priority(), 4);
  pic_.Pulse(4);
  pic_.Pulse(5);
  EXPECT_EQ(Take(), 5) << "IRQ 5 now ranks first";
  Command(0xE5);  // rotate on specific EOI of IRQ 5
  EXPECT_EQ(IrqLines(pic_.in_service()), IrqLines(0x00));
  EXPECT_EQ(pic_.lowest_priority(), 5);
  // The order is now 6, 7, 0, 1, 2, 3, 4, 5; IRQ 4 is still pending.
  pic_.Pulse(3);
  pic_.Pulse(6);
  EXPECT_EQ(Take(), 6);
  Command(0x66);
  EXPECT_EQ(Take(), 3);
  Command(0x63);
  EXPECT_EQ(Take(), 4);
}

TEST_F(PicTest, Ocw3SelectsWhichRegisterTheCommandPortReads) {
  Mask(0xFF);
  pic_.Pulse(0);
  pic_.Acknowledge(0);
  pic_.Pulse(3);
  pic_.Pulse(4);
  EXPECT_EQ(IrqLines(ReadCommandPort()), IrqLines(0x18)) << "IRR is read after reset";
  Command(kReadInService);
  EXPECT_EQ(IrqLines(ReadCommandPort()), IrqLines(0x01));
  Command(0x08);  // OCW3 without the read-register bit keeps the selection
  EXPECT_EQ(IrqLines(ReadCommandPort()), IrqLines(0x01));
  Command(kReadRequests);
  EXPECT_EQ(IrqLines(ReadCommandPort()), IrqLines(0x18));
  EXPECT_EQ(IrqLines(bus_.Read(0x21)), IrqLines(0xFF)) << "the mask port always reads the mask";
}

}  // namespace
}  // namespace pc
