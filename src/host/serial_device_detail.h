// What the serial device's files share: not for other modules.
#pragma once

#include <cerrno>

#include "pc/clock.h"
#include "pc/serial_backend.h"

namespace host::serial_device_detail {

// A request retried while a signal interrupts it.
template <typename Call>
int Retry(Call call) {
  int error = 0;
  do {
    error = call();
  } while (error == EINTR);
  return error;
}

// An error that says the device has gone away (a pulled adapter, a closed pseudo-terminal
// master): the line is silent from then on.
inline bool DeviceWentAway(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

// The character time when the speed is unknown (a divisor of 0): 1200 baud, 12 bits.
constexpr pc::Nanos kSlowestCharacter = 10 * pc::kMillisecond;

// The line's character time, or the slowest one when its speed is not known.
inline pc::Nanos CharacterTimeOf(const pc::LineSettings& line) {
  return line.baud != 0 ? line.CharacterTime() : kSlowestCharacter;
}

}  // namespace host::serial_device_detail
