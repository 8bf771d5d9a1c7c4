// Runs a program in a pseudo-terminal (80x25 unless told) through tests/support/screen_driver.py
// and reads back what the terminal showed: the screen's text and reverse-video cells at chosen
// moments, the terminal's modes, the exit status and standard error. The script is built step
// by step; Run() starts the driver and parses its JSON result.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pty_screen {

// One picture of the terminal. Rows and columns are 1-based, as on the PC screen.
struct Picture {
  std::vector<std::string> rows;     // the text of each row (UTF-8)
  std::vector<std::string> reverse;  // per row: 'R' for a reverse-video cell, '.' otherwise
  int cursor_row = 0;
  int cursor_column = 0;
  bool cursor_hidden = false;

  // length cells from (row, column), as UTF-8 text.
  std::string Text(int row, int column, int length) const;
  // The marks of count cells from (row, column): "RRR..".
  std::string Reverse(int row, int column, int count) const;
  bool Contains(const std::string& text) const;
  bool Blank() const;
  std::string Dump() const;  // the rows, one a line, for failure messages
};

struct Modes {
  bool echo = false;
  bool icanon = false;
  bool isig = false;
};

struct Result {
  bool ok = false;
  std::string error;  // which step failed and why
  std::map<std::string, Picture> dumps;
  std::map<std::string, Modes> modes;
  std::optional<int> exit_code;    // the program's exit status when it exited
  std::optional<int> exit_signal;  // the signal that ended it otherwise
  bool killed = false;             // it did not end in time after the script: SIGTERM, then SIGKILL
  Picture final_screen;            // the last screen; when killed, the screen before the SIGTERM
  std::optional<Modes> final_modes;  // the terminal's modes after the program ended
  std::string standard_error;
  std::string raw;  // the driver's output, for failure messages

  // For a failure message: the error, the exit, standard error and the last screen.
  std::string Describe() const;
};

class Script {
 public:
  Script& Wait(const std::string& text, double seconds = 5);
  Script& WaitAt(int row, int column, const std::string& text, double seconds = 5);
  Script& WaitGone(const std::string& text, double seconds = 5);
  Script& WaitBlank(double seconds = 5);
  Script& WaitExit(double seconds = 5);
  // Text typed as it is; it must not hold a line feed.
  Script& Send(const std::string& text);
  // Enter, Esc, Up, Down, Left, Right, Delete, Backspace, Tab, Space, Home, End, F1 to F4.
  Script& Key(const std::string& name, int count = 1);
  Script& Sleep(double seconds);
  Script& Dump(const std::string& label);
  Script& Modes(const std::string& label);
  Script& Signal(const std::string& name);
  Script& Resize(int rows, int columns);
  // Closes the terminal's master side, as when its window is closed.
  Script& HangUp();

  // The terminal the program starts on: its size, variables of its environment (LC_ALL=C), and
  // whether it is the program's controlling terminal (which gets SIGHUP when it goes away).
  Script& Size(int rows, int columns);
  Script& Env(const std::string& name, const std::string& value);
  Script& NotControlling();

  // Runs command (its arguments as they are) in the folder cwd (empty: this one).
  Result Run(const std::vector<std::string>& command, const std::string& cwd = "",
             double grace_seconds = 2) const;

 private:
  std::vector<std::string> steps_;
  int rows_ = 25;
  int columns_ = 80;
  std::vector<std::string> env_;
  bool controlling_ = true;
};

}  // namespace pty_screen
