/*
 * Runs a program on a pseudo-terminal, records what it writes and stops it when a wait gives up.
 * The waits (WaitFor, Await) loop over Pump, which moves arrived bytes into output_ and stderr_,
 * and Reap, which collects the exit status. A failed wait passes through GaveUp, which freezes the
 * point up to which the screen is shown later, and End stops a program that is still running.
 * Describe reads nothing new: it replays the recorded bytes through a VirtualTerminal. Output is
 * read only inside a wait or End, so output_ does not grow between them.
 */
#include "faults/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/virtual_terminal.h"

namespace faults {

namespace {

constexpr double kGraceSeconds = 2;      // from SIGTERM to SIGKILL
constexpr std::size_t kTailBytes = 600;  // of the output, in a failure message

// Steady, so a change of the wall clock cannot stretch or cut a wait. Only differences between two
// values mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string Indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further line feed, find gives npos and min turns it into the end of the text, so a
    // last line without a line feed still gets one: "a\nb" becomes "  a\n  b\n".
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "  " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Bytes as they can be read in a failure message: ESC as \e, other control characters as \r,
// \t, \b or \xNN, and a line feed as \n and a line break (a line break alone when not
// `mark_line_feeds`); text and UTF-8 as they are.
std::string Readable(const std::string& bytes, bool mark_line_feeds = true) {
  std::string text;
  for (const char byte : bytes) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under c < 0x20,
    // so it would be escaped instead of passed through.
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c == 0x1b) {
      text += "\\e";
    } else if (c == '\n') {
      text += mark_line_feeds ? "\\n\n" : "\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\b') {
      text += "\\b";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    } else {
      text += byte;
    }
  }
  return text;
}

// The rows of the terminal that hold anything, each with its number; empty when none does.
std::string Shown(const host::testing::VirtualTerminal& terminal) {
  std::string text;
  for (int row = 0; row < terminal.Rows(); ++row) {
    const std::string line = terminal.RowText(row);
    // Trailing blanks are cut and blank rows skipped, but the numbers stay those of the terminal,
    // from 1: "Hi" in row index 4 gives "  5|Hi".
    const std::size_t end = line.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    char number[24];
    std::snprintf(number, sizeof number, "%3d|", row + 1);
    text += number + line.substr(0, end + 1) + "\n";
  }
  return text;
}

// What a terminal of rows x columns shows after `output`. A program on its way out erases its
// screen: when the end is blank, the last picture before an erase (ESC [ J) is given instead.
std::string Screen(const std::string& output, int rows, int columns) {
  host::testing::VirtualTerminal terminal(rows, columns);
  std::string before_erase;
  // Index of the first byte not yet given to the terminal. For "AB" and ESC [ 2 J, the bytes 0 and
  // 1 are fed and pictured, fed becomes 2, and the erase goes in with the next piece.
  std::size_t fed = 0;
  for (std::size_t at = output.find("\033["); at != std::string::npos;
       at = output.find("\033[", at + 2)) {
    // Skips the digits of the sequence, so ESC [ J and ESC [ 2 J both count as an erase, while one
    // that is cut off at the end of the output does not.
    const std::size_t final = output.find_first_not_of("0123456789", at + 2);
    if (final == std::string::npos || output[final] != 'J') continue;
    terminal.Feed(std::string_view(output).substr(fed, at - fed));
    fed = at;
    std::string picture = Shown(terminal);
    // A blank picture does not replace an older one, so two erases in a row keep the last text.
    if (!picture.empty()) before_erase = std::move(picture);
  }
  terminal.Feed(std::string_view(output).substr(fed));
  const std::string now = Shown(terminal);
  if (!now.empty()) return now;
  if (before_erase.empty()) return "(blank)\n";
  return "(blank at the end; the last picture before it was erased:)\n" + before_erase;
}

}  // namespace

PtyChild::PtyChild(double bound_seconds) : bound_(bound_seconds) {}

PtyChild::~PtyChild() {
  // Comes before the closing, since End still reads from both descriptors.
  if (pid_ > 0 && !exited_) End("the test ended");
  for (int fd : {master_, slave_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// True means that the fork succeeded, not that the program runs: a failed chdir or execv shows
// later as exit status 126 or 127. argv needs at least the program's path, which execv takes as it
// is, without a search in PATH.
bool PtyChild::Start(const std::vector<std::string>& argv, const std::string& cwd,
                     std::string& error) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  int pipe_fds[2];
  // Both ends close at the exec. The copy that dup2 makes as descriptor 2 does not inherit the
  // flag and stays open for the program.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Built before the fork; the pointers refer to argv's own strings, which outlive the exec. execv
  // wants the null at the end.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  started_ = Now();
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // In the child, setsid comes first because only a session leader without a controlling terminal
  // can take one with TIOCSCTTY. The failure paths use _exit, so the test's exit handlers and
  // buffered output do not run a second time here.
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(pipe_fds[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TERM", "xterm-256color", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The read ends are made non-blocking below, as Pump reads until nothing is left and would
  // otherwise hang on its last read.
  stderr_fd_ = pipe_fds[0];
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(stderr_fd_, F_SETFL, ::fcntl(stderr_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

// Waits up to timeout_ms for either stream, then empties both. A read that finds nothing more
// returns -1 (EAGAIN) or 0 and ends its loop.
void PtyChild::Pump(int timeout_ms) {
  pollfd fds[2] = {{master_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    stderr_.append(buffer, static_cast<std::size_t>(n));
  }
}

double PtyChild::WaitEnd(double seconds) const {
  // With a start at 10, a bound of 120 and a wait of 10 s begun at 125, the end is 130, not 135.
  return std::min(Now() + seconds, started_ + bound_);
}

void PtyChild::GaveUp(const std::string& wait, double waited) {
  gave_up_ = wait + " gave up after " + Seconds(waited);
  // Taken before End runs, so that what the program writes while it shuts down does not alter the
  // reported screen.
  seen_ = output_.size();
  seen_set_ = true;
  if (!exited_ && Now() >= started_ + bound_) End("the bound of " + Seconds(bound_) + " ran out");
}

bool PtyChild::WaitFor(const std::string& text, double seconds, std::size_t from) {
  const double start = Now();
  const double end = WaitEnd(seconds);
  while (output_.find(text, from) == std::string::npos) {
    // The order matters: once the program is known to have ended, one more Pump fetches its last
    // bytes, and the text is searched again before the wait fails.
    Reap(false);
    if (exited_) Pump(0);
    if (output_.find(text, from) != std::string::npos) break;
    if (exited_ || Now() > end) {
      GaveUp("WaitFor(\"" + Readable(text) + "\", " + Seconds(seconds) + ")" +
                 (exited_ ? ", the program having ended," : ""),
             Now() - start);
      return false;
    }
    Pump(20);
  }
  return true;
}

void PtyChild::Send(const std::string& bytes) {
  [[maybe_unused]] ssize_t n = ::write(master_, bytes.data(), bytes.size());
}

void PtyChild::Signal(int signal_number) {
  // A reaped pid may be given to another process, so nothing is sent after the exit.
  if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
}

void PtyChild::Resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
  // Used by Describe, which lays out the whole recorded output at the latest size.
  rows_ = rows;
  columns_ = columns;
  Signal(SIGWINCH);
}

// Without block, wait4 returns 0 while the program runs and nothing changes. usage_ is meaningful
// only after a successful reap, and ended_ is the time of that reap.
void PtyChild::Reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t done = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage_);
  if (done != pid_) return;
  exited_ = true;
  ended_ = Now();
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_signal_ = WTERMSIG(status);
}

// Needs a started child that is not yet reaped, as pid_ goes to kill unchecked.
void PtyChild::End(const std::string& why) {
  if (!seen_set_) {
    seen_ = output_.size();
    seen_set_ = true;
  }
  const double term_at = Now();
  ::kill(pid_, SIGTERM);
  while (!exited_ && Now() < term_at + kGraceSeconds) {
    // Keeps reading during the grace time: a program blocked on a full terminal or pipe could not
    // get to its exit.
    Pump(20);
    Reap(false);
  }
  ended_by_ = why + ": SIGTERM at " + Seconds(term_at - started_);
  if (exited_) {
    ended_by_ += ", ended " + Seconds(ended_ - term_at) + " later";
  } else {
    ended_by_ += ", still running " + Seconds(kGraceSeconds) + " later: SIGKILL";
    ::kill(pid_, SIGKILL);
    // May block, since SIGKILL cannot be caught or ignored.
    Reap(true);
  }
  Pump(0);
}

bool PtyChild::WaitExit(double seconds) {
  return Await(seconds, false);
}

bool PtyChild::PressEnterUntilExit(double seconds) {
  return Await(seconds, true);
}

bool PtyChild::Await(double seconds, bool press) {
  if (pid_ <= 0) return false;
  const double start = Now();
  const double end = WaitEnd(seconds);
  // The first Enter goes out at once, the following ones half a second apart.
  double next_key = start;
  while (!exited_ && Now() < end) {
    if (press && Now() >= next_key) {
      Send("\r");
      next_key = Now() + 0.5;
    }
    Pump(20);
    Reap(false);
  }
  Pump(0);
  if (exited_) return true;
  const std::string wait =
      std::string(press ? "PressEnterUntilExit(" : "WaitExit(") + Seconds(seconds) + ")";
  GaveUp(wait, Now() - start);
  // GaveUp has already ended the program if the bound ran out, so a second End is avoided.
  if (!exited_) End(wait + " gave up");
  return false;
}

double PtyChild::Elapsed() const {
  return started_ == 0 ? 0 : (exited_ ? ended_ : Now()) - started_;
}

std::string PtyChild::Describe() const {
  std::string text = "program: ";
  if (pid_ <= 0) {
    text += "not started\n";
  } else if (!exited_) {
    text += "still running (pid " + std::to_string(pid_) + ")\n";
  } else if (exit_signal_ != 0) {
    text += "ended by signal " + std::to_string(exit_signal_) + " (" + ::strsignal(exit_signal_) +
            ")\n";
  } else {
    text += "exited with status " + std::to_string(exit_code_) + "\n";
  }
  text += "time: " + Seconds(Elapsed()) + " of its bound of " + Seconds(bound_) + "\n";
  if (!gave_up_.empty()) text += "wait: " + gave_up_ + "\n";
  if (!ended_by_.empty()) text += "ended by the test: " + ended_by_ + "\n";
  text += "stderr:" + (stderr_.empty() ? std::string(" (nothing)\n")
                                       : "\n" + Indented(Readable(stderr_, false)));
  // The screen stops at the frozen point, while the tail below covers all output, including that
  // of the shutdown.
  const std::size_t shown = seen_set_ ? seen_ : output_.size();
  const std::string when = seen_set_ ? "when the test stopped waiting" : "at the end";
  text += "screen " + when + " (" + std::to_string(rows_) + "x" + std::to_string(columns_) +
          ", after " + std::to_string(shown) + " bytes of output):\n" +
          Screen(output_.substr(0, shown), rows_, columns_);
  if (output_.empty()) {
    text += "output: (nothing)\n";
  } else {
    // With 1000 bytes the tail starts at 400; it may begin in the middle of a control sequence.
    const std::size_t from = output_.size() > kTailBytes ? output_.size() - kTailBytes : 0;
    text += "output tail (the last " + std::to_string(output_.size() - from) + " of " +
            std::to_string(output_.size()) + " bytes, control characters escaped):\n" +
            Indented(Readable(output_.substr(from)));
  }
  return text;
}

// User plus system time, 0 until the program is reaped.
double PtyChild::CpuSeconds() const {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

termios PtyChild::Modes() const {
  termios modes{};
  ::tcgetattr(slave_, &modes);
  return modes;
}

}  // namespace faults
