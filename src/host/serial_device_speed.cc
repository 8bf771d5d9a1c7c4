/*
 * Changes only the speed fields of the tty's current termios2, then reads the settings back to see
 * which rate the driver took.
 */
#include "host/serial_device_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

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
  // The input speed code sits IBSHIFT bits above the output one; both are cleared first because
  // BOTHER or-ed onto an old code could name another standard speed.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (const int error = Call(fd, TCSETS2, &settings)) return error;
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

}  // namespace host
