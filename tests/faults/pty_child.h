// A program run for a fault test: in a pseudo-terminal of its own (80x25, TERM=xterm-256color)
// as its controlling terminal, standard error to a pipe. The test reads what it wrote, types,
// resizes and signals it, and at the end has its exit, its resource use (CPU time, peak
// memory) and the terminal's modes as the program left them.
//
// Every run has a bound: no wait goes past it, and a program still running when a wait gives
// up for good (WaitExit, PressEnterUntilExit, the bound itself, the destructor) is ended with
// SIGTERM, then SIGKILL when it has not ended a grace time later, and reaped. Describe() tells
// what the test last saw, for its failure messages.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace faults {

class PtyChild {
 public:
  // bound_seconds: from Start to the end of the program at the latest.
  explicit PtyChild(double bound_seconds = 120);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Starts argv[0] with the arguments in the folder cwd. False with the reason in error.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, std::string& error);

  // Reads what arrived for up to `seconds`, until `text` stands in the output after `from`.
  bool WaitFor(const std::string& text, double seconds, std::size_t from = 0);
  void Send(const std::string& bytes);
  void Signal(int signal_number);
  // The terminal's new size, as a window manager sets it, and SIGWINCH.
  void Resize(int rows, int columns);
  // Until the program ended, for up to `seconds` (then it is ended); true when it ended itself.
  bool WaitExit(double seconds);
  // Presses Enter every half second until the program ends (answers message boxes), for up to
  // `seconds` (then it is ended); true when it ended itself.
  bool PressEnterUntilExit(double seconds);

  const std::string& output() const { return output_; }
  const std::string& standard_error() const { return stderr_; }
  bool exited() const { return exited_; }
  int exit_code() const { return exit_code_; }      // -1 unless it exited
  int exit_signal() const { return exit_signal_; }  // 0 unless a signal ended it
  const rusage& usage() const { return usage_; }
  double CpuSeconds() const;
  long PeakKilobytes() const { return usage_.ru_maxrss; }
  // The terminal's modes now (after the exit: as the program left them).
  termios Modes() const;
  // Seconds from Start to the program's end (or to now while it runs).
  double Elapsed() const;

  // For a failure message: how the program ended (or that it runs) and who ended it, the time
  // against the bound, the wait that gave up, standard error, the screen as the terminal showed
  // it when the test stopped waiting, and the tail of the output with its control sequences
  // made readable.
  std::string Describe() const;

 private:
  void Pump(int timeout_ms);
  void Reap(bool block);
  // WaitExit, pressing Enter every half second when `press`.
  bool Await(double seconds, bool press);
  // The end of a wait of `seconds` from now, never past the bound.
  double WaitEnd(double seconds) const;
  // Notes the wait that gave up; past the bound, the program is ended.
  void GaveUp(const std::string& wait, double waited);
  // SIGTERM, up to the grace time for the program to end, SIGKILL, reaped; `why` is noted.
  void End(const std::string& why);

  double bound_;
  double started_ = 0;
  double ended_ = 0;
  int rows_ = 25;
  int columns_ = 80;
  int master_ = -1;
  int slave_ = -1;  // kept open, so the modes can be read after the program ended
  int stderr_fd_ = -1;
  pid_t pid_ = -1;
  std::string output_;
  std::string stderr_;
  bool exited_ = false;
  int exit_code_ = -1;
  int exit_signal_ = 0;
  rusage usage_{};
  std::string gave_up_;   // the last wait that gave up, and after how long
  std::string ended_by_;  // how the test ended the program, when it did
  std::size_t seen_ = 0;  // the output's size when the test stopped waiting or ended it
  bool seen_set_ = false;
};

}  // namespace faults
