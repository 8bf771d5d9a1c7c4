/*
 * Carries out each request as a system call on the caller's descriptor and reports failure as an
 * errno value. It retries nothing and keeps no state between calls, so repeating after EINTR is up
 * to the caller.
 */
#include "host/serial_device_tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cerrno>

#include "host/serial_device_speed.h"

namespace host {
namespace {

// Device numbers of the pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// The call runs while the argument is evaluated, so errno is read before anything else can
// overwrite it.
int Result(int status) {
  return status == 0 ? 0 : errno;
}

}  // namespace

int TtyControl::GetAttributes(int fd, termios& settings) {
  return Result(tcgetattr(fd, &settings));
}

int TtyControl::SetAttributes(int fd, const termios& settings) {
  return Result(tcsetattr(fd, TCSANOW, &settings));
}

int TtyControl::SetCustomSpeed(int fd, std::uint32_t baud) {
  return host::SetCustomSpeed(fd, baud);
}

int TtyControl::GetSerialInfo(int fd, serial_struct& info) {
  return Result(ioctl(fd, TIOCGSERIAL, &info));
}

int TtyControl::SetSerialInfo(int fd, const serial_struct& info) {
  return Result(ioctl(fd, TIOCSSERIAL, &info));
}

int TtyControl::GetModemBits(int fd, int& bits) {
  return Result(ioctl(fd, TIOCMGET, &bits));
}

int TtyControl::SetModemBits(int fd, int bits) {
  return Result(ioctl(fd, TIOCMSET, &bits));
}

int TtyControl::SetBreak(int fd, bool on) {
  return Result(ioctl(fd, on ? TIOCSBRK : TIOCCBRK));
}

int TtyControl::LineStatus(int fd, unsigned& status) {
  return Result(ioctl(fd, TIOCSERGETLSR, &status));
}

int TtyControl::OutputQueue(int fd, int& count) {
  return Result(ioctl(fd, TIOCOUTQ, &count));
}

int TtyControl::SetInputMode(int fd, const InputModes& modes, bool line_mode) {
  return modes.Apply(fd, line_mode);
}

int TtyControl::InputQueue(int fd, int& count) {
  return Result(ioctl(fd, FIONREAD, &count));
}

int TtyControl::Drain(int fd) {
  return Result(tcdrain(fd));
}

// Waits with ppoll because a character can take far less than poll's one-millisecond step: 10 bits
// at 115200 baud last about 87 microseconds. False covers timeout, signal and error alike; a
// hangup gives true, since revents is not examined.
bool TtyControl::WaitInput(int fd, pc::Nanos time) {
  pollfd wait{fd, POLLIN, 0};
  const timespec timeout = pc::ToTimespec(time);
  // A signal cuts it short; the caller looks again.
  return ppoll(&wait, 1, &timeout, nullptr) > 0;
}

// Counts from an arbitrary start and does not jump when the wall clock is set, so only differences
// between readings mean anything.
pc::Nanos TtyControl::Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<pc::Nanos>(now.tv_sec) * pc::kSecond + now.tv_nsec;
}

// Judges by the device number, so a symbolic link to a slave is recognised too; a failed fstat
// counts as no pseudo-terminal.
bool TtyControl::IsPseudoTerminal(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
         major(status.st_rdev) >= kFirstPtySlaveMajor &&
         major(status.st_rdev) <= kLastPtySlaveMajor;
}

TtyControl& TtyControl::System() {
  static TtyControl system;
  return system;
}

}  // namespace host
