#include "host/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "pc/machine.h"

namespace host {
namespace {

// Lock-free atomics: written on the main thread, read in a handler.
std::atomic<void (*)()> g_restores[kMaxEmergencyRestores];
volatile std::sig_atomic_t g_exit_signals = 0;
volatile std::sig_atomic_t g_first_exit_signal = 0;
// Signals after which the program stops waiting for the machine to end it.
constexpr int kImpatientSignals = 3;

}  // namespace

void NoteExitSignal(int signal_number) {
  pc::Machine::NoteSignal(signal_number);
  if (g_exit_signals == 0) {
    g_first_exit_signal = signal_number;
    StopWaitingForReaders(2);
  }
  g_exit_signals = g_exit_signals + 1;
  if (g_exit_signals >= kImpatientSignals) {
    RunEmergencyRestores();
    std::_Exit(128 + signal_number);
  }
}

bool EndingBySignal() {
  return g_exit_signals != 0;
}

int EndingSignal() {
  return g_first_exit_signal;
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
