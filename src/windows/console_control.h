// Ctrl-C, Ctrl-Break and the console window's close on Windows: each goes the way a signal goes
// on Linux. The control handler (on a thread of the system's) notes it for the machine, whose
// next window ends the program with everything restored, and wakes the machine's wait by an
// APC to the thread that installed the handler. For a close, log-off or shut-down the handler
// then waits for that end, since the system ends the process once the handler returns.
#pragma once

namespace windows {

// The signal numbers the machine is told (its exit status is 128 + the number): Ctrl-C and
// Ctrl-Break as an interrupt, a closed console as the terminal's hang-up.
inline constexpr int kInterruptSignal = 2;
inline constexpr int kHangUpSignal = 1;

// Installs the handler for the calling thread, which runs the machine. Returns false when the
// system refuses it.
bool InstallConsoleControl();
// The signal number for a control event, 0 for an event that is not one of the above.
int SignalForControlEvent(unsigned long event);

}  // namespace windows
