#include "pc/system_timer.h"

namespace pc {

void SystemTimer::Update(Nanos now, Pic8259& pic) {
  if (now < TickTime(next_)) return;
  // However many ticks fell since the last look, the controller latches one request.
  while (TickTime(next_) <= now) ++next_;
  pic.Pulse(0);
}

}  // namespace pc
