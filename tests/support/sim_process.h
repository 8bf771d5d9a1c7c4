// flashtx-sim as a child process: started with its arguments, the path of its pseudo-terminal
// read from its first line of output, and stopped and reaped at the end (by Stop, Wait or the
// destructor, which stops it when it still runs). No end waits without a bound: a sim that
// outlives SIGTERM by a grace time gets SIGKILL.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

class SimProcess {
 public:
  SimProcess() = default;
  // Starts it at once; path() is empty when that failed.
  explicit SimProcess(const std::vector<std::string>& arguments) { Start(arguments); }
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts flashtx-sim with `arguments` (a running one is stopped first) and takes its first
  // line of output, without the line feed, as the path; false when it printed none within 10 s.
  bool Start(const std::vector<std::string>& arguments);

  // The pseudo-terminal's path, empty until a start has printed it.
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Ends it with SIGTERM (SIGKILL when it still runs 5 s later) and reaps it: its wait status,
  // or -1 when none was running.
  int Stop();
  // Waits up to `seconds` until it ends by itself, then stops it, and reaps it: its wait
  // status, or -1 when none was running.
  int Wait(double seconds = 60);

 private:
  // Reaps it when it ends within `seconds`: true then, with its wait status in `status`.
  bool ReapWithin(double seconds, int& status);
  void Forget();

  pid_t pid_ = -1;
  int out_ = -1;  // the read end of its standard output
  std::string path_;
};

}  // namespace support
