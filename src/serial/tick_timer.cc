#include "serial/tick_timer.h"

#include <initializer_list>

#include "pc/cpu.h"
#include "serial/serial_driver.h"

TickTimerState TickTimer;

void TimerTickService() {
  pc::EnableInterrupts();
  if (TimeoutTicks != 0) --TimeoutTicks;
  if (DelayTicks != 0) --DelayTicks;
  ++TickCount;
  if (CountdownTicks != 0 && --CountdownTicks == 0) CountdownExpired = 255;
  pc::ChainInterrupt(SavedTimerVector);
}

std::uint32_t TicksUntilCounterRunsOut() {
  std::uint32_t first = 0;
  for (const std::uint16_t counter : {TimeoutTicks, DelayTicks, CountdownTicks}) {
    if (counter != 0 && (first == 0 || counter < first)) first = counter;
  }
  return first;
}

void WaitTicks(std::uint16_t n) {
  if (!PortIsOpen()) {
    pc::Machine& machine = pc::Machine::Current();
    const std::uint32_t start = machine.TimeOfDayTicks();
    while (machine.TimeOfDayTicks() - start < n) pc::WaitForInterrupt();
    return;
  }
  // The first tick may come at once, so the wait lasts between n - 1 and n full ticks.
  DelayTicks = n;
  while (DelayTicks != 0) pc::WaitForInterrupt();
}

void ResetTickCount() {
  TickCount = 0;
}

std::uint16_t ReadTickCount() {
  return TickCount;
}

void StartCountdown(std::uint16_t n) {
  CountdownExpired = 0;
  CountdownTicks = n;
}

void ResetTickTimerState() {
  TickTimer = {};
}
