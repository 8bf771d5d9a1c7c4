// The host's signals on Linux: the handlers that note an exit signal, a resize and a crash,
// and the way a write stops waiting for a reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "host/signals.h"
#include "host/terminal.h"

namespace host {
namespace {

volatile std::sig_atomic_t g_crashing = 0;

// The signals whose default action ends the process (SIGQUIT's core dump included, which
// Ctrl-\ asks for, not a fault); the real-time ones are added at install.
constexpr int kExitSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// A stack overflow is a SIGSEGV too; its handler needs a stack of its own.
alignas(16) std::uint8_t g_crash_stack[64 * 1024];

void OnExitSignal(int signal_number) {
  const int saved_errno = errno;
  NoteExitSignal(signal_number);
  errno = saved_errno;
}

void OnResize(int) {
  Terminal::NoteResize();
}

void OnCrash(int signal_number) {
  if (!g_crashing) {
    g_crashing = 1;
    RunEmergencyRestores();
  }
  // The handler was reset to the default action on entry; the signal, blocked while the
  // handler runs, is delivered as it returns (or at once when the fault repeats).
  raise(signal_number);
}

void Install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void StopWaitingForReaders(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return;
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    // Opening the descriptor's /proc entry makes a new open file description of the same pipe
    // or terminal; O_NONBLOCK on it concerns this process alone.
    char path[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
      digits[count++] = static_cast<char>('0' + value % 10);
    }
    std::size_t at = sizeof "/proc/self/fd/" - 1;
    while (count > 0) path[at++] = digits[--count];
    path[at] = 0;
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      const bool placed = dup2(own, fd) == fd;
      close(own);
      if (placed) return;
    }
  }
  // A socket (the journal's) cannot be opened anew: its own description does not wait.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void InstallSignalHandlers() {
  static_assert(std::atomic<void (*)()>::is_always_lock_free);
  // No SA_RESTART: the machine's poll, and any write that waits for a reader, must return to
  // let it act on the signal.
  for (int signal_number : kExitSignals) Install(signal_number, OnExitSignal, 0);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    Install(signal_number, OnExitSignal, 0);
  }
  Install(SIGWINCH, OnResize, SA_RESTART);

  stack_t crash_stack{};
  crash_stack.ss_sp = g_crash_stack;
  crash_stack.ss_size = sizeof g_crash_stack;
  const bool have_stack = sigaltstack(&crash_stack, nullptr) == 0;
  for (int signal_number : kCrashSignals) {
    Install(signal_number, OnCrash, SA_RESETHAND | (have_stack ? SA_ONSTACK : 0));
  }
  Install(SIGPIPE, SIG_IGN, 0);
  Install(SIGXFSZ, SIG_IGN, 0);
}

}  // namespace host
