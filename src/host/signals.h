// The program's signal handling. Every signal whose default action ends the process without a
// core dump (Ctrl-C's SIGINT, Ctrl-\'s SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals) is noted for
// the machine, which ends the program with status 128 + signal at its next window, with the
// terminal and the serial devices restored: whatever call the program is blocked in returns
// with EINTR to get there, and from then on standard error and the files that may be pipes no
// longer wait for a reader, so a full pipe cannot hold the ending up (what does not fit is
// lost). A third such signal before the end ends the program at once after the emergency
// restores. SIGWINCH tells the terminal to redraw at its new size. A crash (SIGSEGV, SIGBUS,
// SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS) runs the registered emergency restores, so the
// terminal and the serial devices are usable again, and then dies of the signal as it would
// have. SIGPIPE and SIGXFSZ are ignored: a write to a closed pipe fails with EPIPE, one past
// the file size limit (ulimit -f) with EFBIG, and each is reported where it happens.
#pragma once

namespace host {

void InstallSignalHandlers();

// Notes a signal that ends the program, for the machine; the third one ends the program at
// once after the emergency restores. The host's handler calls it. Async-signal-safe.
void NoteExitSignal(int signal_number);

// True once a signal that ends the program has come: a write from then on must not wait for a
// reader. Async-signal-safe.
bool EndingBySignal();
// The first signal that came to end the program, or 0.
int EndingSignal();

// Makes writes to the descriptor return EAGAIN instead of waiting when it is a pipe, a FIFO, a
// socket or a terminal; a pipe, FIFO or terminal gets an open file description of its own for
// that, so that other processes that write to the same one are not touched. A plain file is
// left as it is. Async-signal-safe.
void StopWaitingForReaders(int fd);

// Adds a function for the crash path. It runs in a signal handler: it must be
// async-signal-safe and must not allocate. A function registered twice runs once; there is
// room for kMaxEmergencyRestores.
inline constexpr int kMaxEmergencyRestores = 8;
void RegisterEmergencyRestore(void (*restore)());

// Runs the registered emergency restores in the order registered. Async-signal-safe.
void RunEmergencyRestores();

}  // namespace host
