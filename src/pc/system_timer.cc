#include "pc/system_timer.h"

namespace pc {

int SystemTimer::Tick(Nanos now, Pic8259& pic) {
  // However many ticks fell since the last look, the controller latches one request.
  const std::int64_t first = next_;
  while (TickTime(next_) <= now) ++next_;
  next_time_ = TickTime(next_);
  pic.Pulse(0);
  return static_cast<int>(next_ - first);
}

}  // namespace pc
