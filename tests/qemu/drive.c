// Runs in the QEMU guest: starts a program in a pseudo-terminal of 80x25, keeps its screen in
// a libvterm terminal and plays a short script of steps from a file, one a line:
//   wait TEXT      until TEXT shows on one row of the screen (30 s at most)
//   send TEXT      type TEXT
//   esc            press ESC
//   sleep MS       pause
//   exit           until the program ends (30 s at most)
//   exit-press TEXT  the same, pressing x once TEXT shows (a message box that may come)
// Each screen that satisfied a wait, and the screen at a failure, go to the screen file, and
// the terminal's settings (termios, as the pseudo-terminal's master reads the program's side)
// before the program started and after it ended.
// The exit status is the program's (128 + N after signal N), or 120 when a step failed.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

enum { kRows = 25, kColumns = 80, kStepFailed = 120, kStepSeconds = 30 };

typedef struct {
  int master;
  pid_t child;
  int exited;
  int status;
  VTerm* vt;
  VTermScreen* screen;
  FILE* screens;
} Session;

static long long NowMillis(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void Row(const Session* s, int row, char* text, size_t size) {
  VTermRect rect = {.start_row = row, .end_row = row + 1, .start_col = 0, .end_col = kColumns};
  size_t length = vterm_screen_get_text(s->screen, text, size - 1, rect);
  text[length] = 0;
}

static int ScreenHas(const Session* s, const char* wanted) {
  char text[kColumns * 4 + 1];
  for (int row = 0; row < kRows; ++row) {
    Row(s, row, text, sizeof text);
    if (strstr(text, wanted) != NULL) return 1;
  }
  return 0;
}

static void DumpScreen(const Session* s, const char* label) {
  char text[kColumns * 4 + 1];
  fprintf(s->screens, "--- screen %s\n", label);
  for (int row = 0; row < kRows; ++row) {
    Row(s, row, text, sizeof text);
    fprintf(s->screens, "%s\n", text);
  }
  fflush(s->screens);
}

static void DumpTerminal(const Session* s, const char* label) {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(s->master, &t);
  fprintf(s->screens, "--- terminal %s: iflag=%#o oflag=%#o cflag=%#o lflag=%#o cc=", label,
          (unsigned)t.c_iflag, (unsigned)t.c_oflag, (unsigned)t.c_cflag, (unsigned)t.c_lflag);
  for (int i = 0; i < NCCS; ++i) fprintf(s->screens, "%02x", (unsigned)t.c_cc[i]);
  fprintf(s->screens, "\n");
  fflush(s->screens);
}

static void Reap(Session* s) {
  if (s->exited) return;
  int status = 0;
  if (waitpid(s->child, &status, WNOHANG) == s->child) {
    s->exited = 1;
    s->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// Feeds what the program wrote into the terminal, for up to wait_ms.
static void Pump(Session* s, int wait_ms) {
  struct pollfd p = {s->master, POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) {
    char buffer[4096];
    ssize_t count = read(s->master, buffer, sizeof buffer);
    if (count > 0) vterm_input_write(s->vt, buffer, (size_t)count);
  }
  Reap(s);
}

static void SendBytes(Session* s, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t count = write(s->master, bytes, length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    bytes += count;
    length -= (size_t)count;
  }
}

static void Answer(const char* bytes, size_t length, void* user) {
  SendBytes((Session*)user, bytes, length);
}

static int Fail(Session* s, const char* step) {
  printf("drive: step failed: %s\n", step);
  DumpScreen(s, "at the failure");
  if (!s->exited) {
    kill(s->child, SIGKILL);
    waitpid(s->child, NULL, 0);
  }
  return kStepFailed;
}

static int RunStep(Session* s, char* step) {
  step[strcspn(step, "\r\n")] = 0;
  if (step[0] == 0) return 0;
  const long long deadline = NowMillis() + kStepSeconds * 1000;
  if (strncmp(step, "wait ", 5) == 0) {
    while (!ScreenHas(s, step + 5)) {
      if (s->exited || NowMillis() > deadline) return Fail(s, step);
      Pump(s, 20);
    }
    DumpScreen(s, step);
  } else if (strncmp(step, "send ", 5) == 0) {
    SendBytes(s, step + 5, strlen(step + 5));
  } else if (strcmp(step, "esc") == 0) {
    SendBytes(s, "\033", 1);
  } else if (strncmp(step, "sleep ", 6) == 0) {
    const long long until = NowMillis() + atoi(step + 6);
    while (NowMillis() < until) Pump(s, 10);
  } else if (strcmp(step, "exit") == 0) {
    while (!s->exited) {
      if (NowMillis() > deadline) return Fail(s, step);
      Pump(s, 20);
    }
  } else if (strncmp(step, "exit-press ", 11) == 0) {
    int pressed = 0;
    while (!s->exited) {
      if (NowMillis() > deadline) return Fail(s, step);
      Pump(s, 20);
      if (!pressed && ScreenHas(s, step + 11)) {
        DumpScreen(s, step);
        SendBytes(s, "x", 1);
        pressed = 1;
      }
    }
  } else {
    return Fail(s, step);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: %s STEPS SCREENS -- PROGRAM [ARGUMENT]...\n", argv[0]);
    return 2;
  }
  FILE* steps = fopen(argv[1], "r");
  Session s = {0};
  s.screens = fopen(argv[2], "w");
  if (steps == NULL || s.screens == NULL) {
    perror("drive");
    return 2;
  }
  s.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) {
    perror("drive: pseudo-terminal");
    return 2;
  }
  const char* slave_name = ptsname(s.master);
  DumpTerminal(&s, "before");
  struct winsize size = {.ws_row = kRows, .ws_col = kColumns};
  s.child = fork();
  if (s.child == 0) {
    setsid();
    const int slave = open(slave_name, O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    ioctl(slave, TIOCSWINSZ, &size);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    close(s.master);
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  s.vt = vterm_new(kRows, kColumns);
  vterm_set_utf8(s.vt, 1);
  vterm_output_set_callback(s.vt, Answer, &s);
  s.screen = vterm_obtain_screen(s.vt);
  vterm_screen_reset(s.screen, 1);

  char step[512];
  while (fgets(step, sizeof step, steps) != NULL) {
    const int failed = RunStep(&s, step);
    if (failed != 0) return failed;
  }
  // Whatever the script did not wait for: the program must end by itself.
  char last[] = "exit";
  const int failed = RunStep(&s, last);
  if (failed != 0) return failed;
  // The rest of the output, up to the program's last clearing of the screen.
  for (int i = 0; i < 10; ++i) Pump(&s, 10);
  DumpTerminal(&s, "after");
  DumpScreen(&s, "after the exit");
  return s.status;
}
