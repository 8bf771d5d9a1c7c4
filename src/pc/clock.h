// The machine's sense of time. The program runs on the host's monotonic clock; tests run on a
// virtual clock that only moves when the machine has nothing left to do but wait, so a
// one-second reply timeout costs no second of wall time.
#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace pc {

// Nanoseconds since the machine was built.
using Nanos = std::int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
inline constexpr Nanos kMicrosecond = 1000;
inline constexpr Nanos kMillisecond = 1000 * kMicrosecond;
inline constexpr Nanos kSecond = 1000 * kMillisecond;

// A span of time (not negative) as the system's waits take it.
inline timespec ToTimespec(Nanos nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / kSecond);
  ts.tv_nsec = static_cast<long>(nanos % kSecond);
  return ts;
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanos Now() const = 0;
  virtual bool IsVirtual() const = 0;
  // Virtual clock only: jump forward to t (never backward).
  virtual void AdvanceTo(Nanos t) = 0;
};

class RealClock final : public Clock {
 public:
  RealClock();
  Nanos Now() const override;
  bool IsVirtual() const override { return false; }
  void AdvanceTo(Nanos) override {}

 private:
  Nanos origin_;
};

class VirtualClock final : public Clock {
 public:
  Nanos Now() const override { return now_; }
  bool IsVirtual() const override { return true; }
  void AdvanceTo(Nanos t) override {
    if (t > now_) now_ = t;
  }

 private:
  Nanos now_ = 0;
};

}  // namespace pc
