// Runs in the QEMU guest beside flashtx: holds a serial port open and samples, thousands of
// times a second, what its driver holds: the termios line settings, the modem lines
// (TIOCMGET and /proc/tty/driver/serial), the transmit and receive counters, the
// TIOCGSERIAL flags and the exclusive-use flag. Opening the port once and keeping it open
// disturbs nothing (the driver raises DTR and RTS on the first open only).
// A USB serial port (ttyUSB) has no line in /proc/tty/driver/serial: its counters come from
// TIOCGICOUNT, and its modem lines are not sampled, since each TIOCMGET of ftdi_sio is a
// control transfer to the adapter; its latency timer comes from sysfs instead.
//
// Output, to the file given: one BEFORE line at the start, one record per run of identical
// samples, one AFTER line once SIGTERM came, then a STATS line. A record reads
//   R t=<µs of its first sample> n=<samples> d=<µs to its last sample> sp=38400 cs=7 pa=E
//   st=1 rts=1 dtr=1 prts=1 pdtr=1 ll=1 ex=0 tx=123 rx=45 err=0
// (pa N, E, O; rts/dtr from TIOCMGET, prts/pdtr from /proc; ll ASYNC_LOW_LATENCY; ex
// TIOCGEXCL; err the sum of the frame, parity, break and overrun counts; lt the latency
// timer in ms, -1 without one).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  unsigned speed;
  int data_bits;
  char parity;
  int stop_bits;
  int rts, dtr;
  int proc_rts, proc_dtr;
  int low_latency;
  int exclusive;
  long tx, rx, errors;
  int latency;
} Sample;

static volatile sig_atomic_t g_stop = 0;

static void OnTerm(int signal_number) {
  (void)signal_number;
  g_stop = 1;
}

static long long NowMicros(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static unsigned SpeedValue(speed_t code) {
  static const struct {
    speed_t code;
    unsigned baud;
  } kRates[] = {{B0, 0},         {B50, 50},         {B75, 75},        {B110, 110},
                {B134, 134},     {B150, 150},       {B200, 200},      {B300, 300},
                {B600, 600},     {B1200, 1200},     {B1800, 1800},    {B2400, 2400},
                {B4800, 4800},   {B9600, 9600},     {B19200, 19200},  {B38400, 38400},
                {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i].code == code) return kRates[i].baud;
  }
  return 1;  // a rate this table does not know
}

// The value after "key:" in a /proc line, or 0 when the key is not there.
static long ProcCounter(const char* line, const char* key) {
  const char* at = strstr(line, key);
  return at == NULL ? 0 : strtol(at + strlen(key), NULL, 10);
}

// The port's line of /proc/tty/driver/serial ("1: uart:16550A port:000002F8 irq:3 tx:0 rx:0
// RTS|CTS|DTR"), read again from its start each time.
static void ReadProc(int proc, int line, Sample* sample) {
  char text[8192];
  if (lseek(proc, 0, SEEK_SET) != 0) return;
  ssize_t length = 0;
  for (;;) {
    ssize_t count = read(proc, text + length, sizeof text - 1 - (size_t)length);
    if (count <= 0) break;
    length += count;
    if ((size_t)length >= sizeof text - 1) break;
  }
  text[length] = 0;
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%d:", line);
  for (char* row = text; row != NULL && *row != 0;) {
    char* end = strchr(row, '\n');
    if (end != NULL) *end = 0;
    if (strncmp(row, prefix, strlen(prefix)) == 0) {
      sample->tx = ProcCounter(row, " tx:");
      sample->rx = ProcCounter(row, " rx:");
      sample->errors = ProcCounter(row, " fe:") + ProcCounter(row, " pe:") +
                       ProcCounter(row, " brk:") + ProcCounter(row, " oe:");
      sample->proc_rts = strstr(row, "RTS") != NULL;
      sample->proc_dtr = strstr(row, "DTR") != NULL;
      return;
    }
    row = end == NULL ? NULL : end + 1;
  }
}

// The port's latency timer (ms) from sysfs, or -1 when it has none.
static int ReadLatency(int latency_fd) {
  if (latency_fd < 0) return -1;
  char text[16];
  const ssize_t count = pread(latency_fd, text, sizeof text - 1, 0);
  if (count <= 0) return -1;
  text[count] = 0;
  return atoi(text);
}

static void ReadCounters(int fd, Sample* sample) {
  struct serial_icounter_struct counts;
  memset(&counts, 0, sizeof counts);
  if (ioctl(fd, TIOCGICOUNT, &counts) != 0) return;
  sample->tx = counts.tx;
  sample->rx = counts.rx;
  sample->errors = counts.frame + counts.parity + counts.brk + counts.overrun;
}

static void Take(int fd, int proc, int line, int latency_fd, Sample* sample) {
  memset(sample, 0, sizeof *sample);
  struct termios settings;
  if (tcgetattr(fd, &settings) == 0) {
    sample->speed = SpeedValue(cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
      case CS5:
        sample->data_bits = 5;
        break;
      case CS6:
        sample->data_bits = 6;
        break;
      case CS7:
        sample->data_bits = 7;
        break;
      default:
        sample->data_bits = 8;
        break;
    }
    sample->parity = (settings.c_cflag & PARENB) == 0   ? 'N'
                     : (settings.c_cflag & PARODD) != 0 ? 'O'
                                                        : 'E';
    sample->stop_bits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
  }
  int bits = 0;
  if (proc >= 0 && ioctl(fd, TIOCMGET, &bits) == 0) {
    sample->rts = (bits & TIOCM_RTS) != 0;
    sample->dtr = (bits & TIOCM_DTR) != 0;
  }
  struct serial_struct serial;
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    sample->low_latency = (serial.flags & ASYNC_LOW_LATENCY) != 0;
  }
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0) sample->exclusive = exclusive != 0;
  if (proc >= 0) {
    ReadProc(proc, line, sample);
  } else {
    ReadCounters(fd, sample);
  }
  sample->latency = ReadLatency(latency_fd);
}

// Everything the port holds that a program could leave changed, for BEFORE and AFTER.
static void Snapshot(FILE* out, const char* label, int fd, int latency_fd) {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(fd, &t);
  int bits = 0;
  ioctl(fd, TIOCMGET, &bits);
  struct serial_struct s;
  memset(&s, 0, sizeof s);
  ioctl(fd, TIOCGSERIAL, &s);
  int exclusive = 0;
  ioctl(fd, TIOCGEXCL, &exclusive);
  fprintf(out, "%s iflag=%#o oflag=%#o cflag=%#o lflag=%#o ispeed=%u ospeed=%u cc=", label,
          (unsigned)t.c_iflag, (unsigned)t.c_oflag, (unsigned)t.c_cflag, (unsigned)t.c_lflag,
          SpeedValue(cfgetispeed(&t)), SpeedValue(cfgetospeed(&t)));
  for (int i = 0; i < NCCS; ++i) fprintf(out, "%02x", (unsigned)t.c_cc[i]);
  fprintf(out,
          " modem=%#x serial_flags=%#x type=%d xmit_fifo_size=%d baud_base=%d close_delay=%d "
          "closing_wait=%d custom_divisor=%d exclusive=%d latency_timer=%d\n",
          (unsigned)(bits & (TIOCM_RTS | TIOCM_DTR)), (unsigned)s.flags, s.type, s.xmit_fifo_size,
          s.baud_base, s.close_delay, s.closing_wait, s.custom_divisor, exclusive,
          ReadLatency(latency_fd));
}

static void PrintRecord(FILE* out, const Sample* s, long long first, long long count,
                        long long last) {
  fprintf(out,
          "R t=%lld n=%lld d=%lld sp=%u cs=%d pa=%c st=%d rts=%d dtr=%d prts=%d pdtr=%d ll=%d "
          "ex=%d tx=%ld rx=%ld err=%ld lt=%d\n",
          first, count, last - first, s->speed, s->data_bits, s->parity, s->stop_bits, s->rts,
          s->dtr, s->proc_rts, s->proc_dtr, s->low_latency, s->exclusive, s->tx, s->rx, s->errors,
          s->latency);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DEVICE READY-FILE OUTPUT\n", argv[0]);
    return 2;
  }
  const char* device = argv[1];
  // /dev/ttyS1 is line 1 of the driver's table.
  const char* digits = device + strcspn(device, "0123456789");
  const int line = atoi(digits);
  const char* name = strrchr(device, '/') == NULL ? device : strrchr(device, '/') + 1;
  const int usb = strncmp(name, "ttyUSB", 6) == 0;

  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "sampler: %s: %s\n", device, strerror(errno));
    return 1;
  }
  const int proc = usb ? -1 : open("/proc/tty/driver/serial", O_RDONLY | O_CLOEXEC);
  if (!usb && proc < 0) {
    fprintf(stderr, "sampler: /proc/tty/driver/serial: %s\n", strerror(errno));
    return 1;
  }
  char latency_path[128];
  snprintf(latency_path, sizeof latency_path, "/sys/bus/usb-serial/devices/%s/latency_timer", name);
  const int latency_fd = usb ? open(latency_path, O_RDONLY | O_CLOEXEC) : -1;
  FILE* out = fopen(argv[3], "w");
  if (out == NULL) {
    fprintf(stderr, "sampler: %s: %s\n", argv[3], strerror(errno));
    return 1;
  }
  static char buffer[1 << 20];
  setvbuf(out, buffer, _IOFBF, sizeof buffer);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, NULL);

  Snapshot(out, "BEFORE", fd, latency_fd);
  FILE* ready = fopen(argv[2], "w");
  if (ready != NULL) fclose(ready);

  Sample current, next;
  Take(fd, proc, line, latency_fd, &current);
  long long first = NowMicros(), last = first, count = 1, total = 1;
  const long long start = first;
  const struct timespec pause = {0, 100000};
  while (!g_stop) {
    nanosleep(&pause, NULL);
    Take(fd, proc, line, latency_fd, &next);
    const long long now = NowMicros();
    ++total;
    if (memcmp(&next, &current, sizeof next) == 0) {
      ++count;
      last = now;
      continue;
    }
    PrintRecord(out, &current, first - start, count, last - start);
    current = next;
    first = last = now;
    count = 1;
  }
  PrintRecord(out, &current, first - start, count, last - start);
  Snapshot(out, "AFTER", fd, latency_fd);
  fprintf(out, "STATS samples=%lld micros=%lld\n", total, NowMicros() - start);
  fclose(out);
  if (proc >= 0) close(proc);
  if (latency_fd >= 0) close(latency_fd);
  close(fd);
  return 0;
}
