/*
 * Measures elapsed monotonic time by subtracting the reading taken at construction from each later
 * one.
 */
#include "pc/clock.h"

#include <time.h>

namespace pc {
namespace {

Nanos MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5 ns give 2000000005.
  return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace

RealClock::RealClock() : origin_(MonotonicNow()) {}

Nanos RealClock::Now() const {
  return MonotonicNow() - origin_;
}

}  // namespace pc
