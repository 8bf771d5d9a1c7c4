// The pace of the in-process simulated device's wire on the real clock: the system sends record
// lines of 76 characters (CR LF included) at the transfer's line (38400 baud 7E1, 10 bits a
// character, 260.4 µs) to "--com1 sim" through the serial driver, and each line is timed from
// SendLine to the moment TransmitIdle says its last stop bit has left. A wire that starts each
// character only when the machine next looks after the one before runs slower than the line by the
// machine's wake-up latency per character.
//
// Prints one line, for instance "sim_wire: 200 lines of 76 characters, 262.1 us a character
// (line 260.4 us, 1.007)", and exits 0 when the median pace is within 2% of the line's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "run/system_state.h"
#include "serial/port_profile.h"
#include "serial/serial_driver.h"
#include "sim/sim_backend.h"

namespace {

constexpr int kLines = 200;
constexpr char kRecord[] =
    "S1230000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FD4\r\n";
constexpr std::uint8_t kTransferLine = 0xFA;  // 7 data bits, even parity, 1 stop bit
constexpr double kGoal = 1.02;

}  // namespace

int main() {
  pc::Machine machine(std::make_unique<pc::RealClock>());
  pc::Machine::SetCurrent(&machine);
  ResetSystemState();
  std::string error;
  machine.AttachSerial(0, sim::CreateSimBackend("", machine.clock(), error));

  pc::BiosSerialInit(0, kTransferLine);
  SetBaud38400();
  OpenPort(0, '\n');
  EnableUartInterrupts();

  const std::size_t characters = std::strlen(kRecord);  // CR and LF included
  std::vector<double> paces;
  for (int i = 0; i < kLines; ++i) {
    const pc::Nanos start = machine.clock().Now();
    SendLine(kRecord);
    while (TransmitIdle == 0) pc::WaitForInterrupt();
    const double micros = static_cast<double>(machine.clock().Now() - start) / pc::kMicrosecond;
    paces.push_back(micros / static_cast<double>(characters));
  }
  ClosePort();
  pc::Machine::SetCurrent(nullptr);

  std::sort(paces.begin(), paces.end());
  const double median = paces[paces.size() / 2];
  const double line = 10.0 * 1e6 / 38400.0;
  std::printf("sim_wire: %d lines of %zu characters, %.1f us a character (line %.1f us, %.3f)\n",
              kLines, characters, median, line, median / line);
  return median / line <= kGoal ? 0 : 1;
}
