// What a wait of the system costs the host: a ten-second reply wait (TimeoutTicks = 182) on the
// real clock, with the port open on a line where nothing ever answers, measured in CPU time
// (user + system, from getrusage) against wall time. Every pass of the wait loop halts until
// the next tick, so the CPU share should stay at or below 1%.
//
// Prints one line, for instance "wait_cpu: 10.00 s wall, 0.004 s cpu, 0.04% (goal <= 1%)", and
// exits 0 when the goal is met, 1 when it is not.
#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "run/system_state.h"
#include "serial/serial_driver.h"
#include "serial/tick_timer.h"

namespace {

constexpr std::uint16_t kTenSecondsOfTicks = 182;
constexpr double kGoalPercent = 1.0;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  pc::Machine machine(std::make_unique<pc::RealClock>());
  pc::Machine::SetCurrent(&machine);
  ResetSystemState();

  // No device behind COM1: the line stays silent and the wait runs its full length.
  OpenPort(0, '\n');
  EnableUartInterrupts();

  const pc::Nanos wall_start = machine.clock().Now();
  const double cpu_start = CpuSeconds();
  TimeoutTicks = kTenSecondsOfTicks;
  while (TimeoutTicks != 0) pc::WaitForInterrupt();
  const double cpu = CpuSeconds() - cpu_start;
  const double wall = static_cast<double>(machine.clock().Now() - wall_start) / pc::kSecond;

  ClosePort();
  pc::Machine::SetCurrent(nullptr);

  const double percent = wall > 0 ? 100.0 * cpu / wall : 100.0;
  std::printf("wait_cpu: %.2f s wall, %.3f s cpu, %.2f%% (goal <= %.0f%%)\n", wall, cpu, percent,
              kGoalPercent);
  return percent <= kGoalPercent ? 0 : 1;
}
