// The program's signal handling. Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP are
// noted for the machine, which ends the program with status 128 + signal at its next window (a
// blocked poll returns with EINTR to get there); a third such signal before that ends the
// program at once after the emergency restores. SIGWINCH tells the terminal to redraw at its
// new size. A crash (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS) runs the
// registered emergency restores, so the terminal and the serial devices are usable again, and
// then dies of the signal as it would have. SIGPIPE is ignored: a write to a closed pipe fails
// with EPIPE instead.
#pragma once

namespace host {

void InstallSignalHandlers();

// Adds a function for the crash path. It runs in a signal handler: it must be
// async-signal-safe and must not allocate. A function registered twice runs once; there is
// room for kMaxEmergencyRestores.
inline constexpr int kMaxEmergencyRestores = 8;
void RegisterEmergencyRestore(void (*restore)());

// Runs the registered emergency restores in the order registered. Async-signal-safe.
void RunEmergencyRestores();

}  // namespace host
