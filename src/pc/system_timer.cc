#include "pc/system_timer.h"

namespace pc {

void SystemTimer::Tick(Nanos now, Pic8259& pic) {
  // However many ticks fell since the last look, the controller latches one request.
  while (TickTime(next_) <= now) ++next_;
  next_time_ = TickTime(next_);
  pic.Pulse(0);
}

}  // namespace pc
