#include "host/signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "host/terminal.h"
#include "pc/machine.h"

namespace host {
namespace {

// Lock-free atomics: written on the main thread, read in a handler.
std::atomic<void (*)()> g_restores[kMaxEmergencyRestores];
volatile std::sig_atomic_t g_exit_signals = 0;
volatile std::sig_atomic_t g_crashing = 0;

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// Signals after which the program stops waiting for the machine to end it.
constexpr int kImpatientSignals = 3;

// A stack overflow is a SIGSEGV too; its handler needs a stack of its own.
alignas(16) std::uint8_t g_crash_stack[64 * 1024];

void OnExitSignal(int signal_number) {
  pc::Machine::NoteSignal(signal_number);
  g_exit_signals = g_exit_signals + 1;
  if (g_exit_signals >= kImpatientSignals) {
    RunEmergencyRestores();
    _exit(128 + signal_number);
  }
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

void InstallSignalHandlers() {
  static_assert(std::atomic<void (*)()>::is_always_lock_free);
  // No SA_RESTART: the machine's poll must return to let it act on the signal.
  for (int signal_number : kExitSignals) Install(signal_number, OnExitSignal, 0);
  Install(SIGWINCH, OnResize, SA_RESTART);

  stack_t crash_stack{};
  crash_stack.ss_sp = g_crash_stack;
  crash_stack.ss_size = sizeof g_crash_stack;
  const bool have_stack = sigaltstack(&crash_stack, nullptr) == 0;
  for (int signal_number : kCrashSignals) {
    Install(signal_number, OnCrash, SA_RESETHAND | (have_stack ? SA_ONSTACK : 0));
  }
  Install(SIGPIPE, SIG_IGN, 0);
}

void RegisterEmergencyRestore(void (*restore)()) {
  for (auto& slot : g_restores) {
    void (*current)() = slot.load();
    if (current == restore) return;
    if (current == nullptr) {
      slot.store(restore);
      return;
    }
  }
}

void RunEmergencyRestores() {
  for (auto& slot : g_restores) {
    void (*restore)() = slot.load();
    if (restore == nullptr) return;
    restore();
  }
}

}  // namespace host
