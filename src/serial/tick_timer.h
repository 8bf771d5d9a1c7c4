// Every wait of the system is counted in ticks of the PC's system timer, about 54.9 ms each.
// TimerTickService runs on every timer interrupt while the serial port is open: it counts the
// wait counters down to 0 and passes the tick on to the handler that held vector 8 before.
#pragma once

#include <cstdint>

// The counters in one place, so that putting them back as at program start is one assignment.
struct TickTimerState {
  // Reply-wait counter of the protocol: set to N, then poll until 0.
  std::uint16_t TimeoutTicks = 0;
  // Counter of WaitTicks.
  std::uint16_t DelayTicks = 0;
  // Ticks since the last ResetTickCount, 65535 wrapping to 0.
  std::uint16_t TickCount = 0;
  // Countdown of StartCountdown, and its flag: 255 once it counted from 1 to 0.
  std::uint16_t CountdownTicks = 0;
  std::uint8_t CountdownExpired = 0;
};

extern TickTimerState TickTimer;

inline std::uint16_t& TimeoutTicks = TickTimer.TimeoutTicks;
inline std::uint16_t& DelayTicks = TickTimer.DelayTicks;
inline std::uint16_t& TickCount = TickTimer.TickCount;
inline std::uint16_t& CountdownTicks = TickTimer.CountdownTicks;
inline std::uint8_t& CountdownExpired = TickTimer.CountdownExpired;

// The handler of vector 8 while the port is open.
void TimerTickService();
// How many ticks from now the first counting wait counter runs out; 0 when none counts. The
// machine need not wake for the ticks before (the tick count and the time of day are kept all
// the same).
std::uint32_t TicksUntilCounterRunsOut();

// Waits n ticks. With the port closed, when the tick service does not run, the BIOS's own
// count of the time of day measures the wait instead.
void WaitTicks(std::uint16_t n);
void ResetTickCount();
std::uint16_t ReadTickCount();
void StartCountdown(std::uint16_t n);

void ResetTickTimerState();
