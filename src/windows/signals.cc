// The host's signals on Windows: Ctrl-C, Ctrl-Break and the console's close come through the
// console control handler (console_control.h), which notes them as exit signals; a crash (an
// exception nobody handles) runs the emergency restores, so that the console and the COM ports
// are usable again, and then ends the process as Windows would have.
#include "host/signals.h"

#include <windows.h>

#include "windows/console_control.h"

namespace host {
namespace {

LONG WINAPI OnCrash(EXCEPTION_POINTERS*) {
  static volatile LONG crashing = 0;
  if (InterlockedExchange(&crashing, 1) == 0) RunEmergencyRestores();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// A Windows pipe has no mode in which a write gives up instead of waiting: a write to a full
// pipe waits for its reader on this host.
void StopWaitingForReaders(int) {}

void InstallSignalHandlers() {
  windows::InstallConsoleControl();
  SetUnhandledExceptionFilter(&OnCrash);
}

}  // namespace host
