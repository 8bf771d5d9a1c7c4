// The serial device's wait for its line to drain, as the PC waits for its transmitter to
// empty: no sooner than the line can have crossed the wire, no later than its output takes
// there and a little more, reading what comes in meanwhile.
#include <linux/serial.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>

#include "host/serial_device.h"
#include "host/serial_device_detail.h"
#include "pc/machine.h"

namespace host {

using serial_device_detail::CharacterTimeOf;
using serial_device_detail::DeviceWentAway;
using serial_device_detail::Retry;

namespace {

// What a UART holds beyond the kernel's queue: a 16550A's transmit FIFO and its shift register.
constexpr int kUartTransmitBytes = 16 + 1;
// A line that has not drained by the time its output takes on the wire and this much more is
// taken as drained: a stalled adapter must not hold the program (and its keyboard) for ever.
constexpr pc::Nanos kDrainGrace = 50 * pc::kMillisecond;

}  // namespace

bool SerialDevice::WaitDrained() {
  const int descriptor = fd();
  if (output_length_ > 0) {
    WriteQueued();
    if (gone_) return true;
    if (output_length_ > 0) {
      // The kernel's buffer is full: wait a little for room rather than spin.
      pollfd wait{descriptor, POLLOUT, 0};
      poll(&wait, 1, 10);
      return false;
    }
  }
  if (pc::Machine::HasCurrent()) pc::Machine::Current().ShowScreenBeforeBlocking();
  // The latest moment at which the line was seen still leaving: it cannot have left before.
  pc::Nanos seen_busy = 0;
  // Once written, a pseudo-terminal's bytes are with the other side: it has no line to drain.
  if (!pseudo_terminal_) {
    // Wait for the last stop bit, as the PC does when it polls its transmitter-empty bit, in
    // slices of what is still queued, so that the wait ends as soon as the line is empty and no
    // later than the queued output takes on the wire.
    const pc::Nanos character = CharacterTimeOf(requested_);
    pc::Nanos limit = -1;
    pc::Nanos waited = 0;
    int queued = 0;
    // Nothing writes while this waits: once the kernel's queue has read empty it stays empty,
    // and only the UART's transmitter is left to ask.
    bool queue_read_empty = false;
    for (;;) {
      const pc::Nanos looked = tty_->Now();
      if (!queue_read_empty) {
        queued = 0;
        if (Retry([&] { return tty_->OutputQueue(descriptor, queued); }) != 0) {
          queued = 0;
        } else {
          queue_read_empty = queued <= 0;
          if (!queue_read_empty) seen_busy = looked;
        }
      }
      if (limit < 0) limit = (queued + kUartTransmitBytes) * character + kDrainGrace;
      if (line_status_supported_) {
        // The kernel's queue does not count the UART's FIFO and shift register: the UART's own
        // transmitter-empty bit does.
        unsigned status = 0;
        const int error = Retry([&] { return tty_->LineStatus(descriptor, status); });
        if (error == 0 && (status & TIOCSER_TEMT)) break;
        if (error != 0 && DeviceWentAway(error)) {
          GoSilent();
          return true;
        }
        if (error != 0) line_status_supported_ = false;  // a USB adapter: tcdrain's way
        if (error == 0) seen_busy = looked;
      }
      if (!line_status_supported_ && queued == 0) {
        // Only the adapter's own buffer is left; the driver knows how long that takes.
        Retry([&] { return tty_->Drain(descriptor); });
        break;
      }
      if (waited >= limit) {
        // A transmitter that never says it is empty (a stalled adapter, or one that never
        // tells) says nothing of when the line left either.
        seen_busy = 0;
        break;
      }
      const pc::Nanos slice = std::max<pc::Nanos>(queued, 1) * character;
      WaitReading(slice);
      waited += slice;
    }
  }
  // However soon the host's side is empty, the far end hears the line at its speed: the wait
  // ends no sooner than the line can have crossed the wire.
  const pc::Nanos wire_end = WireEnd();
  bool looked_to_end = false;  // the last wait ran out with nothing to read
  for (pc::Nanos now = tty_->Now(); now < wire_end && !gone_; now = tty_->Now()) {
    looked_to_end = !WaitReading(wire_end - now);
  }
  if (gone_) return true;
  if (!looked_to_end) WaitReading(0);  // what came in since the last look
  received_.LineLeft(std::max(wire_end, seen_busy));
  known_drained_ = true;
  EnterLineMode(true);
  return true;
}

pc::Nanos SerialDevice::WireEnd() const {
  return sending_since_ + bytes_sending_ * requested_.CharacterTime();
}

bool SerialDevice::WaitReading(pc::Nanos time) {
  if (!tty_->WaitInput(fd(), time)) return false;
  ReadAvailable();
  return true;
}

}  // namespace host
