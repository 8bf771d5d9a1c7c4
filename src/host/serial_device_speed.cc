#include "host/serial_device_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace host {
namespace {

int Call(int fd, unsigned long request, struct termios2* settings) {
  while (ioctl(fd, request, settings) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int SetCustomSpeed(int fd, std::uint32_t baud) {
  struct termios2 settings {};
  if (const int error = Call(fd, TCGETS2, &settings)) return error;
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (const int error = Call(fd, TCSETS2, &settings)) return error;
  return ReadSpeed(fd) == baud ? 0 : EINVAL;
}

std::uint32_t ReadSpeed(int fd) {
  struct termios2 settings {};
  if (Call(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

}  // namespace host
