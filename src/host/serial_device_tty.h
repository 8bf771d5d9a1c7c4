// Most requests SerialDevice makes of an open tty, one virtual call each, so that a test can
// watch their order and make the driver refuse a setting or keep its transmitter busy. Not
// among them: open, flock and TIOCEXCL at open, read, write and the machine's poll, and the restore
// at the end, which also runs on the exit path after a signal and so calls the system directly.
// Each returns 0 or the errno of the failure, as the system gave it (EINTR included: the device
// retries).
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <cstdint>

#include "host/serial_device_speed.h"
#include "pc/clock.h"

namespace host {

class TtyControl {
 public:
  virtual ~TtyControl() = default;

  virtual int GetAttributes(int fd, termios& settings);        // tcgetattr
  virtual int SetAttributes(int fd, const termios& settings);  // tcsetattr, TCSANOW
  // The exact rate through termios2 and BOTHER, on a tty whose other settings are applied;
  // EINVAL when the driver runs at another rate afterwards.
  virtual int SetCustomSpeed(int fd, std::uint32_t baud);
  virtual int GetSerialInfo(int fd, serial_struct& info);        // TIOCGSERIAL
  virtual int SetSerialInfo(int fd, const serial_struct& info);  // TIOCSSERIAL
  virtual int GetModemBits(int fd, int& bits);                   // TIOCMGET
  virtual int SetModemBits(int fd, int bits);                    // TIOCMSET
  virtual int SetBreak(int fd, bool on);                         // TIOCSBRK or TIOCCBRK
  // TIOCSERGETLSR: TIOCSER_TEMT once the UART's FIFO and shift register are empty.
  virtual int LineStatus(int fd, unsigned& status);
  virtual int OutputQueue(int fd, int& count);  // TIOCOUTQ: the kernel's own buffer
  virtual int Drain(int fd);                    // tcdrain
  // Waits up to `time` for input on fd: true when some can be read (or the line hung up).
  virtual bool WaitInput(int fd, pc::Nanos time);
  // The monotonic clock the device stamps its bytes with.
  virtual pc::Nanos Now();
  // Line mode on or off (TCSETS2), and what can be read at once (FIONREAD).
  virtual int SetInputMode(int fd, const InputModes& modes, bool line_mode);
  virtual int InputQueue(int fd, int& count);
  // A pseudo-terminal slave keeps no word length or parity and has no line to drain.
  virtual bool IsPseudoTerminal(int fd);

  // The system's own calls.
  static TtyControl& System();
};

}  // namespace host
