// A program run as a station runs it: in a session of its own (no controlling terminal), with
// standard input closed, standard output and error as pipes read to their end. A pipe reaches
// its end only when every process holding it (the program and all it started) is gone, so
// Finish tells whether anything of the run outlived it. Anything still there when the bound
// passes is killed, its process group included, so that a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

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
  ~DetachedRun();
  DetachedRun(const DetachedRun&) = delete;
  DetachedRun& operator=(const DetachedRun&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard error until it holds `text` (true) or `milliseconds` pass or it ends.
  bool ReadErrUntil(const std::string& text, int milliseconds);
  const std::string& err_so_far() const { return ending_.err; }
  // Reads both pipes to their end and reaps the program, within `milliseconds` in all.
  DetachedEnding Finish(int milliseconds);

 private:
  bool ReadSome(int milliseconds);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  long long start_ = 0;
  DetachedEnding ending_;
};

// Whether a process of this id is still there (a zombie counts as gone).
bool ProcessAlive(pid_t pid);

}  // namespace support
