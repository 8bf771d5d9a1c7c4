/*
 * Works on a tty through the kernel's termios2 requests: settings are read whole, changed in a
 * copy and written back, so flags not touched here stay as they were. Load derives both input
 * modes from what is in force at that moment, so it has to follow the last change of speed or
 * format; Apply then writes one of the two.
 */
#include "host/serial_device_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace host {
namespace {

// 0, or the errno of the failure; EINTR too, which the caller retries.
int Call(int fd, unsigned long request, struct termios2* settings) {
  return ioctl(fd, request, settings) == 0 ? 0 : errno;
}

}  // namespace

int SetCustomSpeed(int fd, std::uint32_t baud) {
  struct termios2 settings {};
  if (const int error = Call(fd, TCGETS2, &settings)) return error;
  // Old speed codes must go first: on x86, B9600 (0x000d) combined with BOTHER (0x1000) would read
  // as B3000000.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (const int error = Call(fd, TCSETS2, &settings)) return error;
  // A driver may accept the request yet settle on another rate, so only an exact match on reading
  // back counts as success.
  struct termios2 applied {};
  const int error = Call(fd, TCGETS2, &applied);
  if (error == EINTR) return error;
  return error == 0 && applied.c_ospeed == baud ? 0 : EINVAL;
}

std::uint32_t ReadSpeed(int fd) {
  struct termios2 settings {};
  if (Call(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

static_assert(sizeof(struct termios2) <= 64, "InputModes holds a termios2");

int InputModes::Load(int fd) {
  struct termios2 raw {};
  if (const int error = Call(fd, TCGETS2, &raw)) return error;
  struct termios2 line = raw;
  line.c_lflag |= ICANON;
  line.c_lflag &= ~(ECHO | ECHONL | ISIG | IEXTEN);
  for (const int special : {VEOF, VEOL, VEOL2, VERASE, VKILL, VWERASE, VREPRINT, VLNEXT, VINTR,
                            VQUIT, VSUSP, VDISCARD, VSTART, VSTOP}) {
    line.c_cc[special] = 0;  // _POSIX_VDISABLE
  }
  std::memcpy(raw_, &raw, sizeof raw);
  std::memcpy(line_, &line, sizeof line);
  return 0;
}

int InputModes::Apply(int fd, bool line_mode) const {
  struct termios2 settings {};
  std::memcpy(&settings, line_mode ? line_ : raw_, sizeof settings);
  return Call(fd, TCSETS2, &settings);
}

}  // namespace host
