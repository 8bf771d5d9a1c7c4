/* The smallest host that can flash the simulated device: the yardstick of the host turnaround
 * figure. It wakes the device with its addressed reset at 9600 7N1, switches to 38400 7E1 and
 * then, for each line of the image, writes the line in one blocking write and reads the reply
 * line with blocking reads before it sends the next. An erasing reply makes it send the same
 * line again, as the device asks; it does not wait for the erase, so a fair comparison runs the
 * device with erasing off.
 *
 * usage: flashtx-reference-client DEVICE IMAGE [PERIPHERAL]
 * exit status 0 when the end record was accepted, 1 on a refused line, 2 on a failure of the
 * line or the image. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static const char* g_device = "";

static void Die(const char* what) {
  fprintf(stderr, "flashtx-reference-client: %s (%s): %s\n", what, g_device, strerror(errno));
  exit(2);
}

static void SetLine(int fd, speed_t speed, tcflag_t format) {
  struct termios settings;
  if (tcgetattr(fd, &settings) != 0) Die("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB);
  settings.c_cflag |= format | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetspeed(&settings, speed);
  /* A pseudo-terminal forces CS8 and no parity whatever is asked: nothing to read back. */
  if (tcsetattr(fd, TCSADRAIN, &settings) != 0) Die("tcsetattr");
}

static void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("write");
    }
    text += n;
    length -= (size_t)n;
  }
}

/* Reads up to and including the next line feed; the reply is short, so the few bytes a read
 * returns past it would be a protocol error the device does not make. */
static size_t ReadLine(int fd, char* reply, size_t size) {
  size_t length = 0;
  while (length + 1 < size) {
    ssize_t n = read(fd, reply + length, size - 1 - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("read");
    }
    if (n == 0) {
      errno = EPIPE;
      Die("read");
    }
    length += (size_t)n;
    if (reply[length - 1] == '\n') break;
  }
  reply[length] = '\0';
  return length;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: flashtx-reference-client DEVICE IMAGE [PERIPHERAL]\n");
    return 2;
  }
  g_device = argv[1];
  const int peripheral = argc > 3 ? atoi(argv[3]) : 0;
  FILE* image = fopen(argv[2], "rb");
  if (image == NULL) {
    g_device = argv[2];
    Die("open");
  }
  int fd = open(g_device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Die("open");

  char reset[16];
  unsigned sum = 0;
  snprintf(reset, sizeof reset, "$%02dGRA", peripheral);
  for (const char* p = reset; *p != '\0'; ++p) sum += (unsigned char)*p;
  snprintf(reset + 6, sizeof reset - 6, "%02X\n", sum & 0xFF);

  char reply[64];
  SetLine(fd, B9600, CS7);
  WriteAll(fd, reset, strlen(reset));
  ReadLine(fd, reply, sizeof reply);
  SetLine(fd, B38400, CS7 | PARENB);

  char line[256];
  int lines = 0;
  while (fgets(line, sizeof line, image) != NULL) {
    if (line[0] != 'S') continue;
    const size_t length = strlen(line);
    for (;;) {
      WriteAll(fd, line, length);
      ReadLine(fd, reply, sizeof reply);
      if (strncmp(reply, "S004574100", 10) != 0) break; /* erasing: send it again */
    }
    ++lines;
    if (strncmp(reply, "S0044F4B00", 10) != 0) {
      fprintf(stderr, "flashtx-reference-client: line %d refused: %s", lines, reply);
      return 1;
    }
    if (line[1] == '9') break;
  }
  close(fd);
  fclose(image);
  return 0;
}
