// A program run for a fault test: in a pseudo-terminal of its own (80x25, TERM=xterm-256color)
// as its controlling terminal, standard error to a pipe. The test reads what it wrote, types,
// resizes and signals it, and at the end has its exit, its resource use (CPU time, peak
// memory) and the terminal's modes as the program left them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace faults {

class PtyChild {
 public:
  PtyChild() = default;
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
  // Until the program ended, for up to `seconds` (then it is killed); true when it ended.
  bool WaitExit(double seconds);
  // Presses Enter every half second until the program ends (answers message boxes).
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

 private:
  void Pump(int timeout_ms);
  void Reap(bool block);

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
};

}  // namespace faults
