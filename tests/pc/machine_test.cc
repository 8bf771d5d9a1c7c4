// The machine loop: interrupts delivered only at windows while the interrupt flag is set, a
// handler that enables interrupts interrupted by a higher-priority request, chaining to the
// previous handler, and WaitForInterrupt jumping the virtual clock to the next event.
#include "pc/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pc/cpu.h"
#include "pc/system_timer.h"
#include "support/recording_backend.h"
#include "support/virtual_pc.h"

namespace {

// Test handlers are plain functions without arguments, so they reach the machine through
// Machine::Current() and leave what they saw in globals that the fixture resets. A test installs
// handlers in the vector table, opens their lines in the interrupt controller's mask, raises
// requests and then passes a window. The order of strings in g_events shows which handler ran when
// and which one was nested in another. The later tests use the virtual clock instead: they bound
// or compute the time at which a wait, a key or a port loop ends.
constexpr std::uint8_t kTimerVector = 0x08;
constexpr std::uint8_t kCom1Vector = 0x0C;
constexpr std::uint8_t kCom2Vector = 0x0B;

// What the test handlers saw, in order.
std::vector<std::string> g_events;
// Starts true, so the check for false also fails when the handler never ran.
bool g_flag_at_entry = true;

// Records the call and sends 0x64, the specific end of interrupt for IRQ 4. Without it level 4
// would stay in service and block the second request in DeliversOnlyAtWindowsWhileTheFlagIsSet.
void Com1Handler() {
  g_events.push_back("com1");
  pc::PortOut(0x20, 0x64);
}

void Com2Handler() {
  g_events.push_back("com2");
  pc::PortOut(0x20, 0x63);
}

// A timer handler that lets other interrupts in while it works, as the tick service does.
void OpenTimerHandler() {
  // Has to be sampled before EnableInterrupts() below sets the flag.
  g_flag_at_entry = pc::Machine::Current().InterruptFlag();
  g_events.push_back("timer in");
  // Raised while the timer level is in service and the flag is still clear, so the request is only
  // latched here.
  pc::Machine::Current().pic().Pulse(pc::kCom1Irq);
  // This call is itself a window. If IRQ 4 outranks IRQ 0, Com1Handler runs inside it, between
  // "timer in" and "timer out"; otherwise the request waits for the end of interrupt below, which
  // comes after "timer out" is recorded.
  pc::EnableInterrupts();
  g_events.push_back("timer out");
  pc::PortOut(0x20, 0x60);
}

// ChainingHandler reads this when the interrupt comes, so a test must set it before it raises the
// request.
pc::InterruptVector g_previous = nullptr;
bool g_flag_in_previous = true;

// Sends the non-specific end of interrupt, which ends the highest level in service.
// ChainingHandler sends none, so this write is the one that ends IRQ 4.
void PreviousHandler() {
  g_flag_in_previous = pc::Machine::Current().InterruptFlag();
  g_events.push_back("previous");
  pc::PortOut(0x20, 0x20);
}

void ChainingHandler() {
  g_events.push_back("chaining");
  // Sets the flag on purpose, so that a clear flag seen in PreviousHandler must come from
  // ChainInterrupt() and not from the entry to this handler.
  pc::EnableInterrupts();
  pc::ChainInterrupt(g_previous);
  g_events.push_back("after chain");
}

// Holds a fresh virtual PC for each test. The globals outlive a test, so the constructor resets
// them; g_previous is left alone and is set by the test that uses it.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    g_events.clear();
    g_flag_at_entry = true;
    g_flag_in_previous = true;
  }
  pc::Machine& machine() { return pc_.machine(); }
  // Clears the given bits in the mask register and keeps the others, so lines that are already
  // open stay open. A set bit in the argument opens a line: 0x18 opens IRQ 3 and IRQ 4.
  void Unmask(std::uint8_t bits) { pc::PortOut(0x21, pc::PortIn(0x21) & ~bits); }
  VirtualPc pc_;
};

TEST_F(MachineTest, DeliversOnlyAtWindowsWhileTheFlagIsSet) {
  pc::SetInterruptVector(kCom1Vector, &Com1Handler);
  Unmask(0x10);
  // Goes straight to the controller and not through a port, so no window passes.
  machine().pic().Pulse(pc::kCom1Irq);
  EXPECT_TRUE(g_events.empty()) << "a request alone delivers nothing before a window";
  pc::DisableInterrupts();
  // A port read, a port write and a BIOS call are tried in turn while the request stays latched.
  pc::PortIn(0x3FD);
  pc::PortOut(0x3FF, 0x00);
  pc::BiosSerialInit(0, 0xE3);
  EXPECT_TRUE(g_events.empty()) << "windows with the flag clear deliver nothing";
  // Setting the flag is a window too: the handler has run by the time this returns.
  pc::EnableInterrupts();
  EXPECT_EQ(g_events, std::vector<std::string>{"com1"});
  machine().pic().Pulse(pc::kCom1Irq);
  pc::PortIn(0x3FD);
  EXPECT_EQ(g_events, (std::vector<std::string>{"com1", "com1"})) << "a port read is a window";
  EXPECT_TRUE(machine().InterruptFlag()) << "IRET restores the flag";
  EXPECT_EQ(machine().pic().in_service(), 0x00);
}

// The command is written to port 0x20 before the timer request and sets the priority order; events
// is the exact order the handlers must record.
struct NestingCase {
  const char* name;
  std::uint8_t priority_command;
  std::vector<std::string> events;
};

// A failing case is reported by its name.
void PrintTo(const NestingCase& c, std::ostream* out) {
  *out << c.name;
}

class MachineNestingTest : public MachineTest, public ::testing::WithParamInterface<NestingCase> {};

TEST_P(MachineNestingTest, AHandlerThatEnablesInterruptsYieldsOnlyToHigherPriority) {
  pc::SetInterruptVector(kTimerVector, &OpenTimerHandler);
  pc::SetInterruptVector(kCom1Vector, &Com1Handler);
  Unmask(0x11);
  pc::PortOut(0x20, GetParam().priority_command);
  machine().pic().Pulse(pc::kTimerIrq);
  // Only the timer is pending here, as OpenTimerHandler raises the COM1 request itself. Both
  // handlers have finished when this returns, in either priority order.
  machine().Window();
  EXPECT_FALSE(g_flag_at_entry) << "a handler is entered with interrupts disabled";
  EXPECT_EQ(g_events, GetParam().events);
}

// 0xC2 makes IRQ 2 the lowest, giving the order 3, 4, 5, 6, 7, 0, 1, 2, so IRQ 4 interrupts the
// timer handler. 0xC7 makes IRQ 7 the lowest, so IRQ 0 ranks first and COM1 has to wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineNestingTest,
    ::testing::Values(NestingCase{"SerialAboveTimer", 0xC2, {"timer in", "com1", "timer out"}},
                      NestingCase{"PowerOnOrder", 0xC7, {"timer in", "timer out", "com1"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MachineTest, TwoPendingRequestsAreServedInPriorityOrder) {
  pc::SetInterruptVector(kCom1Vector, &Com1Handler);
  pc::SetInterruptVector(kCom2Vector, &Com2Handler);
  Unmask(0x18);
  pc::DisableInterrupts();
  // IRQ 4 is raised first but must be served second, so the result can't be mistaken for order of
  // arrival. The clear flag keeps both pending until one EnableInterrupts() call delivers them.
  machine().pic().Pulse(pc::kCom1Irq);
  machine().pic().Pulse(pc::kCom2Irq);
  pc::EnableInterrupts();
  EXPECT_EQ(g_events, (std::vector<std::string>{"com2", "com1"}));
}

TEST_F(MachineTest, ChainToRunsThePreviousHandlerAsIfTheInterruptHadCalledIt) {
  g_previous = pc::GetInterruptVector(kCom1Vector);
  ASSERT_NE(g_previous, nullptr) << "every IRQ vector holds a BIOS handler at start";
  // The BIOS handler was read only to check that there is one; a recording handler takes its place
  // in the chain.
  g_previous = &PreviousHandler;
  pc::SetInterruptVector(kCom1Vector, &ChainingHandler);
  Unmask(0x10);
  machine().pic().Pulse(pc::kCom1Irq);
  machine().Window();
  EXPECT_EQ(g_events, (std::vector<std::string>{"chaining", "previous", "after chain"}));
  EXPECT_FALSE(g_flag_in_previous) << "the chained handler runs with interrupts disabled";
  EXPECT_TRUE(machine().InterruptFlag()) << "its IRET goes back to the interrupted code";
  EXPECT_EQ(machine().pic().in_service(), 0x00) << "the previous handler acknowledged";
}

TEST_F(MachineTest, BiosTimerHandlerCountsTheTimeOfDayAndAcknowledges) {
  // No handler is installed, so the BIOS one serves the ticks. Each wait ends at one tick, and
  // three waits count three.
  for (int i = 0; i < 3; ++i) pc::WaitForInterrupt();
  EXPECT_EQ(machine().TimeOfDayTicks(), 3u);
  EXPECT_EQ(machine().pic().in_service(), 0x00);
}

TEST_F(MachineTest, WaitForInterruptJumpsToTheNextTick) {
  const pc::Nanos start = pc_.Now();
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), pc::SystemTimer::TickTime(1));
  EXPECT_LT(pc_.Now(), pc::SystemTimer::TickTime(1) + 20 * pc::kMicrosecond);
  // Without this, a clock that already stood past the first tick would meet the lower bound with
  // no jump at all.
  EXPECT_LT(start, pc::SystemTimer::TickTime(1));
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), pc::SystemTimer::TickTime(2));
  EXPECT_LT(pc_.Now(), pc::SystemTimer::TickTime(2) + 20 * pc::kMicrosecond);
}

// Ticks that no wait counter needs: with a tick demand the machine sleeps to the tick that
// runs a counter out (or to another event), and serves every tick that fell meanwhile, one
// interrupt each, before what woke it.
std::uint32_t g_demand = 0;
std::uint32_t DemandOfTheTest() {
  return g_demand;
}

TEST_F(MachineTest, TicksNobodyWaitsOnAreServedOnWakingOneByOne) {
  struct Case {
    const char* name;
    std::uint32_t demand;  // ticks until a counter runs out; 0: none counts
    pc::Nanos character;   // a character arrives then (0: none)
    pc::Nanos woke;        // when the first wait ends
    std::uint32_t ticks;   // ticks served by then
  };
  const pc::Nanos tick4 = pc::SystemTimer::TickTime(4);
  const Case cases[] = {
      {"to the counter's tick", 4, 0, tick4, 4},
      {"to an earlier character", 19, tick4 + 1000, tick4 + 1000, 4},
      {"nothing counts, a character", 0, tick4 + 1000, tick4 + 1000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPc pc;
    auto backend = std::make_unique<RecordingBackend>(pc.machine().clock());
    RecordingBackend& line = *backend;
    pc.machine().AttachSerial(0, std::move(backend));
    g_events.clear();
    pc::SetInterruptVector(kCom1Vector, &Com1Handler);
    pc::PortOut(0x3FB, 0x03);
    pc::PortOut(0x3F9, 0x01);
    pc::PortOut(0x3FC, 0x08);
    pc::PortOut(0x21, pc::PortIn(0x21) & ~0x10);
    if (c.character != 0) line.ReceiveAt(c.character, 'k');
    g_demand = c.demand;
    pc.machine().SetTickDemand(&DemandOfTheTest);
    pc::WaitForInterrupt();
    EXPECT_GE(pc.Now(), c.woke);
    EXPECT_LT(pc.Now(), c.woke + 50 * pc::kMicrosecond);
    EXPECT_EQ(pc.machine().TimeOfDayTicks(), c.ticks) << "every tick that fell was served";
    if (c.character != 0) {
      EXPECT_EQ(g_events, std::vector<std::string>{"com1"}) << "after the ticks";
    }
    pc.machine().SetTickDemand(nullptr);
  }
}

TEST_F(MachineTest, AMaskedTimerStillCollapsesItsTicks) {
  auto backend = std::make_unique<RecordingBackend>(machine().clock());
  RecordingBackend& line = *backend;
  machine().AttachSerial(0, std::move(backend));
  pc::SetInterruptVector(kCom1Vector, &Com1Handler);
  pc::PortOut(0x3FB, 0x03);
  pc::PortOut(0x3F9, 0x01);
  pc::PortOut(0x3FC, 0x08);
  pc::PortOut(0x21, (pc::PortIn(0x21) & ~0x10) | 0x01);
  line.ReceiveAt(pc::SystemTimer::TickTime(5) + 1000, 'k');
  g_demand = 0;
  machine().SetTickDemand(&DemandOfTheTest);
  pc::WaitForInterrupt();
  Unmask(0x01);
  pc::PortIn(0x21);
  EXPECT_EQ(machine().TimeOfDayTicks(), 1u) << "five ticks while masked latch one request";
  machine().SetTickDemand(nullptr);
}

TEST_F(MachineTest, AfterTakingAKeyTheNextWaitEndsAtTheNextTick) {
  // ESC read in a wait loop ends the loop once the PC's next tick lets it look again.
  g_demand = 19;
  machine().SetTickDemand(&DemandOfTheTest);
  pc_.TypeKeyAt(5 * pc::kMillisecond, 0x011B);
  EXPECT_EQ(pc::BiosReadKey(), 0x011B);
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), pc::SystemTimer::TickTime(1));
  EXPECT_LT(pc_.Now(), pc::SystemTimer::TickTime(1) + 20 * pc::kMicrosecond);
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), pc::SystemTimer::TickTime(19)) << "then it sleeps to the counter's tick";
  machine().SetTickDemand(nullptr);
}

TEST_F(MachineTest, WaitForInterruptJumpsToAnEarlierKey) {
  // The first tick falls at about 54.9 ms, so the key is the earlier event and must end the wait.
  pc_.TypeKeyAt(5 * pc::kMillisecond, 0x011B);
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), 5 * pc::kMillisecond);
  EXPECT_LT(pc_.Now(), 5 * pc::kMillisecond + 20 * pc::kMicrosecond);
  EXPECT_EQ(pc::BiosKeyWaiting(), 0x011B);
}

TEST_F(MachineTest, ScriptedKeysArriveByTimeAndKeepTheirOrderWithinATime) {
  // Given out of order: each key is typed at its own time, and keys of one time in the order
  // they were given.
  pc_.TypeKeyAt(30 * pc::kMillisecond, 0x1F73);  // s
  pc_.TypeKeyAt(10 * pc::kMillisecond, 0x1E61);  // a
  pc_.TypeKeyAt(20 * pc::kMillisecond, 0x3062);  // b
  pc_.TypeKeyAt(20 * pc::kMillisecond, 0x2E63);  // c
  pc_.TypeKeyAt(5 * pc::kMillisecond, 0x011B);   // ESC
  std::vector<pc::KeyCode> keys;
  while (keys.size() < 5) keys.push_back(pc::BiosReadKey());
  EXPECT_EQ(keys, (std::vector<pc::KeyCode>{0x011B, 0x1E61, 0x3062, 0x2E63, 0x1F73}));
  // The last key is typed at 30 ms, so BiosReadKey() has to let time pass until then.
  EXPECT_GE(pc_.Now(), 30 * pc::kMillisecond);
}

TEST_F(MachineTest, WaitForInterruptJumpsToAnArrivingCharacter) {
  auto backend = std::make_unique<RecordingBackend>(machine().clock());
  // Taken before the move, which leaves backend null; the machine owns the object afterwards.
  RecordingBackend& line = *backend;
  machine().AttachSerial(0, std::move(backend));
  pc::SetInterruptVector(kCom1Vector, &Com1Handler);
  // Clears the divisor latch bit, so that the next write to 0x3F9 reaches the interrupt enables.
  // The interrupt then needs three gates open: received data enabled, OUT2 set by 0x08 in the
  // modem control register, and IRQ 4 unmasked.
  pc::PortOut(0x3FB, 0x03);
  pc::PortOut(0x3F9, 0x01);
  pc::PortOut(0x3FC, 0x08);
  Unmask(0x10);
  line.ReceiveAt(3 * pc::kMillisecond, 'k');
  pc::WaitForInterrupt();
  EXPECT_GE(pc_.Now(), 3 * pc::kMillisecond);
  EXPECT_LT(pc_.Now(), 3 * pc::kMillisecond + 20 * pc::kMicrosecond);
  EXPECT_EQ(g_events, std::vector<std::string>{"com1"});
  // Com1Handler reads no data, so the character is still in the receive buffer.
  EXPECT_EQ(pc::PortIn(0x3F8), 'k');
}

TEST_F(MachineTest, EachPortAccessCostsAMicrosecondOfVirtualTime) {
  const pc::Nanos start = pc_.Now();
  for (int i = 0; i < 5; ++i) {
    pc::PortIn(0x3FD);
    pc::PortIn(0x3FE);
  }
  pc::PortOut(0x3FF, 0x00);
  // Five rounds of two reads and one write make 11 accesses. The reads alternate between two
  // ports, because a loop on a single port may pass more time per read, as the next test shows.
  EXPECT_EQ(pc_.Now() - start, 11 * pc::Machine::kPortAccessTime);
}

// The driver's wait for the transmitter to empty after a line's last byte: a loop on LSR. It
// sees the transmitter empty at the first access time at or after the byte has left, exactly
// as one read a microsecond would, but without a thousand reads.
TEST_F(MachineTest, ALoopOnOnePortSeesTheChangeAtTheSameTimeInAFewReads) {
  auto backend = std::make_unique<RecordingBackend>(machine().clock());
  RecordingBackend& line = *backend;
  machine().AttachSerial(0, std::move(backend));
  // Ten bits at 9600 baud take 1041666.67 ns, rounded up.
  constexpr pc::Nanos kCharacterAt9600 = 1041667;
  line.SetDrainTime(kCharacterAt9600);
  pc::PortOut(0x3FB, 0x02);
  pc::PortOut(0x3F8, 'x');
  const pc::Nanos sent = pc_.Now();
  int reads = 0;
  while (!(pc::PortIn(0x3FD) & 0x40)) ++reads;
  // Rounds up to whole accesses: with 1000 ns each, (1041667 + 999) / 1000 gives 1042, so the loop
  // must end exactly 1042 microseconds after the write.
  const pc::Nanos accesses =
      (kCharacterAt9600 + pc::Machine::kPortAccessTime - 1) / pc::Machine::kPortAccessTime;
  EXPECT_EQ(pc_.Now(), sent + accesses * pc::Machine::kPortAccessTime);
  EXPECT_LT(reads, 10);
}

// The status and message a machine that would end the program gives.
template <typename F>
std::pair<int, std::string> Failure(F&& body) {
  // Catches MachineFailure alone; another exception passes on to the test framework. The message
  // is copied into a string before the exception object goes away. A body that returns normally
  // gives status 0, which fails the callers' check for 70.
  try {
    body();
  } catch (const MachineFailure& failure) {
    return {failure.status, failure.what()};
  }
  return {0, "no failure"};
}

TEST_F(MachineTest, HaltingWithInterruptsDisabledEndsTheProgram) {
  const auto [status, message] = Failure([] {
    pc::DisableInterrupts();
    pc::WaitForInterrupt();
  });
  EXPECT_EQ(status, 70);
  EXPECT_NE(message.find("halted with interrupts disabled"), std::string::npos) << message;
}

TEST_F(MachineTest, WaitingWithNothingToComeEndsTheProgram) {
  const auto [status, message] = Failure([] {
    // Masks the timer along with the rest, since its ticks would otherwise end the wait. The
    // interrupt flag stays set, which sets this case apart from the one above.
    pc::PortOut(0x21, 0xFF);
    pc::WaitForInterrupt();
  });
  EXPECT_EQ(status, 70);
  EXPECT_NE(message.find("wait for ever"), std::string::npos) << message;
}

}  // namespace
