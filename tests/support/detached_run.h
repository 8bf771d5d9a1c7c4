// A program run as a station runs it: in a session of its own (no controlling terminal), with
// standard input closed, standard output and error as pipes read to their end. A pipe reaches
// its end only when every process holding it (the program and all it started) is gone, so
// Finish tells whether anything of the run outlived it. Anything still there when the bound
// passes is killed, its process group included, so that a failing test leaves nothing behind;
// what it had told by then stays in the ending, for the failure's message.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace support {

// What differs from a station's way of starting the program.
struct DetachedOptions {
  // NAME=VALUE entries added to the test's own environment, in place of those of the same name.
  std::vector<std::string> environment{};
  // Standard input: a pipe holding this text and then its end ...
  std::optional<std::string> input{};
  // ... or this file opened for reading and writing (/dev/null, a pseudo-terminal's other side,
  // which does not become the controlling terminal); closed when neither is given.
  std::string input_path{};
  // A descriptor of the test's as standard error in place of a pipe (Finish reads nothing).
  int standard_error = -1;
  // Standard descriptors closed in the program, whatever the above says (0, 1, 2).
  std::vector<int> closed{};
  // The largest file the program may write, in bytes (ulimit -f).
  rlim_t file_size_limit = RLIM_INFINITY;
  // When the test runs as root: the user (and group) id the program runs as.
  std::optional<uid_t> user{};
};

struct DetachedEnding {
  int status = -1;             // the exit status, or 128 + the signal; -1 when it did not end
  bool streams_ended = false;  // both pipes reached their end within the bound
  bool streams_ended_at_exit = false;  // ... as soon as the program had exited
  double exit_seconds = 0;             // from the start to the program's exit
  double streams_seconds = 0;          // from the start to the end of both pipes
  std::string out;
  std::string err;

  std::vector<std::string> ErrLines() const;
  std::string LastErrLine() const;
  bool ErrHas(const std::string& text) const { return err.find(text) != std::string::npos; }
};

class DetachedRun {
 public:
  // Starts argv[0] (a path) with its arguments in `folder`; `environment` entries (NAME=VALUE)
  // are added to the test's own, in place of those of the same name.
  DetachedRun(const std::vector<std::string>& argv, const std::string& folder,
              const std::vector<std::string>& environment = {});
  DetachedRun(const std::vector<std::string>& argv, const std::string& folder,
              const DetachedOptions& options);
  ~DetachedRun();
  DetachedRun(const DetachedRun&) = delete;
  DetachedRun& operator=(const DetachedRun&) = delete;

  // Whether the program was started; when not, Finish returns at once with status -1.
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Reads standard error until it holds `text` (true) or `milliseconds` pass or it ends.
  bool ReadErrUntil(const std::string& text, int milliseconds);
  const std::string& err_so_far() const { return ending_.err; }
  // Reads both pipes to their end and reaps the program, within `milliseconds` in all.
  DetachedEnding Finish(int milliseconds);

 private:
  bool ReadSome(int milliseconds);

  bool started_ = false;
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  long long start_ = 0;
  DetachedEnding ending_;
};

// Whether a process of this id is still there (a zombie counts as gone).
bool ProcessAlive(pid_t pid);

}  // namespace support
