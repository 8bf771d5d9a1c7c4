// Channel 0 of the system timer: tick times at 65536 / 1193182 s and the collapse of ticks
// that fall before the controller took the last one.
#include "pc/system_timer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pc/pic8259.h"

namespace pc {
namespace {

struct TickTimeCase {
  std::int64_t tick;
  Nanos time;
};

// A failing case is reported as the tick and the time it should fall at.
void PrintTo(const TickTimeCase& c, std::ostream* out) {
  *out << "tick " << c.tick << " at " << c.time << " ns";
}

class TickTimeTest : public ::testing::TestWithParam<TickTimeCase> {};

TEST_P(TickTimeTest, TickNumberKFallsAtK65536PeriodsOfTheTimerClock) {
  EXPECT_EQ(SystemTimer::TickTime(GetParam().tick), GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(Cases, TickTimeTest,
                         ::testing::Values(TickTimeCase{0, 0}, TickTimeCase{1, 54925401},
                                           TickTimeCase{2, 109850802}, TickTimeCase{19, 1043582621},
                                           // A whole number of seconds after 1193182 ticks.
                                           TickTimeCase{1193182, 65536 * kSecond},
                                           // A day of ticks does not overflow.
                                           TickTimeCase{0x1800B0, 86399853031641}),
                         [](const auto& info) { return "Tick" + std::to_string(info.param.tick); });

TEST(SystemTimerTest, RaisesOneEdgePerTickAtItsTime) {
  Pic8259 pic;
  SystemTimer timer;
  EXPECT_EQ(timer.NextTick(), SystemTimer::TickTime(1));
  timer.Update(SystemTimer::TickTime(1) - 1, pic);
  EXPECT_EQ(pic.requests(), 0x00);
  timer.Update(SystemTimer::TickTime(1), pic);
  EXPECT_EQ(pic.requests(), 0x01);
  EXPECT_EQ(timer.ticks(), 1);
  EXPECT_EQ(timer.NextTick(), SystemTimer::TickTime(2));
  pic.Acknowledge(0);
  timer.Update(SystemTimer::TickTime(2) - 1, pic);
  EXPECT_EQ(pic.requests(), 0x00) << "no tick between two tick times";
  timer.Update(SystemTimer::TickTime(2), pic);
  EXPECT_EQ(pic.requests(), 0x01);
}

TEST(SystemTimerTest, MissedTicksCollapseIntoOneRequest) {
  Pic8259 pic;
  SystemTimer timer;
  // Ten tick times pass without a look: one request, and the count is still right.
  timer.Update(SystemTimer::TickTime(10) + 5, pic);
  EXPECT_EQ(pic.requests(), 0x01);
  EXPECT_EQ(timer.ticks(), 10);
  EXPECT_EQ(timer.NextTick(), SystemTimer::TickTime(11));
  pic.Acknowledge(0);
  pic.Write(0, 0x60);
  EXPECT_EQ(pic.Pending(), -1) << "the missed ticks are gone";
}

TEST(SystemTimerTest, TicksWhileMaskedOrInServiceCollapse) {
  Pic8259 pic;
  SystemTimer timer;
  pic.Write(1, 0x01);
  for (int k = 1; k <= 5; ++k) timer.Update(SystemTimer::TickTime(k), pic);
  EXPECT_EQ(pic.Pending(), -1);
  pic.Write(1, 0x00);
  ASSERT_EQ(pic.Pending(), 0);
  pic.Acknowledge(0);
  for (int k = 6; k <= 9; ++k) timer.Update(SystemTimer::TickTime(k), pic);
  EXPECT_EQ(pic.Pending(), -1) << "in service";
  pic.Write(0, 0x20);
  ASSERT_EQ(pic.Pending(), 0) << "one request for the four ticks";
  pic.Acknowledge(0);
  pic.Write(0, 0x20);
  EXPECT_EQ(pic.Pending(), -1);
}

}  // namespace
}  // namespace pc
