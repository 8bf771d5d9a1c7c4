/*
 * Passes console control events on to the machine as signal numbers: the handler notes the number
 * first, then queues an empty APC whose only effect is to end an alertable wait of the installing
 * thread.
 */
#include "windows/console_control.h"

#include <windows.h>

#include "host/signals.h"

namespace windows {
namespace {

HANDLE g_machine_thread = nullptr;

void CALLBACK WakeMachine(ULONG_PTR) {}

BOOL WINAPI HandleControl(DWORD event) {
  const int signal_number = SignalForControlEvent(event);
  if (signal_number == 0) return FALSE;
  host::NoteExitSignal(signal_number);
  if (g_machine_thread) QueueUserAPC(&WakeMachine, g_machine_thread, 0);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends when this returns: the machine ends it first, with the host restored.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int SignalForControlEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return kInterruptSignal;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kHangUpSignal;
    default:
      return 0;
  }
}

bool InstallConsoleControl() {
  if (!g_machine_thread) {
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it, so the handler's
    // thread needs a real one; THREAD_SET_CONTEXT is the right QueueUserAPC asks for.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_machine_thread,
                    THREAD_SET_CONTEXT, FALSE, 0);
  }
  return SetConsoleCtrlHandler(&HandleControl, TRUE) != 0;
}

}  // namespace windows
