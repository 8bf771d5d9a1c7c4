// The tick service and the wait counters on the virtual clock: a wait of N ticks lasts N - 1 to
// N tick periods, no counter wraps below 0, TickCount wraps at 65535 and runs on across a
// close and a new open.
#include "serial/tick_timer.h"

#include <gtest/gtest.h>

#include <ostream>

#include "pc/cpu.h"
#include "pc/system_timer.h"
#include "serial/serial_driver.h"
#include "support/virtual_pc.h"

namespace {

// Checks the counters that the timer interrupt service steps at a tick, and the waits built on
// them, against a virtual clock. Opening a port installs the service and closing it takes it out,
// so a test that watches TickCount move opens one first. RunTo places the start of a wait at a
// chosen point between two ticks, and the elapsed time is then compared with whole tick periods.
constexpr pc::Nanos kPeriod = 54925401;  // 65536 / 1193182 s, within a nanosecond

class TickTimerTest : public ::testing::Test {
 protected:
  ~TickTimerTest() override {
    if (PortIsOpen()) ClosePort();
  }
  // Lets the virtual clock run to `when` (a key typed then wakes the halted CPU).
  void RunTo(pc::Nanos when) {
    pc_.TypeKeyAt(when, 0x3920);
    while (pc_.Now() < when) pc::WaitForInterrupt();
    while (pc::BiosKeyWaiting() != 0) pc::BiosReadKey();
  }
  // Lets the next tick fall. The machine need not wake for a tick that no counter waits on,
  // and serves it when it wakes: here for a key typed just after it.
  void WaitOneTick() { RunTo(pc_.machine().timer().NextTick()); }
  VirtualPc pc_;
};

struct WaitCase {
  const char* name;
  std::uint16_t ticks;
  pc::Nanos offset;  // where between two ticks the wait starts
};

// A failing case is reported by its name.
void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

class TimeoutTicksTest : public TickTimerTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TimeoutTicksTest, AWaitOfNTicksLastsNMinusOneToNPeriods) {
  const WaitCase& c = GetParam();
  OpenPort(0, '\n');
  EnableUartInterrupts();
  RunTo(pc::SystemTimer::TickTime(3) + c.offset);
  const pc::Nanos start = pc_.Now();
  TimeoutTicks = c.ticks;
  while (TimeoutTicks != 0) pc::WaitForInterrupt();
  const pc::Nanos elapsed = pc_.Now() - start;
  // The first tick comes after the rest of the current period. Nineteen ticks started 20
  // microseconds after a tick last 19 periods less 20 microseconds; started 20 microseconds before
  // one, they last 18 periods and 20 microseconds.
  EXPECT_GE(elapsed, (c.ticks - 1) * kPeriod);
  EXPECT_LE(elapsed, c.ticks * kPeriod);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutTicksTest,
    ::testing::Values(WaitCase{"NineteenJustAfterATick", 19, 20 * pc::kMicrosecond},
                      WaitCase{"NineteenMidway", 19, kPeriod / 2},
                      WaitCase{"NineteenJustBeforeATick", 19, kPeriod - 20 * pc::kMicrosecond},
                      WaitCase{"TwoJustAfterATick", 2, 20 * pc::kMicrosecond},
                      WaitCase{"TwoJustBeforeATick", 2, kPeriod - 20 * pc::kMicrosecond},
                      WaitCase{"One", 1, kPeriod / 3},
                      WaitCase{"TenSecondsOfTicks", 182, kPeriod / 4}),
    [](const auto& info) { return info.param.name; });

TEST_F(TickTimerTest, CountersAtZeroStayAtZero) {
  OpenPort(0, '\n');
  for (int i = 0; i < 3; ++i) WaitOneTick();
  EXPECT_EQ(TimeoutTicks, 0);
  EXPECT_EQ(DelayTicks, 0);
  EXPECT_EQ(CountdownTicks, 0);
  // The flag marks the step from 1 to 0, so a counter already at 0 does not set it.
  EXPECT_EQ(CountdownExpired, 0) << "nothing was counted down";
}

TEST_F(TickTimerTest, EveryTickCountsEachCounterDownOnce) {
  OpenPort(0, '\n');
  // The three start values differ, so a mix-up between the counters would show.
  TimeoutTicks = 5;
  DelayTicks = 4;
  StartCountdown(3);
  const std::uint16_t count = TickCount;
  WaitOneTick();
  EXPECT_EQ(TimeoutTicks, 4);
  EXPECT_EQ(DelayTicks, 3);
  EXPECT_EQ(CountdownTicks, 2);
  EXPECT_EQ(TickCount, count + 1);
  EXPECT_EQ(CountdownExpired, 0);
}

TEST_F(TickTimerTest, TickCountWrapsAt65535) {
  OpenPort(0, '\n');
  TickCount = 65535;
  WaitOneTick();
  EXPECT_EQ(TickCount, 0);
  EXPECT_EQ(ReadTickCount(), 0);
  ResetTickCount();
  WaitOneTick();
  EXPECT_EQ(ReadTickCount(), 1);
}

TEST_F(TickTimerTest, CountdownOfOneExpiresAtTheNextTick) {
  OpenPort(0, '\n');
  StartCountdown(1);
  EXPECT_EQ(CountdownExpired, 0);
  WaitOneTick();
  EXPECT_EQ(CountdownTicks, 0);
  EXPECT_EQ(CountdownExpired, 255);
  // The flag is still 255 from the first countdown, so the 0 checked next must come from
  // StartCountdown.
  StartCountdown(2);
  EXPECT_EQ(CountdownExpired, 0) << "a new countdown clears the flag";
  WaitOneTick();
  EXPECT_EQ(CountdownExpired, 0);
  WaitOneTick();
  EXPECT_EQ(CountdownExpired, 255);
}

TEST_F(TickTimerTest, CountdownOfZeroNeverExpires) {
  OpenPort(0, '\n');
  // Set beforehand to show that a countdown of 0 clears the flag too; the ticks then have nothing
  // to count down and leave it clear.
  CountdownExpired = 255;
  StartCountdown(0);
  for (int i = 0; i < 3; ++i) WaitOneTick();
  EXPECT_EQ(CountdownExpired, 0);
}

TEST_F(TickTimerTest, TickCountIsFrozenWhileClosedAndGoesOnAfterANewOpen) {
  OpenPort(0, '\n');
  for (int i = 0; i < 4; ++i) WaitOneTick();
  ClosePort();
  const std::uint16_t count = TickCount;
  EXPECT_EQ(count, 4);
  // Plain halts, because WaitOneTick would not return while the count is frozen.
  for (int i = 0; i < 5; ++i) pc::WaitForInterrupt();
  EXPECT_EQ(TickCount, count) << "the service is not installed";
  // Another port, yet the count goes on from 4: OpenPort does not reset it.
  OpenPort(1, '\n');
  WaitOneTick();
  EXPECT_EQ(TickCount, count + 1);
}

TEST_F(TickTimerTest, TheTickIsPassedOnToTheBiosHandler) {
  OpenPort(0, '\n');
  const std::uint32_t before = pc_.machine().TimeOfDayTicks();
  for (int i = 0; i < 3; ++i) WaitOneTick();
  EXPECT_EQ(pc_.machine().TimeOfDayTicks(), before + 3);
  // A tick left unacknowledged would stay in service and hold back further timer interrupts.
  EXPECT_EQ(pc_.machine().pic().in_service(), 0x00) << "the BIOS handler acknowledged";
}

struct WaitTicksCase {
  const char* name;
  bool open;
  std::uint16_t ticks;
};

// A failing case is reported by its name.
void PrintTo(const WaitTicksCase& c, std::ostream* out) {
  *out << c.name;
}

class WaitTicksTest : public TickTimerTest, public ::testing::WithParamInterface<WaitTicksCase> {};

TEST_P(WaitTicksTest, WaitsNMinusOneToNPeriods) {
  const WaitTicksCase& c = GetParam();
  // With the port closed no tick service is installed to step DelayTicks, yet the same bounds must
  // hold.
  if (c.open) OpenPort(0, '\n');
  // From half way between two ticks, a wait of 10 lasts about 9.5 periods, or 522 milliseconds,
  // well clear of both bounds.
  RunTo(pc::SystemTimer::TickTime(2) + kPeriod / 2);
  const pc::Nanos start = pc_.Now();
  WaitTicks(c.ticks);
  const pc::Nanos elapsed = pc_.Now() - start;
  if (c.ticks == 0) {
    EXPECT_LT(elapsed, 10 * pc::kMicrosecond) << "WaitTicks (0) returns at once";
  } else {
    EXPECT_GE(elapsed, (c.ticks - 1) * kPeriod);
    EXPECT_LE(elapsed, c.ticks * kPeriod);
  }
  EXPECT_EQ(DelayTicks, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitTicksTest,
                         ::testing::Values(WaitTicksCase{"OpenZero", true, 0},
                                           WaitTicksCase{"OpenOne", true, 1},
                                           WaitTicksCase{"OpenTen", true, 10},
                                           WaitTicksCase{"ClosedZero", false, 0},
                                           WaitTicksCase{"ClosedTen", false, 10}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
