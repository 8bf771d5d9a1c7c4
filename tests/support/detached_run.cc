/*
 * Starts a program in a session of its own, feeds it a prepared standard input or none, and
 * gathers its output, exit status and timings. The constructor prepares the descriptors, arguments
 * and environment, then forks. ReadErrUntil and Finish both pull data through ReadSome into the
 * shared ending_, so what one has read stays visible to the other. An entry of -1 in fds_ marks a
 * stream that has ended or was never piped, and a pid_ that is not positive means there is no
 * process to reap; the destructor kills and reaps a child that is still held.
 */
#include "support/detached_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace support {
namespace {

// The monotonic clock keeps deadlines and durations right when the wall clock is set; 2 s and
// 500000000 ns give 2500.
long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// Text after the last newline counts as a line too, and empty text gives none.
std::vector<std::string> DetachedEnding::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string DetachedEnding::LastErrLine() const {
  const auto lines = ErrLines();
  return lines.empty() ? "" : lines.back();
}

DetachedRun::DetachedRun(const std::vector<std::string>& argv, const std::string& folder,
                         const std::vector<std::string>& environment)
    : DetachedRun(argv, folder, DetachedOptions{.environment = environment}) {}

DetachedRun::DetachedRun(const std::vector<std::string>& argv, const std::string& folder,
                         const DetachedOptions& options) {
  // Everything the child needs is made before the fork: between fork and exec it only moves
  // descriptors and sets limits.
  int out[2] = {-1, -1};
  // Stays at -1 when the caller supplies its own standard error; nothing is then collected in
  // ending_.err.
  int err[2] = {-1, -1};
  int input = -1;
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], input}) {
      if (fd >= 0) close(fd);
    }
  };
  // O_CLOEXEC keeps these descriptors out of programs started meanwhile, which could otherwise
  // hold a write end open and delay the end of the stream. The copies dup2 makes lack the flag and
  // survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || (options.standard_error < 0 && pipe2(err, O_CLOEXEC) != 0)) {
    close_all();
    return;
  }
  if (options.input) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      close_all();
      return;
    }
    // The whole text waits in the pipe before the program starts, so the test never blocks
    // on a program that does not read.
    const std::string& text = *options.input;
    // A Linux pipe holds 65536 bytes by default; a longer text would block the write below, since
    // no one reads yet.
    if (text.size() > 65536) fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(text.size()));
    const bool written =
        write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // With the only write end closed, the program meets end of file right after the text.
    close(in[1]);
    input = in[0];
    if (!written) {
      close_all();
      return;
    }
  } else if (!options.input_path.empty()) {
    input = open(options.input_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (input < 0) {
      close_all();
      return;
    }
  }
  // execve takes pointers to mutable characters, so they point into these copies, which must stay
  // unchanged until the exec.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const std::vector<std::string>& variables = options.environment;
  std::vector<std::string> own = variables;
  std::vector<char*> env;
  for (std::string& variable : own) env.push_back(variable.data());
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const std::string& variable : variables) {
      // The "=" is part of the comparison, so a given "PATH=/x" replaces the inherited PATH while
      // "PATHS=/x" does not.
      replaced = replaced || variable.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    }
    if (!replaced) env.push_back(*entry);
  }
  env.push_back(nullptr);
  const int standard_error = options.standard_error >= 0 ? options.standard_error : err[1];
  start_ = NowMilliseconds();
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child leader of a new process group numbered by its pid, which the destructor's
    // kill(-pid_) relies on.
    setsid();
    if (input >= 0) {
      dup2(input, STDIN_FILENO);
    } else {
      // Descriptor 0 is really closed here, not tied to /dev/null, so the first file the program
      // opens may receive that number.
      close(STDIN_FILENO);
    }
    dup2(out[1], STDOUT_FILENO);
    dup2(standard_error, STDERR_FILENO);
    // Done after the dup2 calls, so listing 1 or 2 leaves the program without that stream.
    for (int fd : options.closed) close(fd);
    if (options.file_size_limit != RLIM_INFINITY) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (chdir(folder.c_str()) != 0) _exit(126);
    // The group goes first, because once the user id is no longer root setgid would be refused.
    // Without root the option has no effect. The folder is entered beforehand, with the rights of
    // the starting user.
    if (options.user && geteuid() == 0 &&
        (setgid(*options.user) != 0 || setuid(*options.user) != 0)) {
      _exit(125);
    }
    execve(args[0], args.data(), env.data());
    // _exit skips the exit handlers and buffered output copied from the test process. A failed
    // start appears as an ordinary status: 125 for the limit or the user, 126 for the folder, 127
    // for the exec.
    _exit(127);
  }
  started_ = pid_ > 0;
  if (input >= 0) close(input);
  // The parent must give up its write ends, or the reads would never see an end. A descriptor
  // passed in as options.standard_error stays open, as it is the caller's.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (!started_) {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
}

DetachedRun::~DetachedRun() {
  if (pid_ > 0) {
    // The group takes in children the program started; the second kill reaches a child that has
    // not yet got to setsid and so has no group of its own. Finish sets pid_ to -1 after reaping,
    // which keeps a reused id from being signalled.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

// Returns true when a stream gave data or ended, and false on a timeout, a poll error or when both
// streams are closed. A negative time is taken as 0, since poll would wait forever on it.
bool DetachedRun::ReadSome(int milliseconds) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  if (poll(fds, 2, milliseconds < 0 ? 0 : milliseconds) <= 0) return false;
  std::string* texts[2] = {&ending_.out, &ending_.err};
  char chunk[4096];
  for (int i = 0; i < 2; ++i) {
    // poll skips negative descriptors. A hang-up without data also gets here, and the read that
    // then returns 0 closes the stream.
    if (fds_[i] < 0 || fds[i].revents == 0) continue;
    const ssize_t n = read(fds_[i], chunk, sizeof chunk);
    if (n > 0) {
      texts[i]->append(chunk, static_cast<std::size_t>(n));
    } else {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

// Searches all the text gathered so far, so a match that was already read returns at once and one
// split over two chunks is still found. Output on the other stream wakes the loop too, and the
// remaining time is worked out anew for each wait.
bool DetachedRun::ReadErrUntil(const std::string& text, int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  while (ending_.err.find(text) == std::string::npos) {
    if (fds_[1] < 0 || !ReadSome(static_cast<int>(deadline - NowMilliseconds()))) return false;
  }
  return true;
}

// Returns once the process is reaped and both streams have ended, or at the deadline with what
// there is so far; a process still running is then left to the destructor.
DetachedEnding DetachedRun::Finish(int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  for (;;) {
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is given the way a shell gives it: SIGKILL, number 9, becomes 137.
        ending_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ending_.exit_seconds = static_cast<double>(NowMilliseconds() - start_) / 1000;
        // What is still to be read is there at once; a pipe that then has not ended is
        // held by something the program left behind.
        while (ReadSome(0)) {
        }
        ending_.streams_ended_at_exit = fds_[0] < 0 && fds_[1] < 0;
      }
    }
    const bool streams_open = fds_[0] >= 0 || fds_[1] >= 0;
    // Entered once, so streams_seconds keeps the moment the end was first noticed.
    if (!streams_open && !ending_.streams_ended) {
      ending_.streams_ended = true;
      ending_.streams_seconds = static_cast<double>(NowMilliseconds() - start_) / 1000;
    }
    if (!streams_open && pid_ <= 0) break;
    const long long left = deadline - NowMilliseconds();
    if (left <= 0) break;
    // A short step while only the exit is awaited: a pipe's end does not wake a waitpid.
    if (!streams_open || !ReadSome(static_cast<int>(std::min<long long>(left, 50)))) {
      // With both streams ended there is nothing to poll, and without this pause the loop would
      // spin until the exit.
      if (!streams_open) usleep(10000);
    }
  }
  return ending_;
}

// A zombie, which has exited but is not yet reaped, counts as not alive, as does a pid with no
// entry in /proc.
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // pid (comm) STATE ...: the command name may hold blanks and parentheses.
  const std::size_t close = text.rfind(')');
  // In "42 (a) b) S 1" the last parenthesis closes the name, and the state S stands two characters
  // after it; the size check covers a line cut short.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace support
