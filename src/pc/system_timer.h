// Channel 0 of the 8253 at its power-on rate: one IRQ 0 edge every 65536 periods of the
// 1.193182 MHz timer clock, about 54.9 ms. Ticks that fall while the earlier one is still
// pending collapse into it, as they do at an edge-triggered controller.
#pragma once

#include <cstdint>

#include "pc/clock.h"
#include "pc/pic8259.h"

namespace pc {

class SystemTimer {
 public:
  static constexpr std::int64_t kClockHz = 1193182;
  static constexpr std::int64_t kPeriodsPerTick = 65536;

  // The time of tick number k (the first tick is number 1).
  static Nanos TickTime(std::int64_t k) {
    return static_cast<Nanos>(static_cast<__int128>(k) * kPeriodsPerTick * kSecond / kClockHz);
  }

  // Raises IRQ 0 if a tick has fallen since the last call; returns how many fell (however
  // many, the controller latches one request).
  int Update(Nanos now, Pic8259& pic) { return now >= next_time_ ? Tick(now, pic) : 0; }
  Nanos NextTick() const { return next_time_; }
  // The time of the n-th tick from now (1: the next one).
  Nanos TickAfter(std::uint32_t n) const { return TickTime(next_ + n - 1); }
  std::int64_t ticks() const { return next_ - 1; }

 private:
  int Tick(Nanos now, Pic8259& pic);
  std::int64_t next_ = 1;
  Nanos next_time_ = TickTime(1);  // kept, since every window looks at it
};

}  // namespace pc
